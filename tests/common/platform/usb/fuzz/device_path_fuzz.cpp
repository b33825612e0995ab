// Device paths come from callers of the driver: whatever the text, parsing
// must not crash, and what it accepts must format back to a path that
// parses to the same device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/platform/usb/device_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::u16string path(size / 2, u'\0');
	for (size_t i = 0; i < path.size(); ++i)
		path[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
	if (const auto p = m71k::usb::ParseDevicePath(path)) {
		const auto again = m71k::usb::ParseDevicePath(m71k::usb::FormatDevicePath(*p));
		if (!again || again->instance != p->instance || again->vendorId != p->vendorId ||
		    again->productId != p->productId || again->bus != p->bus)
			std::abort();
		if (!m71k::usb::IsValidInstance(p->instance))
			std::abort();
	}
	const std::string name(reinterpret_cast<const char *>(data), size);
	if (const auto p = m71k::usb::ParseEmulatorSocketName(name)) {
		if (m71k::usb::EmulatorSocketName(p->vendorId, p->productId, p->instance) != name)
			std::abort();
	}
	return 0;
}
