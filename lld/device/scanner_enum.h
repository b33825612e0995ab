// Finding attached scanners of the model, and the presence test the open
// path applies to one of them.
//
// CScannerEnum lists the device paths of attached still-image devices (real
// USB devices through libudev, without any device I/O, then emulator
// instances of $M71K_EMU_DIR; see common/platform/usb/enumerate.h) and keeps
// those whose path names its vendor and product. It is short-lived: made on
// the caller's stack, used by one thread, destroyed.
//
// IsDeviceOn(path) tells whether the HAL service has declared the scanner
// present: its manual-reset presence event exists and is signalled.
// The event's name comes from usb::PresenceEventName
// (common/platform/usb/device_path.h), which the service shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/diag/diag.h"

namespace m71k::lld {

// Lists candidate device paths in enumeration order. The default lists the
// system's; tests inject their own.
using DeviceLister = std::function<std::vector<std::u16string>()>;

class CScannerEnum : public diag::CLogState
{
public:
	explicit CScannerEnum(DeviceLister lister = {});

	// 0xFFFF recognises no path at all.
	uint32_t VendorId = 0;
	// 0xFFFF recognises every product of the vendor.
	uint32_t ProductId = 0;

	// Clears the list, enumerates, keeps the recognised paths in
	// enumeration order; TRUE when at least one was recognised.
	bool FindScanners();
	bool IsRecognizedDevice(std::u16string_view path) const;
	const std::vector<std::u16string> &Scanners() const { return m_scanners; }

private:
	DeviceLister m_lister;
	std::vector<std::u16string> m_scanners;
};

bool IsDeviceOn(std::u16string_view path);

} // namespace m71k::lld
