// The hardware data merge: NVRAM and inquiry facts, installation options
// from HWProps.ini and the M71k's model rules.
#include "lld/settings/m71k_scanner_settings.h"

#include <cstdio>
#include <cstring>

#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "lld/settings/resources.h"
#include "settings_test_util.h"
#include "tests/support/testenv.h"

namespace m71k::settings {
namespace {

using test::EditDoc;

// Fixed inquiry and NVRAM contents whose decoded facts the tests compare against. The default has
// 0x80 in kAbilityEx8, firmware revision "1.23" and serial "0BE123".
struct Blocks {
	InquiryBlock inq {};
	NvramRecord nv {};
	Blocks()
	{
		inq[0] = 6;
		inq[inq::kAbilityEx8] = 0x80;
		std::memcpy(inq.data() + inq::kRevision, "1.23", 4);
		Put16(nv::kBornYear, 2012);
		Put16(nv::kBornMonth, 3);
		Put16(nv::kBornDay, 7);
		Put16(nv::kFirstScanYear, 2013);
		Put16(nv::kFirstScanMonth, 1);
		Put16(nv::kFirstScanDay, 2);
		Put16(nv::kPowerSavingTime, 30);
		Put32(nv::kPadScanCount, 5);
		Put32(nv::kAdfSimplexCount, 10);
		Put32(nv::kAdfDuplexCount, 7);
		Put32(nv::kFlatbedCount, 3);
		Put32(nv::kRollerCount, 0xFFFFFFFF);
		Put32(nv::kMultifeedCount, 2);
		Put32(nv::kJamCount, 1);
		Serial("0BE123");
	}
	void Put16(size_t off, uint16_t v) { bytes::StoreLe16(nv, off, v); }
	// Stores v little-endian one byte at a time; 0xFFFFFFFF sets all four bytes.
	void Put32(size_t off, uint32_t v)
	{
		for (int i = 0; i < 4; i++)
			nv[off + i] = static_cast<uint8_t>(v >> (8 * i));
	}
	// Zero-fills the whole serial field and then copies at most kSerialSize bytes. A shorter
	// serial is therefore NUL-terminated, and a longer one fills the field with no terminator.
	void Serial(const std::string &s)
	{
		std::memset(nv.data() + nv::kSerial, 0, nv::kSerialSize);
		std::memcpy(nv.data() + nv::kSerial, s.data(), std::min(s.size(), nv::kSerialSize));
	}
};

class NvDataTest : public ::testing::Test
{
protected:
	// The hardware cache is process-wide and HWProps.ini sits in the shared config directory. Both
	// are cleared so that no test sees another test's blocks or installation options.
	void SetUp() override
	{
		hwcache::Clear();
		std::remove((paths::ConfigDir() + "/HWProps.ini").c_str());
	}
	EditDoc Init(const Blocks &b)
	{
		EXPECT_TRUE(m_settings.Init(b.inq, b.nv, u"2.0.1.7", u"3.1.0.0"));
		std::u16string sup;
		EXPECT_TRUE(m_settings.GetSupported(sup));
		return EditDoc(sup);
	}
	void WriteHwProps(const std::u16string &text)
	{
		// UTF-16LE with byte-order mark, as the installer writes it.
		std::string bytes = "\xFF\xFE";
		// Each UTF-16 unit is written low byte first, after the FF FE mark.
		for (char16_t c : text) {
			bytes.push_back(static_cast<char>(c & 0xFF));
			bytes.push_back(static_cast<char>(c >> 8));
		}
		m71k::test::WriteFile(paths::ConfigDir() + "/HWProps.ini", bytes);
	}

	CM71kScannerSettings m_settings;
};

TEST_F(NvDataTest, FactsAppearInSupportedDocument)
{
	Blocks b;
	EditDoc d = Init(b);
	struct {
		const char16_t *element;
		const char *text;
	} const rows[] = {
		{ u"DateOfManufacture", "2012 03 07" },
		{ u"DateOfFirstScan", "2013 01 02" },
		{ u"DatOfFirstScan", "2010 12 28" },
		{ u"SeparationRollerScanCount", "5" },
		{ u"RollerScanCount", "4294967295" },
		{ u"ADFSimplexCount", "10" },
		{ u"ADFDuplexCount", "7" },
		{ u"ADFMultifeedCount", "2" },
		{ u"ADFJamCount", "1" },
		{ u"SerialNumber", "0BE123" },
		{ u"FirmwareVersion", "1.23" },
		{ u"DriverVersion", "2.0.1.7" },
		{ u"TWAINDSVersion", "3.1.0.0" },
		{ u"ProductName", "Kovan M71k Scanner" },
		{ u"VendorName", "Kovan Incorporated" },
		{ u"ModelID", "7100" },
		{ u"VendorID", "2F71" },
		{ u"ScannerModel", "M71k" },
		{ u"CanUpdateFirmware", "0" },
		{ u"SleepTimeout/Range/Value", "30" },
	};
	// SeparationRollerScanCount shows the pad count 5, and RollerScanCount shows the all-ones
	// counter as 4294967295, unsigned. DatOfFirstScan keeps "2010 12 28", the same text
	// DateOfManufacture has when no hardware data is merged.
	for (const auto &r : rows)
		EXPECT_EQ(d.Text8(std::u16string(u"/Scanner/HardwareSettings/") + r.element), r.text)
			<< ToUtf8Lossy(r.element);
	// Init must also fill the process-wide cache, which IsInitialized reports.
	EXPECT_EQ(ToUtf8Lossy(m_settings.GetDefaultFirmwareVersion()), "0.12");
	EXPECT_TRUE(hwcache::IsInitialized());
}

TEST_F(NvDataTest, DeviceTextIsCutAndMadePrintable)
{
	Blocks b;
	// The serial is 36 bytes long: "0B<&", a 0x01, a quote and 30 'X'. It is cut to the 24-byte
	// field, so 18 'X' remain, and the 0x01 becomes '?'. The revision "9\0zz" stops at the NUL and
	// gives "9".
	b.Serial(std::string("0B<&\x01\"", 6) + std::string(30, 'X'));
	std::memcpy(b.inq.data() + inq::kRevision, "9\0zz", 4);
	EditDoc d = Init(b);
	EXPECT_EQ(d.Text8(u"//SerialNumber"), "0B<&?\"" + std::string(18, 'X'));
	EXPECT_EQ(d.Text8(u"//FirmwareVersion"), "9");
}

TEST_F(NvDataTest, SleepTimeoutStaysInsideItsRange)
{
	Blocks b;
	// 500 lies above the range's maximum, and the value shown is held at 120.
	b.Put16(nv::kPowerSavingTime, 500);
	EditDoc d = Init(b);
	EXPECT_EQ(d.Text8(u"//SleepTimeout/Range/Value"), "120");
}

TEST_F(NvDataTest, PowerLimitsFromTheDriver)
{
	PowerLimits l;
	l.set = true;
	l.sleepMin = 5;
	l.sleepMax = 60;
	l.sleepDefault = 20;
	// Limits are set before Init and must show up as the Minimum, Maximum and Default attributes
	// of the sleep time-out range.
	m_settings.SetPowerLimits(l);
	EditDoc d = Init(Blocks());
	EXPECT_TRUE(d.Has(u"//SleepTimeout/Range/Value[@Minimum=\"5\"][@Maximum=\"60\"][@Default=\"20\"]"));
}

struct HwipRow {
	const char *name;
	const char16_t *key;
	// Paths that must no longer match once the key is set to 0.
	std::vector<std::u16string> gone; // XPaths that no longer match
};

// Lets gtest print a row by its name.
void PrintTo(const HwipRow &row, std::ostream *os)
{
	*os << row.name;
}

class HwipRows : public NvDataTest, public ::testing::WithParamInterface<HwipRow>
{
};

TEST_P(HwipRows, FeatureLeavesDocument)
{
	// A [Counters] section comes before [TWAIN], so the key has to be found in its own section.
	// Setting it to 0 removes every node in gone.
	WriteHwProps(u"[Counters]\r\nX=1\r\n[TWAIN]\r\n" + std::u16string(GetParam().key) + u"=0\r\n");
	EditDoc d = Init(Blocks());
	for (const auto &xp : GetParam().gone)
		EXPECT_FALSE(d.Has(xp)) << ToUtf8Lossy(xp);
	// The document still converts.
	EXPECT_EQ(m_settings.GetScanParameters().count, 2);
}

INSTANTIATE_TEST_SUITE_P(
	Rows, HwipRows,
	::testing::Values(
		HwipRow { "CropDeskew", u"HWIP_CropDeskew", { u"//AutoCrop", u"//Straighten", u"//*[@OverScan]" } },
		HwipRow { "Moire", u"HWIP_Moire", { u"//Blur" } },
		HwipRow { "Rotate", u"HWIP_Rotate", { u"//Rotations" } },
		HwipRow { "BlankPages", u"HWIP_BPD", { u"//DiscardBlankPages" } },
		HwipRow { "TextEnhancement", u"HWIP_TextEnhancement", { u"//TextEnhanced" } },
		HwipRow { "Filter", u"HWIP_Filter", { u"//ImageFilters/Enum/Value[. != 'None']" } }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(NvDataTest, CropDeskewOffClearsScannerCrop)
{
	WriteHwProps(u"[TWAIN]\r\nHWIP_CropDeskew=0\r\n");
	Init(Blocks());
	// With crop and deskew switched off, the first source's window record carries 0 in its
	// crop-deskew byte.
	EXPECT_EQ(m_settings.GetScanParameters().sources[0].record.U8(wr::kCropDeskew), 0);
	// Without overscan the page length follows the frame.
	EXPECT_NE(m_settings.GetScanParameters().sources[0].record.U32(wr::kPageLengthLines), 0u);
}

TEST_F(NvDataTest, MissingHwPropsLeavesEveryFeature)
{
	// Without HWProps.ini, the crop and overscan nodes stay in the document.
	EditDoc d = Init(Blocks());
	EXPECT_TRUE(d.Has(u"//AutoCrop"));
	EXPECT_TRUE(d.Has(u"//*[@OverScan]"));
}

// The model rules of CM71kScannerSettings.
TEST_F(NvDataTest, NoDecisionButtonsMeansStop)
{
	Blocks b;
	// Clearing the 0x80 that Blocks sets in kAbilityEx8 removes Button7 and Button8 and keeps
	// Button9. The Ultrasonic action is then forced to Stop as both current and default value.
	b.inq[inq::kAbilityEx8] = 0;
	EditDoc d = Init(b);
	EXPECT_FALSE(d.Has(u"//Item[@ID=\"Button7\"]"));
	EXPECT_FALSE(d.Has(u"//Item[@ID=\"Button8\"]"));
	EXPECT_TRUE(d.Has(u"//Item[@ID=\"Button9\"]"));
	const std::u16string action = u"//Item[@ID=\"Ultrasonic\"]/Action/Enum/Value";
	EXPECT_TRUE(d.Has(action + u"[.=\"Stop\"][@IsCurrent=\"true\"][@IsDefault=\"true\"]"));
	EXPECT_FALSE(d.Has(action + u"[.=\"StopAndContinue\"][@IsCurrent or @IsDefault]"));
}

TEST_F(NvDataTest, DecisionButtonsKeptWhenPresent)
{
	EditDoc d = Init(Blocks());
	EXPECT_TRUE(d.Has(u"//Item[@ID=\"Button7\"]"));
	EXPECT_TRUE(d.Has(u"//Item[@ID=\"Ultrasonic\"]/Action/Enum/Value[.=\"StopAndContinue\"][@IsCurrent=\"true\"]"));
	// With the default 0x80, StopAndContinue stays current and HasDfd3Buttons reports the buttons.
	EXPECT_TRUE(m_settings.HasDfd3Buttons());
}

// Every object starts from the resource as it is compiled in, whatever
// another object's hardware data or settings did to its own document,
// also when an open read the resource just before (and the object took
// that tree over).
TEST_F(NvDataTest, EachObjectStartsFromTheResource)
{
	const std::u16string gamma =
		test::kColor1 + u"/ImageQuality/GammaCorrection[@DependsOnValue=\"Main\"]/Range/Value";
	// Reads the supported resource through XmlView::ReadKept, the open-read path whose tree a
	// later object may take over, and checks that Button7 is present there.
	auto openRead = [] {
		std::u16string text;
		ASSERT_TRUE(GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS, text));
		ASSERT_TRUE(XmlView::ReadKept(
			text, [](XmlView &v) { EXPECT_TRUE(v.Select(v.Root(), u"//Item[@ID=\"Button7\"]")); }));
	};
	Blocks noButtons;
	noButtons.inq[inq::kAbilityEx8] = 0;
	noButtons.Serial("0AA1");
	// This object gets the opposite facts: no decision buttons, another serial and a changed
	// gamma. The later objects must show none of them.
	CM71kScannerSettings changed;
	openRead();
	ASSERT_TRUE(changed.Init(noButtons.inq, noButtons.nv, u"2.0.1.7", u"3.1.0.0"));
	std::u16string changedDoc;
	ASSERT_TRUE(changed.GetSupported(changedDoc));
	EditDoc edit(changedDoc);
	EXPECT_FALSE(edit.Has(u"//Item[@ID=\"Button7\"]"));
	edit.SetText(gamma, u"1.2");
	ASSERT_EQ(changed.SetCurrent(edit.Xml()), kSettingsOk);

	// Clearing the cache keeps this object's blocks from being loaded by the next Init.
	hwcache::Clear();
	std::u16string first, second;
	openRead();
	EditDoc d = Init(Blocks());
	ASSERT_TRUE(m_settings.GetSupported(first));
	EXPECT_TRUE(d.Has(u"//Item[@ID=\"Button7\"]"));
	EXPECT_EQ(d.Text8(u"/Scanner/HardwareSettings/SerialNumber"), "0BE123");
	// Serial 0BE123, Button7 and gamma 1.0 come from this object's own blocks and the compiled-in
	// resource, not from the object changed above.
	EXPECT_EQ(d.Text8(gamma), "1.0");

	CM71kScannerSettings again;
	Blocks b;
	ASSERT_TRUE(again.Init(b.inq, b.nv, u"2.0.1.7", u"3.1.0.0"));
	ASSERT_TRUE(again.GetSupported(second));
	// A third object built from the same blocks must give a byte-identical supported document.
	EXPECT_TRUE(first == second);
}

TEST_F(NvDataTest, LaterSerialNumbersHaveErpTimeout)
{
	// Each row gives a serial and whether Init sets bit 0x08 of inquiry byte 164 in the cache. The
	// bit is expected for 0BF000, 0C0000 and 1AA000, and not for 0BE999, 0AZ000, an empty serial
	// or "0".
	struct {
		const char *serial;
		bool erp;
	} const rows[] = { { "0BF000", true },	{ "0C0000", true }, { "1AA000", true }, { "0BE999", false },
			   { "0AZ000", false }, { "", false },	    { "0", false } };
	for (const auto &r : rows) {
		// The cache is cleared for each row, so every serial goes through Init on its own.
		hwcache::Clear();
		Blocks b;
		b.Serial(r.serial);
		Init(b);
		InquiryBlock inq {};
		NvramRecord nv {};
		ASSERT_TRUE(hwcache::Load(inq, nv));
		EXPECT_EQ((inq[inq::kAbilityByte164] & 0x08) != 0, r.erp) << r.serial;
	}
}

TEST_F(NvDataTest, ClearRollerScanCountWhereTheDocumentHasIt)
{
	std::u16string resource;
	// Reset gives the resource document, which does not have ClearRollerScanCount. The test adds
	// the element itself and then uses ResetFrom, so the count is filled only because the document
	// now has it.
	ASSERT_TRUE(m_settings.Reset());
	ASSERT_TRUE(m_settings.GetSupported(resource));
	EditDoc doc(resource);
	doc.Store().SetContext(u"/Scanner/HardwareSettings");
	doc.Store().CreateNode(u"ClearRollerScanCount");
	doc.Store().SetText(u"0");
	Blocks b;
	// ResetFrom takes the hardware facts from the cache, so the blocks are stored there first.
	hwcache::Store(b.inq, b.nv);
	ASSERT_TRUE(m_settings.ResetFrom(doc.Xml()));
	std::u16string sup;
	ASSERT_TRUE(m_settings.GetSupported(sup));
	// ADF simplex 10 + duplex 7 - flatbed 3.
	EXPECT_EQ(EditDoc(sup).Text8(u"//ClearRollerScanCount"), "14");
}

TEST_F(NvDataTest, ResetWithoutHardwareDataKeepsResourceTexts)
{
	// With the cache cleared in SetUp, Reset has no blocks to merge, and the resource's own texts
	// stay as written.
	ASSERT_TRUE(m_settings.Reset());
	std::u16string sup;
	ASSERT_TRUE(m_settings.GetSupported(sup));
	EditDoc d(sup);
	EXPECT_EQ(d.Text8(u"//SerialNumber"), "0000000000000");
	EXPECT_EQ(d.Text8(u"//DateOfManufacture"), "2010 12 28");
	EXPECT_TRUE(d.Has(u"//Item[@ID=\"Button7\"]"));
}

TEST_F(NvDataTest, AcceptedTimeoutsReachTheNvramCopy)
{
	// An accepted document writes both time-outs into the cached NVRAM copy as little-endian
	// values and updates GetPowerTimeouts.
	EditDoc d = Init(Blocks());
	d.SetText(u"//SleepTimeout/Range/Value", u"45");
	d.SetText(u"//OffTimeout/Range/Value", u"240");
	ASSERT_EQ(m_settings.SetCurrent(d.Xml()), kSettingsOk);
	InquiryBlock inq {};
	NvramRecord nv {};
	ASSERT_TRUE(hwcache::Load(inq, nv));
	EXPECT_EQ(bytes::LoadLe16(nv, nv::kPowerSavingTime), 45);
	EXPECT_EQ(bytes::LoadLe16(nv, nv::kPowerOffTime), 240);
	EXPECT_EQ(m_settings.GetPowerTimeouts().off, 240);
}

} // namespace
} // namespace m71k::settings

namespace m71k::settings {
namespace {

// A document with a feeder and a flatbed source (both selectable) and a
// multi-source mode, as other models of the family have.
std::u16string TwoSourceDocument()
{
	CM71kScannerSettings s;
	EXPECT_TRUE(s.Reset());
	std::u16string sup;
	EXPECT_TRUE(s.GetSupported(sup));
	EditDoc d(sup);
	EXPECT_TRUE(d.Store().SetContext(test::kAdf));
	std::u16string adf;
	EXPECT_TRUE(d.Store().GetContextXML(adf));
	// Copies the ADF item's XML and renames its 19-character ID and Type text so the copy becomes
	// a Flatbed item. The copy is inserted just before the closing "</List></DocumentSources>" of
	// the compact document text.
	std::u16string flatbed = adf;
	flatbed.replace(flatbed.find(u"ID=\"ADF\" Type=\"ADF\""), 19, u"ID=\"Flatbed\" Type=\"Flatbed\"");
	std::u16string text = d.Xml();
	text.insert(text.find(u"</List></DocumentSources>"), flatbed);
	// Moves current and default of the source mode from SingleSource to FixedMultiSource, so the
	// document offers two sources at once.
	const std::u16string single = u"<Value IsCurrent=\"true\" IsDefault=\"true\">SingleSource</Value>";
	text.replace(
		text.find(single), single.size(),
		u"<Value>SingleSource</Value><Value IsCurrent=\"true\" IsDefault=\"true\">FixedMultiSource</Value>");
	return text;
}

struct DisableRow {
	uint32_t value;
	bool adf, flatbed, single;
};

TEST(DisableButtons, RemovesOneSourceOfTwo)
{
	const std::u16string doc = TwoSourceDocument();
	// The DisableButtons registry value decides the result. 0x8000 removes the ADF and 0x4000
	// removes the Flatbed. When only one source remains, FixedMultiSource is dropped and
	// SingleSource becomes current and default. 0 and 0x0FFF keep both sources.
	const DisableRow rows[] = {
		{ 0, true, true, false },
		{ 0x8000, false, true, true },
		{ 0x4000, true, false, true },
		{ 0x0FFF, true, true, false }, // other bits mean nothing here
	};
	for (const auto &r : rows) {
		RegistryKey key;
		// The registry value is written before each ResetFrom, and the cache is cleared, so each
		// row is read fresh.
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k", key), ERROR_SUCCESS);
		ASSERT_EQ(key.SetDword(u"DisableButtons", r.value), ERROR_SUCCESS);
		hwcache::Clear();
		CM71kScannerSettings s;
		ASSERT_TRUE(s.ResetFrom(doc)) << r.value;
		std::u16string sup;
		ASSERT_TRUE(s.GetSupported(sup));
		EditDoc d(sup);
		EXPECT_EQ(d.Has(test::kAdf), r.adf) << r.value;
		EXPECT_EQ(d.Has(u"//Item[@ID=\"Flatbed\"]"), r.flatbed) << r.value;
		EXPECT_EQ(d.Has(u"//DocumentSourceModes/Enum/Value[.=\"FixedMultiSource\"]"), !r.single) << r.value;
		if (r.single) {
			EXPECT_TRUE(d.Has(u"//DocumentSourceModes/Enum/Value[.=\"SingleSource\"][@IsCurrent=\"true\"]"
					  u"[@IsDefault=\"true\"]"));
		}
		EXPECT_EQ(s.HasFeederAndFlatbed(), r.adf && r.flatbed) << r.value;
	}
}

} // namespace
} // namespace m71k::settings

namespace m71k::settings {
namespace {

TEST(InitFromBuffers, ShortBlocksAreRefused)
{
	hwcache::Clear();
	Blocks b;
	CM71kScannerSettings s;
	// An inquiry buffer of 166 bytes or a null NVRAM pointer is refused. A refused Init stores
	// nothing in the cache and leaves the object without a supported document.
	EXPECT_FALSE(s.Init(b.inq.data(), 166, b.nv.data(), b.nv.size(), u"", u""));
	EXPECT_FALSE(s.Init(b.inq.data(), b.inq.size(), nullptr, 167, u"", u""));
	InquiryBlock inq {};
	NvramRecord nv {};
	EXPECT_FALSE(hwcache::Load(inq, nv));
	std::u16string sup;
	EXPECT_FALSE(s.GetSupported(sup));
	ASSERT_TRUE(s.Init(b.inq.data(), b.inq.size(), b.nv.data(), b.nv.size(), u"", u""));
	ASSERT_TRUE(s.GetSupported(sup));
	// With empty version strings, DriverVersion shows "X, X, X, X".
	EXPECT_EQ(EditDoc(sup).Text8(u"//DriverVersion"), "X, X, X, X");
}

} // namespace
} // namespace m71k::settings
