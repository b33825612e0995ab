/*
 * Lists scanner device paths from two sources: USB devices found through libudev, and emulator
 * sockets in a folder. Each udev device passes through PathOfDevice, which keeps a device matching
 * kModelVendorId and kModelProductId or any device with a still-image or vendor-specific
 * interface, builds its instance from the serial or else the port, and formats the path. Each udev
 * object created here is released before return, and a failure to create the udev context gives an
 * empty result.
 */
#include "common/platform/usb/enumerate.h"

#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "common/platform/paths.h"
#include "common/platform/usb/device_path.h"
#include "common/platform/usb/usb_backend.h"

namespace m71k::usb {

namespace {

std::optional<uint16_t> HexAttr(udev_device *dev, const char *name)
{
	const char *v = udev_device_get_sysattr_value(dev, name);
	if (!v)
		return std::nullopt;
	char *end = nullptr;
	// Attributes are hex text such as "2f71"; no digits, or a value above 0xFFFF, gives nullopt.
	const unsigned long n = std::strtoul(v, &end, 16);
	if (end == v || n > 0xFFFF)
		return std::nullopt;
	return uint16_t(n);
}

// Whether an interface of the device is still-image or vendor-specific.
bool HasScannerInterface(udev *u, udev_device *dev)
{
	udev_enumerate *e = udev_enumerate_new(u);
	if (!e)
		return false;
	udev_enumerate_add_match_parent(e, dev);
	udev_enumerate_add_match_property(e, "DEVTYPE", "usb_interface");
	udev_enumerate_scan_devices(e);
	bool found = false;
	udev_list_entry *entry;
	// All child interfaces are visited and each is unreferenced; the result is true if any has
	// class 0x06 or 0xFF.
	udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
	{
		udev_device *intf = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
		if (!intf)
			continue;
		const auto cls = HexAttr(intf, "bInterfaceClass");
		found = found || (cls && (*cls == 0x06 || *cls == 0xFF));
		udev_device_unref(intf);
	}
	udev_enumerate_unref(e);
	return found;
}

// The path of one udev device by the rules of the file comment.
std::optional<std::u16string> PathOfDevice(udev *u, udev_device *dev)
{
	const auto vid = HexAttr(dev, "idVendor");
	const auto pid = HexAttr(dev, "idProduct");
	const char *busnum = udev_device_get_sysattr_value(dev, "busnum");
	const char *sysname = udev_device_get_sysname(dev); // "<bus>-<chain>"
	// The interface scan runs only when the ids are not the model's own.
	if (!vid || !pid || !busnum || !sysname ||
	    !((*vid == kModelVendorId && *pid == kModelProductId) || HasScannerInterface(u, dev)))
		return std::nullopt;
	DevicePath p;
	p.vendorId = *vid;
	p.productId = *pid;
	const char *serial = udev_device_get_sysattr_value(dev, "serial");
	p.instance = InstanceFromSerial(serial ? serial : "");
	if (p.instance.empty()) {
		// Without a usable serial the port is used: sysname "1-2.4" with busnum "1" gives
		// "P1_2.4".
		const char *dash = std::strchr(sysname, '-');
		p.instance = InstanceFromPort(uint8_t(std::atoi(busnum)), dash ? dash + 1 : "");
	}
	// Checked again because a port-based instance is built from sysfs text.
	if (!IsValidInstance(p.instance))
		return std::nullopt;
	return FormatDevicePath(p);
}

} // namespace

std::vector<std::u16string> EnumerateUsbDevicePaths()
{
	std::vector<std::u16string> out;
	udev *u = udev_new();
	if (!u)
		return out;
	udev_enumerate *e = udev_enumerate_new(u);
	if (e) {
		udev_enumerate_add_match_subsystem(e, "usb");
		udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
		udev_enumerate_scan_devices(e);
		// udev lists by sysfs path, which orders by bus and port chain.
		udev_list_entry *entry;
		udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
		{
			udev_device *dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
			if (!dev)
				continue;
			if (auto path = PathOfDevice(u, dev))
				out.push_back(std::move(*path));
			udev_device_unref(dev);
		}
		udev_enumerate_unref(e);
	}
	udev_unref(u);
	return out;
}

std::optional<std::u16string> UsbDevicePathOfSysfs(const std::string &syspath)
{
	std::optional<std::u16string> out;
	udev *u = udev_new();
	if (!u)
		return out;
	if (udev_device *dev = udev_device_new_from_syspath(u, syspath.c_str())) {
		const char *devtype = udev_device_get_devtype(dev);
		// Only whole devices are mapped; an interface or other node gives nullopt.
		if (devtype && std::strcmp(devtype, "usb_device") == 0)
			out = PathOfDevice(u, dev);
		udev_device_unref(dev);
	}
	udev_unref(u);
	return out;
}

std::vector<std::u16string> EnumerateEmulatorPaths(const std::string &dir)
{
	struct Found {
		std::string instance;
		std::string file;
		DevicePath path;
	};
	std::vector<Found> found;
	DIR *d = ::opendir(dir.c_str());
	// A missing or unreadable folder gives no paths.
	if (!d)
		return {};
	while (dirent *ent = ::readdir(d)) {
		const std::string name = ent->d_name;
		auto parsed = ParseEmulatorSocketName(name);
		if (!parsed)
			continue;
		struct stat st;
		// lstat with S_ISSOCK skips names that parse but are regular files, folders or symbolic
		// links.
		if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
			continue;
		found.push_back({ parsed->instance, name, *parsed });
	}
	::closedir(d);
	// Sorting by instance, then file name, gives an order independent of readdir's.
	std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
		return a.instance != b.instance ? a.instance < b.instance : a.file < b.file;
	});
	std::vector<std::u16string> out;
	for (const auto &f : found)
		out.push_back(FormatDevicePath(f.path));
	return out;
}

std::vector<std::u16string> EnumerateDevicePaths()
{
	std::vector<std::u16string> out = EnumerateUsbDevicePaths();
	// Emulator paths follow the USB paths, and only when paths::EmulatorDir gives a folder.
	if (const auto dir = paths::EmulatorDir()) {
		auto emu = EnumerateEmulatorPaths(*dir);
		out.insert(out.end(), emu.begin(), emu.end());
	}
	return out;
}

} // namespace m71k::usb
