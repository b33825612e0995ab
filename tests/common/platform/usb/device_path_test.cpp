// Device paths: which texts name a device, what they name, and the file
// names of emulator sockets. Paths reach file names, so anything that could
// leave the socket folder must be refused.
#include "common/platform/usb/device_path.h"
#include "common/platform/usb/enumerate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/platform/utf.h"
#include "tests/support/testenv.h"

namespace m71k::usb {
namespace {

// Expected outcome of parsing one path; when ok is false the test stops after the has_value check,
// so bus, vid, pid and instance in such rows are never compared.
struct PathCase {
	const char *name;
	const char16_t *path;
	bool ok;
	Bus bus;
	uint16_t vid, pid;
	const char *instance;
};

class ParseDevicePathTest : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(ParseDevicePathTest, Parses)
{
	const PathCase &c = GetParam();
	const auto p = ParseDevicePath(c.path);
	// ASSERT rather than EXPECT, so a wrong result stops the test before the empty optional is
	// dereferenced.
	ASSERT_EQ(p.has_value(), c.ok);
	if (!c.ok)
		return;
	EXPECT_EQ(p->bus, c.bus);
	EXPECT_EQ(p->vendorId, c.vid);
	EXPECT_EQ(p->productId, c.pid);
	EXPECT_EQ(p->instance, c.instance);
}

// Accepted paths need the "\\?\" prefix, bus "usb" or "usbemu", exactly four hex digits each for
// vid and pid, a non-empty instance and this one GUID with nothing after it; letter case of the
// fixed parts does not matter. Instances ".." and "a/b" are refused because the instance reaches
// socket file names.
INSTANTIATE_TEST_SUITE_P(
	Paths, ParseDevicePathTest,
	::testing::Values(
		PathCase { "Usb", u"\\\\?\\usb#vid_2f71&pid_7100#SN123#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", true,
			   Bus::Usb, 0x2F71, 0x7100, "SN123" },
		PathCase { "Emulator", u"\\\\?\\usbemu#vid_2f71&pid_7100#EMU1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   true, Bus::Emulator, 0x2F71, 0x7100, "EMU1" },
		PathCase { "PortInstance",
			   u"\\\\?\\usb#vid_2f71&pid_7100#P1_2.4#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", true,
			   Bus::Usb, 0x2F71, 0x7100, "P1_2.4" },
		PathCase { "UpperCase", u"\\\\?\\USB#VID_2F71&PID_7100#SN1#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
			   true, Bus::Usb, 0x2F71, 0x7100, "SN1" },
		PathCase { "OtherGuid", u"\\\\?\\usb#vid_2f71&pid_7100#SN1#{00000000-810f-11d0-bec7-08002be2092f}",
			   false, Bus::Usb, 0, 0, "" },
		PathCase { "TrailingText", u"\\\\?\\usb#vid_2f71&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}x",
			   false, Bus::Usb, 0, 0, "" },
		PathCase { "DotDot", u"\\\\?\\usbemu#vid_2f71&pid_7100#..#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   false, Bus::Usb, 0, 0, "" },
		PathCase { "Slash", u"\\\\?\\usbemu#vid_2f71&pid_7100#a/b#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   false, Bus::Usb, 0, 0, "" },
		PathCase { "EmptyInstance", u"\\\\?\\usb#vid_2f71&pid_7100##{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   false, Bus::Usb, 0, 0, "" },
		PathCase { "ShortVid", u"\\\\?\\usb#vid_2f7&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", false,
			   Bus::Usb, 0, 0, "" },
		PathCase { "NonHexPid", u"\\\\?\\usb#vid_2f71&pid_71g0#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   false, Bus::Usb, 0, 0, "" },
		PathCase { "OtherBus", u"\\\\?\\hid#vid_2f71&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   false, Bus::Usb, 0, 0, "" },
		PathCase { "NoPrefix", u"usb#vid_2f71&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", false,
			   Bus::Usb, 0, 0, "" },
		PathCase { "Empty", u"", false, Bus::Usb, 0, 0, "" }),
	[](const auto &info) { return std::string(info.param.name); });

// Formatting writes the bus, hex digits and GUID in lower case but keeps the instance as given, so
// "AbC9" survives the round trip.
TEST(DevicePath, FormatRoundTrips)
{
	const DevicePath p { Bus::Emulator, 0x2F71, 0x7100, "AbC9" };
	const std::u16string text = FormatDevicePath(p);
	EXPECT_EQ(text, u"\\\\?\\usbemu#vid_2f71&pid_7100#AbC9#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
	const auto back = ParseDevicePath(text);
	ASSERT_TRUE(back);
	EXPECT_EQ(back->instance, "AbC9");
	EXPECT_EQ(back->bus, Bus::Emulator);
}

// Serials keep only letters and digits: "  A1-b2/../c3 " gives "A1b2c3", "---" gives an empty
// instance, and 100 letters are cut to kMaxInstanceLength. A port instance is "P", the bus number,
// "_" and the port chain.
TEST(DevicePath, InstancesFromSerialAndPort)
{
	EXPECT_EQ(InstanceFromSerial("  A1-b2/../c3 "), "A1b2c3");
	EXPECT_EQ(InstanceFromSerial("---"), "");
	EXPECT_EQ(InstanceFromSerial(std::string(100, 'x')).size(), kMaxInstanceLength);
	EXPECT_EQ(InstanceFromPort(3, "1.4.2"), "P3_1.4.2");
}

// Socket names are lowercase vid, pid and instance joined by dashes plus ".sock"; the control name
// swaps in ".ctl". Parsing takes only ".sock" names with lowercase hex, dash separators and a
// non-empty instance without spaces.
TEST(DevicePath, EmulatorSocketNames)
{
	EXPECT_EQ(EmulatorSocketName(0x2F71, 0x7100, "EMU1"), "2f71-7100-EMU1.sock");
	EXPECT_EQ(EmulatorControlName(0x2F71, 0x7100, "EMU1"), "2f71-7100-EMU1.ctl");
	const auto p = ParseEmulatorSocketName("2f71-7100-EMU1.sock");
	ASSERT_TRUE(p);
	EXPECT_EQ(p->vendorId, 0x2F71);
	EXPECT_EQ(p->instance, "EMU1");
	for (const char *bad : { "2f71-7100-EMU1.ctl", "2F71-7100-EMU1.sock", "2f71-7100-.sock", "2f71_7100-E.sock",
				 "2f71-7100-a b.sock", "x.sock" })
		EXPECT_FALSE(ParseEmulatorSocketName(bad)) << bad;
}

// Of four entries only the two real sockets with ".sock" names are listed: C has the control
// suffix and D is a regular file. A is listed before B, and a missing folder gives an empty list.
TEST(Enumerate, EmulatorFolderListsSocketsOnlyInInstanceOrder)
{
	const std::string dir = test::MakeTempDir("emu");
	// bind creates the socket file in the folder, and it stays after close; an ASSERT failure here
	// leaves only the lambda, not the test.
	auto makeSocket = [&](const std::string &name) {
		const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		const std::string path = dir + "/" + name;
		std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
		ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		::close(fd);
	};
	makeSocket("2f71-7100-B.sock");
	makeSocket("1234-5678-A.sock");
	makeSocket("2f71-7100-C.ctl");
	test::WriteFile(dir + "/2f71-7100-D.sock", "not a socket");
	const auto paths = EnumerateEmulatorPaths(dir);
	ASSERT_EQ(paths.size(), 2u);
	EXPECT_EQ(paths[0], u"\\\\?\\usbemu#vid_1234&pid_5678#A#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
	EXPECT_EQ(paths[1], u"\\\\?\\usbemu#vid_2f71&pid_7100#B#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
	EXPECT_TRUE(EnumerateEmulatorPaths(dir + "/missing").empty());
}

// Expected presence-event name for one device path.
struct NameCase {
	const char *name;
	const char16_t *path;
	const char16_t *event; // nullptr: no name
};

// Lets gtest print a failing parameter by its row name.
void PrintTo(const NameCase &c, std::ostream *os)
{
	*os << c.name;
}

class PresenceNameTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(PresenceNameTest, BuildsTheName)
{
	// A nullptr expected event means the path must yield no name at all.
	const auto name = PresenceEventName(GetParam().path);
	if (!GetParam().event) {
		EXPECT_FALSE(name);
		return;
	}
	ASSERT_TRUE(name);
	EXPECT_EQ(*name, GetParam().event);
}

// The name has a fixed prefix, uppercase vid and pid, and the uppercased instance with "&" turned
// into "_", so "ab&c1" becomes "AB_C1". Paths lacking a vid or the trailing GUID give no name.
INSTANTIATE_TEST_SUITE_P(
	Paths, PresenceNameTest,
	::testing::Values(
		NameCase { "Lower", u"\\\\?\\usb#vid_2f71&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   u"Global\\LYN_VID_2F71_PID_7100#SN1_ON" },
		NameCase { "Upper", u"\\\\?\\USB#VID_2F71&PID_7100#SN1#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
			   u"Global\\LYN_VID_2F71_PID_7100#SN1_ON" },
		NameCase { "InstanceUpperCased",
			   u"\\\\?\\usbemu#vid_2f71&pid_7100#ab&c1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
			   u"Global\\LYN_VID_2F71_PID_7100#AB_C1_ON" },
		NameCase { "NoVid", u"\\\\?\\usb#pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", nullptr },
		NameCase { "NoGuid", u"\\\\?\\usb#vid_2f71&pid_7100#SN1", nullptr },
		NameCase { "GuidFirst", u"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}#vid_2f71", nullptr }),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace m71k::usb
