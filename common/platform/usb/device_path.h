// Device paths of scanners, in the shape the system's string rules expect:
//
//   \\?\usb#vid_2f71&pid_7100#<instance>#{6bdd1fc6-810f-11d0-bec7-08002be2092f}
//   \\?\usbemu#vid_2f71&pid_7100#<instance>#{6bdd1fc6-810f-11d0-bec7-08002be2092f}
//
// "usb" names a real device reached through libusb, "usbemu" an emulator
// instance in $M71K_EMU_DIR. The instance is the USB serial reduced to
// [A-Za-z0-9], or P<bus>_<port chain> for a device without a serial (the
// chain as sysfs writes it, "P1_2.4"). Parsing is case-insensitive, as
// Windows treats these paths; formatting always writes lower case except
// the instance, which keeps its case. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace m71k::usb {

// The still-image device interface class, as it ends every path.
inline constexpr std::u16string_view kStillImageClassGuid = u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// Longest instance part accepted; it becomes part of a socket file name.
inline constexpr size_t kMaxInstanceLength = 64;

enum class Bus {
	Usb,	  // real hardware through libusb
	Emulator, // an m71k-scanner-emu instance
};

struct DevicePath {
	Bus bus = Bus::Usb;
	uint16_t vendorId = 0;
	uint16_t productId = 0;
	std::string instance; // [A-Za-z0-9._], 1..kMaxInstanceLength
};

// nullopt for anything that is not exactly one of the two forms (including
// an instance with other characters, which could otherwise reach a file
// name).
std::optional<DevicePath> ParseDevicePath(std::u16string_view path);
std::u16string FormatDevicePath(const DevicePath &path);

// The instance part for a serial number: its [A-Za-z0-9] characters, at
// most kMaxInstanceLength of them; empty when none remain.
std::string InstanceFromSerial(std::string_view serial);
// The instance part for a device without a serial: "P<bus>_<chain>".
std::string InstanceFromPort(uint8_t bus, std::string_view portChain);
// Whether text is a valid instance part.
bool IsValidInstance(std::string_view instance);

// File names of an emulator instance's sockets in $M71K_EMU_DIR:
// "<vid>-<pid>-<instance>.sock" and ".ctl", ids in four lower-case hex digits.
std::string EmulatorSocketName(uint16_t vendorId, uint16_t productId, std::string_view instance);
std::string EmulatorControlName(uint16_t vendorId, uint16_t productId, std::string_view instance);
// Parses a socket file name back; nullopt for any other file.
std::optional<DevicePath> ParseEmulatorSocketName(std::string_view fileName);

// The name of the manual-reset event that says a scanner is present:
// "Global\LYN_<VID_xxxx_PID_xxxx#instance>_ON" from the upper-cased device
// path with "&" made "_"; nullopt when the path lacks "VID_" or the
// still-image class suffix, or has the suffix in front of the vendor. The
// service that creates the event and the driver that tests it both build
// the name here.
std::optional<std::u16string> PresenceEventName(std::u16string_view path);

} // namespace m71k::usb
