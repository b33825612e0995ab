// The button application's profiles: what --set accepts and refuses, what
// a profile written to the user's hive reads back as (and shows on the
// scanner's display through the service's reader), and the scan it makes.
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/platform/registry.h"
#include "halsvc/button_monitor.h"
#include "tests/support/testenv.h"
#include "tools/buttons/profiles.h"

namespace m71k::buttons {
namespace {

// A refused text must leave the profile untouched. The check is that mode keeps its default
// "color", even when a valid mode came before the bad entry.
TEST(ButtonProfiles, SettingsAreCheckedAsAWhole)
{
	::setenv("HOME", "/home/ann", 1);
	struct Case {
		const char *text;
		bool ok;
		// Names the profile member a good case is checked against. Both pointers are null for
		// refused texts.
		const char *field; // what the good case changes
		const char *value;
	} cases[] = {
		{ "mode=gray,format=pdf,folder=~/Scans", true, "folder", "/home/ann/Scans" },
		{ "source=duplex", true, "source", "duplex" },
		{ "resolution=300", true, "resolution", "300" },
		{ "name=Invoices", true, "name", "Invoices" },
		{ "folder=/srv/scans,", true, "folder", "/srv/scans" },
		{ "mode=grey", false, nullptr, nullptr },
		{ "resolution=30", false, nullptr, nullptr },
		{ "resolution=300dpi", false, nullptr, nullptr },
		{ "folder=Scans", false, nullptr, nullptr },
		{ "name=a\tb", false, nullptr, nullptr },
		{ "colour=red", false, nullptr, nullptr },
		{ "mode", false, nullptr, nullptr },
		{ "mode=gray,format=gif", false, nullptr, nullptr }, // nothing applied, not even the mode
	};
	for (const auto &c : cases) {
		ScanProfile p;
		std::string error;
		EXPECT_EQ(ApplySettings(c.text, p, error), c.ok) << c.text;
		if (!c.ok) {
			EXPECT_FALSE(error.empty()) << c.text;
			EXPECT_EQ(p.mode, "color") << c.text;
			continue;
		}
		const std::string f = c.field;
		// Resolution is compared as text, so the expected "300" matches the number 300.
		const std::string got = f == "folder"	? p.folder
					: f == "source" ? p.source
					: f == "name"	? p.name
							: std::to_string(p.resolution);
		EXPECT_EQ(got, c.value) << c.text;
	}
}

TEST(ButtonProfiles, AWrittenProfileReadsBackAndShowsOnTheDisplay)
{
	ScanProfile p;
	std::string error;
	// No name= is given here, yet the profile reads back as "Gray PDF".
	ASSERT_TRUE(ApplySettings("mode=gray,format=pdf,folder=/tmp/x,source=duplex,resolution=150", p, error));
	ASSERT_TRUE(WriteProfile(u"Kovan M71k Scanner", 3, p, error)) << error;
	const auto back = ReadProfile(u"Kovan M71k Scanner", 3);
	ASSERT_TRUE(back);
	EXPECT_EQ(back->name, "Gray PDF");
	EXPECT_EQ(back->mode, "gray");
	EXPECT_EQ(back->format, "pdf");
	EXPECT_EQ(back->source, "duplex");
	EXPECT_EQ(back->resolution, 150u);
	EXPECT_EQ(back->folder, "/tmp/x");
	// A profile is keyed by both device name and index: index 4, or a device named "#2", finds
	// nothing.
	EXPECT_FALSE(ReadProfile(u"Kovan M71k Scanner", 4));
	EXPECT_FALSE(ReadProfile(u"Kovan M71k Scanner #2", 3));
	// The service reads the same keys for the display.
	EXPECT_EQ(halsvc::ReadProfileText(::getuid(), u"Kovan M71k Scanner").text, u"\t\tGray PDF\tGray PDF\t\t");
}

TEST(ButtonProfiles, AProfileTamperedWithInTheHiveIsNotUsed)
{
	ScanProfile p;
	std::string error;
	ASSERT_TRUE(WriteProfile(u"S", 1, p, error));
	RegistryKey scan;
	// Opens the key WriteProfile made for device S, index 1, under the service's profile key.
	ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, halsvc::ScanProfilesKey(u"S") + u"\\F1", scan), ERROR_SUCCESS);
	ASSERT_EQ(scan.SetString(u"Folder", u"relative/path"), ERROR_SUCCESS);
	// ReadProfile refuses the relative folder written behind its back, as ApplySettings refuses
	// "folder=Scans".
	EXPECT_FALSE(ReadProfile(u"S", 1));
}

TEST(ButtonProfiles, EachScanGetsAFileNameNoEarlierScanTook)
{
	const std::string dir = test::MakeTempDir("scans");
	ScanProfile p;
	p.folder = dir;
	p.format = "pdf";
	p.mode = "gray";
	std::string out;
	// The timestamp is passed in, so the name is predictable. out receives the chosen path.
	const auto args = ScanArguments(p, "\\\\?\\usbemu#x", "20260101-120000", out);
	EXPECT_EQ(out, dir + "/scan-20260101-120000.pdf");
	// Source front and resolution 200 were never set on p, so they come from ScanProfile's
	// defaults.
	const std::vector<std::string> want {
		"--device", "\\\\?\\usbemu#x", "--source", "front",    "--mode", "gray", "--resolution",
		"200",	    "--format",	       "pdf",	   "--output", out
	};
	EXPECT_EQ(args, want);
	// A file at the first name makes the next call add -2.
	test::WriteFile(out, "");
	ScanArguments(p, "d", "20260101-120000", out);
	EXPECT_EQ(out, dir + "/scan-20260101-120000-2.pdf");
	// Per-page files derive their names from the stem.
	p.format = "png";
	// The stem already has files here (the pdf and a per-page png), so the png also gets -2.
	test::WriteFile(dir + "/scan-20260101-120000-001-front.png", "");
	ScanArguments(p, "d", "20260101-120000", out);
	EXPECT_EQ(out, dir + "/scan-20260101-120000-2.png");
	std::filesystem::remove_all(dir);
}

} // namespace
} // namespace m71k::buttons
