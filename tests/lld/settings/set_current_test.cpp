// SetCurrent: validation of a client's settings document against the
// supported document, what is stored, and what a rejection leaves alone.
#include "lld/settings/m71k_scanner_settings.h"

#include <functional>

#include "settings_test_util.h"

namespace m71k::settings {
namespace {

using test::EditDoc;
using test::kAdf;
using test::kBack;
using test::kColor1;
using test::kFront;
using test::kGray2;

class SetCurrentTest : public ::testing::Test
{
protected:
	// Records the supported and current documents right after Reset, the state each refusal must
	// leave byte for byte.
	void SetUp() override
	{
		hwcache::Clear();
		ASSERT_TRUE(m_settings.Reset());
		ASSERT_TRUE(m_settings.GetSupported(m_before));
		ASSERT_TRUE(m_settings.GetCurrent(m_currentBefore));
	}
	std::u16string Supported()
	{
		std::u16string s;
		EXPECT_TRUE(m_settings.GetSupported(s));
		return s;
	}
	// GetCurrent's result is not checked here because SetUp has already shown that it succeeds.
	void ExpectUnchanged()
	{
		std::u16string cur;
		m_settings.GetCurrent(cur);
		EXPECT_TRUE(Supported() == m_before) << "supported document changed";
		EXPECT_TRUE(cur == m_currentBefore) << "current document changed";
	}

	CM71kScannerSettings m_settings;
	std::u16string m_before, m_currentBefore;
};

// One client edit, the code SetCurrent must return and, for accepted documents, a check on the
// supported document afterwards.
struct Row {
	const char *name;
	std::function<void(EditDoc &)> edit;
	uint32_t rc;
	// Checks the supported document afterwards (not run for rejections,
	// which must leave everything byte-identical).
	std::function<void(EditDoc &)> check;
};

const std::u16string kBlank = kFront + u"/BlankPageThreshold/Range/Value";
const std::u16string kGammaCorr = kColor1 + u"/ImageQuality/GammaCorrection[@DependsOnValue=\"Main\"]/Range/Value";
const std::u16string kRes1 = kColor1 + u"/Resolutions";
const std::u16string kFrame1 = kColor1 + u"/Frame";
const std::u16string kPaper = kAdf + u"/PaperHandling";

const Row kRows[] = {
	{ "RangeAboveMaximumIsReplaced", [](EditDoc &d) { d.SetText(kBlank, u"105"); }, kSettingsAdjusted,
	  [](EditDoc &d) { EXPECT_EQ(d.Text8(kBlank), "100"); } },
	{ "FractionSnapsToStep", [](EditDoc &d) { d.SetText(kGammaCorr, u"1.25"); }, kSettingsAdjusted,
	  [](EditDoc &d) { EXPECT_EQ(d.Text8(kGammaCorr), "1.2"); } },
	{ "OnStepValueStoredAsWritten", [](EditDoc &d) { d.SetText(kGammaCorr, u"1.20"); }, kSettingsOk,
	  [](EditDoc &d) { EXPECT_EQ(d.Text8(kGammaCorr), "1.20"); } },
	{ "TwoCurrentValuesKeepTheLater",
	  [](EditDoc &d) {
		  // Both values are marked current; the later one in document order, 600, must be the one
		  // left current.
		  d.SetAttr(kRes1 + u"/Enum/Value[.=\"200\"]", u"IsCurrent", u"true");
		  d.SetAttr(kRes1 + u"/Enum/Value[.=\"600\"]", u"IsCurrent", u"true");
	  },
	  kSettingsAdjusted,
	  [](EditDoc &d) {
		  EXPECT_EQ(d.Count(kRes1 + u"/Enum/Value[@IsCurrent=\"true\"]"), 1);
		  EXPECT_EQ(d.Text8(kRes1 + u"/Enum/Value[@IsCurrent=\"true\"]"), "600");
	  } },
	{ "NoCurrentValueFallsBackToDefault",
	  [](EditDoc &d) {
		  // After the choice is made, IsCurrent is removed from every value, so the enumeration
		  // has no current value and falls back to its default, Normal.
		  d.Select(kPaper, u"Fragile");
		  d.RemoveAttr(kPaper + u"/Enum/Value", u"IsCurrent");
	  },
	  kSettingsAdjusted,
	  [](EditDoc &d) { EXPECT_EQ(d.Text8(kPaper + u"/Enum/Value[@IsCurrent=\"true\"]"), "Normal"); } },
	{ "EnumerationChoiceApplied", [](EditDoc &d) { d.Select(kPaper, u"Fragile"); }, kSettingsOk,
	  [](EditDoc &d) { EXPECT_EQ(d.Text8(kPaper + u"/Enum/Value[@IsCurrent=\"true\"]"), "Fragile"); } },
	{ "FrameLongerThanMaximumIsClamped", [](EditDoc &d) { d.SetText(kFrame1 + u"/Length", u"240000"); },
	  kSettingsOk, [](EditDoc &d) { EXPECT_EQ(d.Text8(kFrame1 + u"/Length"), "236000"); } },
	{ "FrameInsideLimitsAccepted",
	  [](EditDoc &d) {
		  d.SetText(kFrame1 + u"/Top", u"13000");
		  d.SetText(kFrame1 + u"/Length", u"11000");
	  },
	  kSettingsOk,
	  [](EditDoc &d) {
		  EXPECT_EQ(d.Text8(kFrame1 + u"/Top"), "13000");
		  EXPECT_EQ(d.Text8(kFrame1 + u"/Length"), "11000");
	  } },
	{ "FrameWiderThanSourceIsAdjusted",
	  [](EditDoc &d) {
		  d.SetText(kFrame1 + u"/Left", u"1000");
		  // The test expects the width to be cut to 7500, which puts the right edge at 1000 + 7500
		  // = 8500.
		  d.SetText(kFrame1 + u"/Width", u"8000");
	  },
	  kSettingsAdjusted, [](EditDoc &d) { EXPECT_EQ(d.Text8(kFrame1 + u"/Width"), "7500"); } },
	{ "FrameOverScanCopied", [](EditDoc &d) { d.SetAttr(kFrame1 + u"/Top", u"OverScan", u"Off"); }, kSettingsOk,
	  [](EditDoc &d) {
		  EXPECT_TRUE(d.Has(kFrame1 + u"/Top[@OverScan=\"Off\"]"));
		  EXPECT_TRUE(d.Has(kFrame1 + u"/Left[@OverScan=\"Auto\"]"));
	  } },
	{ "UnknownPathIsSkipped",
	  [](EditDoc &d) {
		  d.Store().SetContext(u"/Scanner");
		  d.Store().CreateNode(u"NoSuchSetting");
		  d.Store().CreateNode(u"Enum");
		  d.Store().CreateNode(u"Value");
		  d.Store().SetText(u"x");
		  d.Store().SetAttribute(u"IsCurrent", u"true");
	  },
	  kSettingsOk, [](EditDoc &d) { EXPECT_FALSE(d.Has(u"//NoSuchSetting")); } },
	{ "QuoteInIdChangesNoOtherNode",
	  [](EditDoc &d) {
		  // Would select every stream if pasted into an XPath.
		  const std::u16string gray1 = kFront + u"/Streams/List/Item[@ID=\"Gray1\"]";
		  d.Select(gray1 + u"/Resolutions", u"600");
		  // After the rename, the Gray1 stream matches no supported item. Its choice of 600 is
		  // skipped, no node gets 600, and the ID is not copied into the supported document.
		  d.SetAttr(gray1, u"ID", u"Gray1\"] | //Item[@Name=\"Stream");
	  },
	  kSettingsOk,
	  [](EditDoc &d) {
		  EXPECT_EQ(d.Count(u"//Resolutions/Enum/Value[@IsCurrent=\"true\"][.=\"600\"]"), 0);
		  EXPECT_FALSE(d.Has(u"//Item[contains(@ID, '|')]"));
	  } },
	{ "SelectingUnknownItemIsInvalid",
	  [](EditDoc &d) {
		  d.SetAttr(kGray2, u"IsSet", u"true");
		  // An item marked as selected whose ID matches no supported item makes the whole document
		  // invalid.
		  d.SetAttr(kGray2, u"ID", u"Gray2\" or @ID=\"Mono2");
	  },
	  kSettingsInvalid, nullptr },
	{ "ValueNotOfferedIsInvalid",
	  [](EditDoc &d) {
		  d.Select(kPaper, u"Fragile");
		  // Cardboard is not among the supported values, so the document is refused.
		  d.SetText(kPaper + u"/Enum/Value[@IsCurrent=\"true\"]", u"Cardboard");
	  },
	  kSettingsInvalid, nullptr },
	{ "NonNumericRangeIsInvalid", [](EditDoc &d) { d.SetText(kBlank, u"lots"); }, kSettingsInvalid, nullptr },
	{ "InfiniteRangeIsInvalid", [](EditDoc &d) { d.SetText(kBlank, u"inf"); }, kSettingsInvalid, nullptr },
	{ "NonNumericFrameIsInvalid", [](EditDoc &d) { d.SetText(kFrame1 + u"/Width", u"wide"); }, kSettingsInvalid,
	  nullptr },
	{ "BadGammaTableIsRejected",
	  [](EditDoc &d) { d.SetText(kColor1 + u"/ImageQuality/Gamma/EightBit/Red", u"0x00 0x01"); }, kSettingsBadValue,
	  nullptr },
	{ "BadMatrixIsRejected",
	  [](EditDoc &d) { d.SetText(kColor1 + u"/ImageQuality/Matrix/TwelveBitMatrix", u"0x400 0x000 0xZZZ"); },
	  kSettingsBadValue, nullptr },
	{ "SelectedItemWithoutIdIsInvalid",
	  [](EditDoc &d) {
		  // A new Item is added with IsSet but without an ID, so no supported item can be matched
		  // to it.
		  d.Store().SetContext(kFront + u"/Streams/List");
		  d.Store().CreateNode(u"Item");
		  d.Store().SetAttribute(u"IsSet", u"true");
	  },
	  kSettingsInvalid, nullptr },
	{ "NoItemSetFallsBackToDefault", [](EditDoc &d) { d.RemoveAttr(kBack + u"/Streams/List/Item", u"IsSet"); },
	  kSettingsOk,
	  [](EditDoc &d) {
		  // When no back stream is selected, the back side keeps exactly one selected stream,
		  // Color2.
		  EXPECT_EQ(d.Count(kBack + u"/Streams/List/Item[@IsSet=\"true\"]"), 1);
		  EXPECT_TRUE(d.Has(kBack + u"/Streams/List/Item[@ID=\"Color2\"][@IsSet=\"true\"]"));
	  } },
};

// Lets gtest print a row by its name.
void PrintTo(const Row &row, std::ostream *os)
{
	*os << row.name;
}

class SetCurrentRows : public SetCurrentTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(SetCurrentRows, Apply)
{
	const Row &row = GetParam();
	EditDoc client(m_before);
	row.edit(client);
	// Rejections must not move the stored time-outs either.
	EditDoc timeouts(client.Xml());
	// Every client document also asks for a sleep time-out of 42. Accepted documents must store
	// it, and refused ones must leave the 15 that SetUp's Reset gave.
	timeouts.SetText(u"//SleepTimeout/Range/Value", u"42");
	ASSERT_EQ(m_settings.SetCurrent(timeouts.Xml()), row.rc);
	// Rows without a check are refusals and must leave both documents and the time-out unchanged.
	if (!row.check) {
		ExpectUnchanged();
		EXPECT_EQ(m_settings.GetPowerTimeouts().sleep, 15);
		return;
	}
	EXPECT_EQ(m_settings.GetPowerTimeouts().sleep, 42);
	EditDoc after(Supported());
	row.check(after);
	// Every enumeration still has exactly one current value.
	EXPECT_EQ(after.Count(u"//Enum[count(Value[@IsCurrent=\"true\"]) != 1]"), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SetCurrentRows, ::testing::ValuesIn(kRows),
			 [](const auto &info) { return std::string(info.param.name); });

// Documents that cannot be taken are refused, and nothing changes: text
// that does not parse, a well-formed document of another kind, and one that
// names no setting of this scanner (before, the last two answered success
// and applied nothing).
TEST_F(SetCurrentTest, DocumentsThatNameNoSettingAreInvalid)
{
	// The texts cover markup that does not parse, other root names, an empty Scanner and a Scanner
	// that names only unknown nodes.
	for (const char16_t *doc :
	     { u"<Scanner><Broken", u"<Settings><SleepTimeout>60</SleepTimeout></Settings>", u"<Current/>",
	       u"<Scanner/>", u"<Scanner><Unknown><Value>1</Value></Unknown></Scanner>" }) {
		EXPECT_EQ(m_settings.SetCurrent(doc), kSettingsInvalid) << ToUtf8Lossy(doc);
		ExpectUnchanged();
	}
}

TEST_F(SetCurrentTest, PartialDocumentChangesOnlyWhatItNames)
{
	// The document names only the ADF's paper handling. Everything else, such as the sleep
	// time-out of 15, must stay as it was.
	const std::u16string doc = u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" "
				   u"IsSet=\"true\"><PaperHandling><Enum><Value IsCurrent=\"true\">Fragile</Value>"
				   u"</Enum></PaperHandling></Item></List></DocumentSources></Scanner>";
	EXPECT_EQ(m_settings.SetCurrent(doc), kSettingsOk);
	EditDoc after(Supported());
	EXPECT_EQ(after.Text8(kPaper + u"/Enum/Value[@IsCurrent=\"true\"]"), "Fragile");
	EXPECT_EQ(after.Text8(u"//SleepTimeout/Range/Value"), "15");
	std::u16string cur;
	ASSERT_TRUE(m_settings.GetCurrent(cur));
	EditDoc current(cur);
	EXPECT_EQ(current.Text8(kPaper + u"/Enum/Value"), "Fragile");
	// The current document keeps only the chosen value of an enumeration.
	EXPECT_EQ(current.Count(kPaper + u"/Enum/Value"), 1);
}

TEST_F(SetCurrentTest, CurrentDocumentDropsUnselectedEntriesAndLimits)
{
	EditDoc cur(m_currentBefore);
	EXPECT_FALSE(cur.Has(u"//Limits"));
	EXPECT_EQ(cur.Count(u"//Enum[count(Value) != 1]"), 0);
	// Only the two selected streams appear in the current document.
	EXPECT_EQ(cur.Count(u"//Streams/List/Item"), 2);
	// Setup sensors stay, polled ones go.
	EXPECT_TRUE(cur.Has(u"//Item[@ID=\"Ultrasonic\"]"));
	EXPECT_FALSE(cur.Has(u"//Item[@ID=\"Cover1\"]"));
}

TEST_F(SetCurrentTest, FailedConversionKeepsEverything)
{
	// A supported document whose gray back stream cannot be converted:
	// selecting it passes validation but fails in the conversion.
	EditDoc broken(m_before);
	// Removing Invert from the Gray2 stream leaves the document valid but makes converting Gray2
	// fail. The baseline documents are taken again from this broken state.
	broken.Remove(kGray2 + u"/ImageQuality/Invert");
	ASSERT_TRUE(m_settings.ResetFrom(broken.Xml()));
	ASSERT_TRUE(m_settings.GetSupported(m_before));
	ASSERT_TRUE(m_settings.GetCurrent(m_currentBefore));
	const ScanParameters before = m_settings.GetScanParameters();

	EditDoc client(m_before);
	client.SetText(u"//SleepTimeout/Range/Value", u"60");
	client.SelectItem(kBack + u"/Streams/List", u"Gray2");
	// The time-out of 60 passes validation in the same document, but the failed conversion must
	// keep it from being stored and must keep the back source's window record as it was.
	EXPECT_EQ(m_settings.SetCurrent(client.Xml()), kSettingsFailed);
	ExpectUnchanged();
	EXPECT_EQ(m_settings.GetPowerTimeouts().sleep, 15);
	EXPECT_TRUE(m_settings.GetScanParameters().sources[1].record == before.sources[1].record);
}

TEST_F(SetCurrentTest, NodePathOfRedBrightness)
{
	EditDoc d(m_before);
	// The path must keep the DependsOnValue predicate that tells the Red brightness apart from the
	// other channels.
	ASSERT_TRUE(d.Store().SetContext(kColor1 + u"/ImageQuality/Brightness[@DependsOnValue=\"Red\"]/Range"));
	const std::u16string path = CLYNScannerSettingsBase::GetNodePath(d.Store());
	EXPECT_EQ(path, kColor1 + u"/ImageQuality/Brightness[@DependsOnValue=\"Red\"]/Range");
}

TEST_F(SetCurrentTest, NodePathWithQuotesStillSelectsTheNode)
{
	// One ID holds a double quote and the other holds both quote kinds, so neither can simply be
	// put inside one kind of quote in an XPath literal.
	for (const char16_t *id : { u"a\"b", u"a\"b'c" }) {
		EditDoc d(m_before);
		d.SetAttr(kColor1, u"ID", id);
		// Item[1] is addressed by position because its ID has just been changed.
		ASSERT_TRUE(d.Store().SetContext(kFront + u"/Streams/List/Item[1]/Frame"));
		const std::u16string path = CLYNScannerSettingsBase::GetNodePath(d.Store());
		// The path built from the renamed item must select the same node again. Going up from
		// Frame to its Item and reading the ID gives back the quoted text.
		ASSERT_TRUE(d.Store().SetContext(path)) << ToUtf8Lossy(path);
		std::u16string name;
		d.Store().SetContext(u"..");
		d.Store().GetAttribute(u"ID", name);
		EXPECT_EQ(name, id);
	}
}

} // namespace
} // namespace m71k::settings
