/*
 * Builds the backend for a device path: emulator paths get an EmulatorBackend, other parsed paths
 * get a LibusbBackend, and unparseable paths get nullptr.
 */
#include "common/platform/usb/usb_backend.h"

#include "common/platform/usb/device_path.h"
#include "common/platform/usb/emu_backend.h"
#include "common/platform/usb/libusb_backend.h"

namespace m71k::usb {

std::unique_ptr<UsbBackend> CreateBackend(std::u16string_view devicePath)
{
	auto parsed = ParseDevicePath(devicePath);
	if (!parsed)
		return nullptr;
	if (parsed->bus == Bus::Emulator)
		return std::make_unique<EmulatorBackend>(std::move(*parsed));
	return std::make_unique<LibusbBackend>(std::move(*parsed));
}

} // namespace m71k::usb
