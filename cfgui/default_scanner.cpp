#include "cfgui/inproc_scanner.h"
#include "cfgui/property_pages.h"

namespace m71k::cfgui {

// The pages create the in-process HAL object, as the object class
// identifier of the device names it.
ScannerFactory DefaultScannerFactory()
{
	return InProcScannerFactory();
}

} // namespace m71k::cfgui
