// Lists the device paths of attached still-image devices without any
// device I/O: real USB devices from udev (sysfs attributes only), then the
// emulator instances whose sockets are in $M71K_EMU_DIR.
//
// USB devices are listed when one of their interfaces has the still-image
// class (6) or the vendor-specific class (255), or when they carry the
// model's identifiers; the caller (CScannerEnum) decides which it keeps.
// Order is stable: USB devices by their sysfs path (bus, port chain),
// emulator instances by instance name, then file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace m71k::usb {

std::vector<std::u16string> EnumerateDevicePaths();

// The two halves, for tests and tools.
std::vector<std::u16string> EnumerateUsbDevicePaths();
// The device path of one USB device by its sysfs path
// ("/sys/bus/usb/devices/1-2"), with the rules above; nullopt when it is no
// USB device or not a scanner by those rules.
std::optional<std::u16string> UsbDevicePathOfSysfs(const std::string &syspath);
// Socket files in dir (only sockets; names as EmulatorSocketName writes them).
std::vector<std::u16string> EnumerateEmulatorPaths(const std::string &dir);

} // namespace m71k::usb
