#include "cfgui/property_pages.h"

namespace m71k::cfgui {

// The seam to the in-process HAL library: until its adapter is built in,
// the pages have no scanner object and say "No connection with device".
ScannerFactory DefaultScannerFactory()
{
	return {};
}

} // namespace m71k::cfgui
