/*
 * Keeps the device paths whose text names the configured vendor and product, taken from the
 * injected lister or usb::EnumerateDevicePaths, and tests a scanner's presence through a named
 * cross-process event.
 */
#include "lld/device/scanner_enum.h"

#include <cstdio>

#include "common/platform/usb/device_path.h"
#include "common/platform/usb/enumerate.h"
#include "common/platform/utf.h"
#include "common/platform/xproc.h"

namespace m71k::lld {

using diag::U8;

namespace {

std::u16string Key(const char *prefix, uint32_t id)
{
	char buf[24];
	// At least four lowercase hex digits: vendor 0x4a9 gives "vid_04a9", and the search below is
	// case-sensitive.
	std::snprintf(buf, sizeof(buf), "%s%04x", prefix, id);
	return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

} // namespace

CScannerEnum::CScannerEnum(DeviceLister lister) : diag::CLogState(u"Scanner Enumerator"), m_lister(std::move(lister))
{
}

bool CScannerEnum::IsRecognizedDevice(std::u16string_view path) const
{
	if (VendorId == 0xFFFF)
		return false;
	const std::u16string vendorKey = Key("vid_", VendorId);
	if (ProductId == 0xFFFF)
		return path.find(vendorKey) != std::u16string_view::npos;
	const std::u16string productKey = Key("pid_", ProductId);
	// Both keys may appear anywhere in the path, in either order.
	return path.find(vendorKey) != std::u16string_view::npos && path.find(productKey) != std::u16string_view::npos;
}

bool CScannerEnum::FindScanners()
{
	// Cleared first so repeated calls never accumulate paths.
	m_scanners.clear();
	bool result = false;
	const std::vector<std::u16string> paths = m_lister ? m_lister() : usb::EnumerateDevicePaths();
	for (const auto &path : paths) {
		if (IsRecognizedDevice(path)) {
			M71K_LOG_INFO("Device %s recognized, adding to list", U8(path).c_str());
			m_scanners.push_back(path);
			result = true;
		} else {
			M71K_LOG_INFO("Device %s not recognized, skipping", U8(path).c_str());
		}
	}
	M71K_LOG_INFO("FindScanners Exit [%s]", result ? "TRUE" : "FALSE");
	return result;
}

bool IsDeviceOn(std::u16string_view path)
{
	const auto name = usb::PresenceEventName(path);
	if (!name)
		return false;
	const auto utf8 = ToUtf8(*name);
	if (!utf8)
		return false;
	xproc::Event event;
	// An event that is missing or fails to open reads as off; an opened one is closed after its
	// state is read.
	if (xproc::Event::Open(*utf8, event) != ERROR_SUCCESS)
		return false;
	const bool on = event.IsSignalled();
	event.Close();
	return on;
}

} // namespace m71k::lld
