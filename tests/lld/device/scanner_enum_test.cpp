// Which paths the enumerator keeps and in what order, and the presence test.
#include "lld/device/scanner_enum.h"

#include <gtest/gtest.h>

#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"
#include "common/platform/xproc.h"
#include "tests/emulator/server/emu_fixture.h"

namespace m71k::lld {
namespace {

// Lower-case path whose vid_2f71 and pid_7100 keys match the VendorId 0x2F71 and ProductId 0x7100
// that the tests set, so the "Model" case expects it to be kept.
constexpr const char16_t *kModelPath = u"\\\\?\\usb#vid_2f71&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// The same path in upper case: the "UpperCaseNotFound" case expects the key match to miss it, yet
// IsDeviceOn still answers true for it.
constexpr const char16_t *kUpperPath = u"\\\\?\\USB#VID_2F71&PID_7100#SN1#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// Same vendor as kModelPath with a different product, so it is kept only when ProductId is 0xFFFF.
constexpr const char16_t *kOtherProduct = u"\\\\?\\usb#vid_2f71&pid_7200#SN2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// Same product as kModelPath with a different vendor, so the 0x2F71 filter drops it even when
// ProductId is 0xFFFF.
constexpr const char16_t *kOtherVendor = u"\\\\?\\usb#vid_04b8&pid_7100#SN3#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// Reuses the emulator fixture, which supplies `server` (an emulator with serial EMU0001) and
// `dir`, the folder new emulators are created in.
class EnumFixture : public emu::test::EmulatorFixture
{
};

TEST_F(EnumFixture, EmulatorInstancesOfTheModelEnumerateInOrder)
{
	// The fixture's EMU0001 is the model; add another vendor, then the model again.
	emu::EmulatorOptions other = emu::test::Options(dir, "EMU0002");
	// Different IDs, so the 0x2F71/0x7100 filter must skip this emulator even though it is listed
	// between the two matching ones.
	other.vendorId = 0x1234;
	other.productId = 0x5678;
	emu::EmulatorServer second(other);
	emu::EmulatorServer third(emu::test::Options(dir, "EMU0003"));
	ASSERT_TRUE(second.Start());
	ASSERT_TRUE(third.Start());

	CScannerEnum e;
	e.VendorId = 0x2F71;
	e.ProductId = 0x7100;
	ASSERT_TRUE(e.FindScanners());
	// The two matching emulators in the order they were started; the one with other IDs does not
	// appear.
	const std::vector<std::u16string> expected = { *ToUtf16(server->DevicePath()), *ToUtf16(third.DevicePath()) };
	EXPECT_EQ(e.Scanners(), expected);

	// An unplugged instance is gone from the next enumeration.
	third.Unplug();
	// FindScanners enumerates again instead of reusing the earlier list, so an unplugged device
	// drops out.
	ASSERT_TRUE(e.FindScanners());
	EXPECT_EQ(e.Scanners(), std::vector<std::u16string> { expected[0] });
}

// One row of the recognition table: a filter (vendor, product), a single listed path, and whether
// that path should be kept.
struct RecognitionCase {
	const char *name;
	uint32_t vendor, product;
	const char16_t *path;
	bool recognised;
};

// Makes gtest print the case name, not the raw bytes of the struct, in failure messages.
void PrintTo(const RecognitionCase &c, std::ostream *os)
{
	*os << c.name;
}

class RecognitionTest : public ::testing::TestWithParam<RecognitionCase>
{
};

TEST_P(RecognitionTest, Recognises)
{
	const auto &c = GetParam();
	// The enumerator takes a callable that returns the listed paths, so the system listing is
	// replaced by a list holding only c.path.
	CScannerEnum e([&] { return std::vector<std::u16string> { c.path }; });
	e.VendorId = c.vendor;
	e.ProductId = c.product;
	// The direct test and the full enumeration must agree: a recognised path gives FindScanners
	// true and one entry, an unrecognised one gives false and none.
	EXPECT_EQ(e.IsRecognizedDevice(c.path), c.recognised);
	EXPECT_EQ(e.FindScanners(), c.recognised);
	EXPECT_EQ(e.Scanners().size(), c.recognised ? 1u : 0u);
}

// Product 0xFFFF matches any product of the vendor, but vendor 0xFFFF matches nothing. IDs are
// compared as four lower-case hex digits, so 0x4B8 matches vid_04b8. The keys may appear anywhere
// in the path and in either order.
INSTANTIATE_TEST_SUITE_P(
	Paths, RecognitionTest,
	::testing::Values(RecognitionCase { "Model", 0x2F71, 0x7100, kModelPath, true },
			  RecognitionCase { "UpperCaseNotFound", 0x2F71, 0x7100, kUpperPath, false },
			  RecognitionCase { "OtherProduct", 0x2F71, 0x7100, kOtherProduct, false },
			  RecognitionCase { "OtherVendor", 0x2F71, 0x7100, kOtherVendor, false },
			  RecognitionCase { "AnyProductOfVendor", 0x2F71, 0xFFFF, kOtherProduct, true },
			  RecognitionCase { "AnyProductOtherVendor", 0x2F71, 0xFFFF, kOtherVendor, false },
			  RecognitionCase { "NoVendor", 0xFFFF, 0x7100, kModelPath, false },
			  RecognitionCase { "NoVendorAnyProduct", 0xFFFF, 0xFFFF, kModelPath, false },
			  RecognitionCase { "ShortIdIsPadded", 0x4B8, 0x7100, kOtherVendor, true },
			  RecognitionCase { "KeysAnywhere", 0x2F71, 0x7100, u"pid_7100 then vid_2f71", true }),
	[](const auto &info) { return std::string(info.param.name); });

// FindScanners rebuilds the list on every call, keeping the listed order and only the entries that
// match the filter.
TEST(ScannerEnum, ListIsClearedAndKeepsEnumerationOrder)
{
	std::vector<std::u16string> listed = { kModelPath, kOtherVendor, kOtherProduct };
	CScannerEnum e([&] { return listed; });
	e.VendorId = 0x2F71;
	e.ProductId = 0xFFFF;
	ASSERT_TRUE(e.FindScanners());
	EXPECT_EQ(e.Scanners(), (std::vector<std::u16string> { kModelPath, kOtherProduct }));
	// The lambda captures `listed` by reference, so the next FindScanners sees an empty list,
	// returns false and leaves Scanners() empty instead of keeping the old result.
	listed.clear();
	EXPECT_FALSE(e.FindScanners());
	EXPECT_TRUE(e.Scanners().empty());
}

// IsDeviceOn looks for the named event that usb::PresenceEventName derives from the path. It
// answers true only while that event exists and is signalled.
TEST(IsDeviceOn, FollowsThePresenceEvent)
{
	const std::string name = *ToUtf8(*usb::PresenceEventName(kModelPath));
	EXPECT_FALSE(IsDeviceOn(kModelPath)); // no event
	xproc::Event ev;
	// A newly created event is not yet signalled here, so presence needs both the event to exist
	// and a Set.
	ASSERT_EQ(xproc::Event::Create(name, true, false, ev), ERROR_SUCCESS);
	EXPECT_FALSE(IsDeviceOn(kModelPath)); // not signalled
	ev.Set();
	EXPECT_TRUE(IsDeviceOn(kModelPath));
	// The upper-case path is not enumerated, but its presence test works.
	EXPECT_TRUE(IsDeviceOn(kUpperPath));
	// A path cut off before its final segment does not reach the event set for the full path, so
	// it reads as off.
	EXPECT_FALSE(IsDeviceOn(u"\\\\?\\usb#vid_2f71&pid_7100#SN1"));
	// Testing does not consume the signal.
	EXPECT_TRUE(IsDeviceOn(kModelPath));
	ev.Close();
	// Once the only handle is closed the event no longer exists, so the device reads as off again.
	EXPECT_FALSE(IsDeviceOn(kModelPath)); // nobody holds it any more
}

// An emulator started with `present` set publishes the presence event under the name the driver
// derives from its device path. The fixture's emulator, started without it, reads as off.
TEST_F(EnumFixture, EmulatorPresenceMatchesTheDriversName)
{
	emu::EmulatorOptions o = emu::test::Options(dir, "Pres9x");
	o.present = true;
	emu::EmulatorServer present(o);
	ASSERT_TRUE(present.Start());
	EXPECT_TRUE(IsDeviceOn(*ToUtf16(present.DevicePath())));
	EXPECT_FALSE(IsDeviceOn(*ToUtf16(server->DevicePath()))); // started without --present
}

} // namespace
} // namespace m71k::lld
