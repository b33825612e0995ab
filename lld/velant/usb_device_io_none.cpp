// Builds without the USB device class bind no USB device.
#include <memory>

#include "lld/velant/scanner_base.h"

namespace m71k {

std::unique_ptr<ScsiDeviceIo> MakeUsbDeviceIo(CUSBDevice *)
{
	return nullptr;
}

} // namespace m71k
