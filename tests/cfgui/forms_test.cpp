// The panel's forms and plug-in surface as a host sees them: object
// names, texts, visibility, tab order, page names and languages.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSpinBox>
#include <gtest/gtest.h>
#include <memory>

#include "cfgui/cmb_box.h"
#include "cfgui/languages.h"
#include "cfgui/property_pages.h"
#include "cfgui/scanner_module.h"
#include "cfgui/zp_panel.h"
#include "tests/cfgui/fake_scanner.h"

// This is the plug-in's Qt instance function, linked into the test binary and called directly to
// get the module object.
extern "C" QObject *qt_plugin_instance();

namespace m71k::cfgui::test {
namespace {

// Asks GetHWPPName for a page name and frees the BSTR it returns. A null name reads as
// "<nothing>", so missing pages compare as text, and the raw result is copied out only when the
// caller asks for it.
QString Name(int32_t index, int32_t *result = nullptr)
{
	BSTR name = nullptr;
	const int32_t r = GetHWPPName(index, &name);
	if (result)
		*result = r;
	const QString text = name ? QString::fromUtf16(name) : QStringLiteral("<nothing>");
	SysFreeString(name);
	return text;
}

TEST(PageNamesTest, NamesTheThreePagesAndNothingElse)
{
	App();
	const struct {
		int32_t index;
		const char *name;
		int32_t result;
	} cases[] = {
		{ 0, "Device settings", 1 }, { 1, "Driver settings", 1 }, { 2, "HW IP", 1 },
		{ 3, "<nothing>", 0 },	     { -1, "<nothing>", 0 },
	};
	EXPECT_EQ(GetHWPPCount(), 3);
	for (const auto &c : cases) {
		// It is seeded with -1 so that a call which never writes the result fails the check.
		int32_t result = -1;
		EXPECT_EQ(Name(c.index, &result), QString::fromLatin1(c.name)) << c.index;
		EXPECT_EQ(result, c.result) << c.index;
	}
}

// This holds only in a process where no test has called App() yet, because the application App()
// makes is never destroyed.
TEST(PageNamesTest, AnswersInEnglishWithoutAnApplication)
{
	// Asked before any page exists, the plug-in makes no application.
	ASSERT_EQ(QCoreApplication::instance(), nullptr);
	EXPECT_EQ(Name(2), QStringLiteral("HW IP"));
	EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// Each case gives a system locale, the shipped-language letters and the expected code. The same
// locale can change with the letters: it_IT gives en with REFGS but it with BREFIGSKCWT, and the C
// locale gives en.
TEST(LanguagesTest, KeepsOnlyTheShippedLanguages)
{
	const struct {
		const char *locale, *letters, *language;
	} cases[] = {
		{ "ru_RU", "REFGS", "ru" },	  { "it_IT", "REFGS", "en" },  { "de_AT", "REFGS", "de" },
		{ "pt_BR", "REFGS", "en" },	  { "ja_JP", "REFGS", "en" },  { "it_IT", "BREFIGSKCWT", "it" },
		{ "zh_TW", "BREFIGSKCWT", "tw" }, { "zh_HK", "REFGSW", "tw" }, { "zh_CN", "REFGSC", "cn" },
		{ "zh_SG", "REFGSW", "cn" },	  { "zh_CN", "REFGS", "en" },  { "C", "REFGS", "en" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(ChooseLanguage(QString::fromLatin1(c.locale), QString::fromLatin1(c.letters)),
			  QString::fromLatin1(c.language))
			<< c.locale << " " << c.letters;
}

TEST(LanguagesTest, ItalianFallsBackToEnglish)
{
	// QLocale::setDefault is process-wide, so later tests in the same process also see this locale
	// unless they set their own.
	QLocale::setDefault(QLocale(QStringLiteral("it_IT")));
	App();
	EXPECT_EQ(Name(0), QStringLiteral("Device settings"));
	// LoadTranslations returns the language it settled on, and Italian resolves to en here.
	EXPECT_EQ(LoadTranslations(), QStringLiteral("en"));
	// Page index 0 with null remaining arguments builds the device page with no scanner attached.
	ZPScannerQTModule page(0, nullptr, nullptr, nullptr);
	EXPECT_EQ(page.findChild<QLabel *>(QStringLiteral("m_lblScnrCfgSerNumHdr"))->text(),
		  QStringLiteral("Serial number:"));
}

TEST(LanguagesTest, RussianLoadsTheRussianTranslations)
{
	QLocale::setDefault(QLocale(QStringLiteral("ru_RU")));
	App();
	EXPECT_EQ(Name(0), QStringLiteral("Параметры устройства"));
	EXPECT_EQ(Name(1), QStringLiteral("Параметры драйвера"));
	ZPScannerQTModule page(0, nullptr, nullptr, nullptr);
	EXPECT_EQ(page.findChild<QLabel *>(QStringLiteral("m_lblScnrCfgSerNumHdr"))->text(),
		  QStringLiteral("Серийный номер:"));
	ZPScannerQTModule drivers(1, nullptr, nullptr, nullptr);
	EXPECT_EQ(drivers.findChild<QAbstractButton *>(QStringLiteral("m_chkDriversLock"))->text(),
		  QStringLiteral("Заблокировать параметры"));
}

// A row for CheckWidgets holds the object name to find, the expected text and whether the widget
// is visible within the root.
struct Expect {
	const char *name;
	const char *text; // nullptr: not checked
	bool visible;
};

// Every found widget must also have its context menu turned off. Text is read only from labels and
// buttons, and other kinds of widget compare as empty, so give them nullptr.
void CheckWidgets(QWidget &root, std::initializer_list<Expect> expected)
{
	root.show();
	for (const Expect &e : expected) {
		SCOPED_TRACE(e.name);
		auto *w = root.findChild<QWidget *>(QString::fromLatin1(e.name));
		// An ASSERT returns from CheckWidgets, so one missing name stops the rows that follow it
		// from being checked.
		ASSERT_NE(w, nullptr);
		EXPECT_EQ(w->isVisibleTo(&root), e.visible);
		EXPECT_EQ(w->contextMenuPolicy(), Qt::NoContextMenu);
		if (!e.text)
			continue;
		QString text;
		if (auto *label = qobject_cast<QLabel *>(w))
			text = label->text();
		else if (auto *button = qobject_cast<QAbstractButton *>(w))
			text = button->text();
		EXPECT_EQ(text, QString::fromUtf8(e.text));
	}
}

TEST(FormsTest, DeviceSettingsPageCarriesTheRowsOfThisModel)
{
	App();
	ZPScannerQTModule page(0, nullptr, nullptr, nullptr);
	// The X placeholders are what the page shows before a scanner fills it in. The icon-only reset
	// buttons have empty text, and the first-scan, scan-history reset and firmware rows are
	// expected hidden.
	CheckWidgets(page, {
				   { "m_lblScnrCfgFwVersionHdr", "Firmware version:", true },
				   { "m_lblScnrCfgSerNumVal", "XXXXXXXXXXXXXXXXXXXXXXX", true },
				   { "m_lblScnrCfgDrvVersionHdr", "LLD version:", true },
				   { "m_lblScnrCfgDrvVersionVal", "X, XXXX, X, XX", true },
				   { "m_lblScnrCfgTwainVersionHdr", "Driver version:", true },
				   { "m_lblScnrCfgTwainVersionVal", "X, X, X, XXXX", true },
				   { "m_lblScnrCfgAboutDofsHdr", "First scan on:", false },
				   { "m_lblScnrCfgAboutDofsVal", "XXXX XX XX", false },
				   { "m_lblPowerSettings", "Power settings", true },
				   { "m_seprPowerSettings", nullptr, true },
				   { "m_lblScnrCfgPwrSave", "&Sleep mode:", true },
				   { "m_lblScnrCfgPwrOff", "&Power off:", true },
				   { "m_lblScnrCfgERP", "&USB off:", true },
				   { "m_btnScnrCfgTimeoutSet", "", true },
				   { "m_btnScnrCfgERPTimeoutReset", "", true },
				   { "m_lblScnrCfgRollerCtHdr", "Feed roller count:", true },
				   { "m_lblScnrCfgRollerHistory_2", "Separation roller count:", true },
				   { "m_lblScnrCfgCleanedCtHdr", "Count since last cleaned:", true },
				   { "m_lblScnrCfgAdfCtHdr", "Total number of pages scanned:", true },
				   { "m_lblScnrCfgScanHistorySimplexHdr", "From ADF (simplex):", true },
				   { "m_lblScnrCfgScanHistoryDuplexHdr", "From ADF (duplex):", true },
				   { "m_lblScnrCfgMultifeedCtHdr", "Multifeed:", true },
				   { "m_lblScnrCfgJamCtHdr", "Jam:", true },
				   { "m_btnScnrCfgRollerCtReset", "", true },
				   { "m_btnScnrCfgPadCtReset", "", true },
				   { "m_btnScnrCfgCleanedCtReset", "", true },
				   { "m_btnScnrCfgScanHistorySimplexReset", nullptr, false },
				   { "m_btnScnrCfgScanHistoryDuplexReset", nullptr, false },
				   { "m_btnScnrCfgMultifeedCtReset", nullptr, false },
				   { "m_btnScnrCfgJamCtReset", nullptr, false },
				   { "m_chkScnrCfgWarning", "&Show maintenance reminders", true },
				   { "m_chkFW", "Check for &firmware update", false },
				   { "m_btnUpdateFirmware", "Update", false },
			   });
	// With no scanner, the sleep spin box keeps its built-in range of 1 to 60 and its value of 15.
	auto *sleep = page.findChild<QSpinBox *>(QStringLiteral("m_spnScnrCfgPwrSave"));
	EXPECT_EQ(sleep->suffix(), QStringLiteral(" minute(s)"));
	EXPECT_EQ(sleep->minimum(), 1);
	EXPECT_EQ(sleep->maximum(), 60);
	EXPECT_EQ(sleep->value(), 15);
	EXPECT_TRUE(sleep->isAccelerated());
	// The Power off label's buddy is its spin box, so the &P mnemonic moves focus there.
	EXPECT_EQ(page.findChild<QLabel *>(QStringLiteral("m_lblScnrCfgPwrOff"))->buddy(),
		  page.findChild<QSpinBox *>(QStringLiteral("m_spnScnrCfgPwrOff")));
	EXPECT_FALSE(page.findChild<QAbstractButton *>(QStringLiteral("m_btnScnrCfgRollerCtReset"))->icon().isNull());
}

// The widgets of names, in the order Tab visits them.
std::vector<std::string> TabOrder(QWidget &root, const std::vector<std::string> &names)
{
	root.show();
	std::vector<std::string> order;
	// Walks nextInFocusChain from the first named widget, keeping each listed name once in the
	// order it is met. names must not be empty. The walk ends at a null widget, after 500 steps,
	// or once every name is found. Because the chain is circular, an unreachable name just makes
	// the result shorter.
	QWidget *w = root.findChild<QWidget *>(QString::fromStdString(names.front()));
	for (int steps = 0; w && steps < 500 && order.size() < names.size(); ++steps, w = w->nextInFocusChain())
		if (std::find(names.begin(), names.end(), w->objectName().toStdString()) != names.end() &&
		    std::find(order.begin(), order.end(), w->objectName().toStdString()) == order.end())
			order.push_back(w->objectName().toStdString());
	return order;
}

TEST(FormsTest, TabOrderFollowsTheRows)
{
	App();
	ZPScannerQTModule device(0, nullptr, nullptr, nullptr);
	// Hidden widgets such as m_chkFW appear here because the focus chain includes them, so the
	// check is against the chain and not against what Tab reaches on screen.
	const std::vector<std::string> deviceOrder = {
		"m_spnScnrCfgPwrSave",
		"m_btnScnrCfgTimeoutSet",
		"m_btnScnrCfgTimeoutReset",
		"m_spnScnrCfgPwrOff",
		"m_btnScnrCfgOffTimeoutSet",
		"m_btnScnrCfgOffTimeoutReset",
		"m_spnScnrCfgERP",
		"m_btnScnrCfgERPTimeoutSet",
		"m_btnScnrCfgERPTimeoutReset",
		"m_btnScnrCfgRollerCtReset",
		"m_btnScnrCfgPadCtReset",
		"m_btnScnrCfgCleanedCtReset",
		"m_btnScnrCfgScanHistorySimplexReset",
		"m_btnScnrCfgScanHistoryDuplexReset",
		"m_btnScnrCfgMultifeedCtReset",
		"m_btnScnrCfgJamCtReset",
		"m_chkScnrCfgWarning",
		"m_chkFW",
		"m_btnUpdateFirmware",
	};
	EXPECT_EQ(TabOrder(device, deviceOrder), deviceOrder);
	ZPScannerQTModule drivers(1, nullptr, nullptr, nullptr);
	const std::vector<std::string> driversOrder = {
		"m_chkDriversLock",
		"m_cbxDriversProfile",
		"m_chkDriversTWAINAutoXfer",
		"m_chkDriversTWAINAutoClose",
		"m_chkDriversTWAINForceUILess",
		"m_chkDriversTWAINProfileOverrides",
		"m_chkDriversTWAINFailOpenNotPresent",
		"m_chkDriversTWAINEndUserCompression",
		"m_chkDriversTWAINRememberCompression",
		"m_chkDriversTWAINUnsupportedErr",
		"m_chkDriversTWAINTopmost",
		"m_chkDriversTWAINSuppressEnableDSFailure",
		"m_chkDriversDefaultWIAUI",
		"m_chkDriversWIA1",
	};
	EXPECT_EQ(TabOrder(drivers, driversOrder), driversOrder);
}

TEST(FormsTest, HardwareIPAndDriverPagesCarryTheirOptions)
{
	App();
	ZPScannerQTModule hwip(2, nullptr, nullptr, nullptr);
	// Each HW IP box is expected visible, including the bit depth reduction box, since this page
	// is built without a scanner or stored options.
	CheckWidgets(hwip, {
				   { "m_chkDriverHWIP_Rotate", "Rotate image", true },
				   { "m_chkDriverHWIP_BPD", "Skip blank originals", true },
				   { "m_chkDriverHWIP_Filter", "Filter", true },
				   { "m_chkDriverHWIP_BDR", "Bit depth reduction", true },
				   { "m_chkDriverHWIP_Moire", "Reduce moiré", true },
				   { "m_chkDriverHWIP_CropDeskew", "Crop to original && Straighten image", true },
			   });
	EXPECT_EQ(hwip.findChild<QWidget *>(QStringLiteral("m_chkDriverHWIP_Moire"))->toolTip(),
		  QStringLiteral("Select to enable this option in hardware image processing"));
	ZPScannerQTModule drivers(1, nullptr, nullptr, nullptr);
	CheckWidgets(drivers,
		     {
			     { "m_lblGeneralSettings", "General", true },
			     { "m_chkDriversLock", "Lock settings", true },
			     { "m_lblDriversProfile", "Default preset:", true },
			     { "m_lblTWAINSettings", "TWAIN driver", true },
			     { "m_chkDriversTWAINFailOpenNotPresent", "Fail open if scanner not present", false },
			     { "m_chkDriversTWAINUnsupportedErr", "Suppress TWCC_CAPSEQERROR", true },
			     { "m_lblWIASettings", "WIA driver", true },
			     { "m_chkDriversWIA1", "Emulate WIA 1.0", true },
		     });
	// The preset list must be the project's CCmbBox, open its popup below itself and be at least
	// 200 pixels wide.
	auto *presets = drivers.findChild<CCmbBox *>(QStringLiteral("m_cbxDriversProfile"));
	ASSERT_NE(presets, nullptr);
	EXPECT_TRUE(presets->popupBelow());
	EXPECT_GE(presets->minimumWidth(), 200);
	// The tooltip is compared exactly, including its trailing space.
	EXPECT_EQ(drivers.findChild<QWidget *>(QStringLiteral("m_chkDriversTWAINTopmost"))->toolTip(),
		  QStringLiteral("Always show the TWAIN interface in front of all other open windows. "));
}

TEST(FormsTest, ModuleFormOffersTheTwoPanels)
{
	App();
	QObject *instance = qt_plugin_instance();
	ASSERT_EQ(qt_plugin_instance(), instance); // one module while it lives
	// The one plug-in object must cast to all three interfaces before any of them is used.
	auto *cfg = qobject_cast<IKelModuleCfgPanel *>(instance);
	auto *doc = qobject_cast<IKelModuleDocPanel *>(instance);
	auto *base = qobject_cast<IKelModuleBase *>(instance);
	ASSERT_TRUE(cfg && doc && base);
	// Each panel interface offers only index 0, and index 1 gives null.
	EXPECT_NE(cfg->getCfgPanelUI(0), nullptr);
	EXPECT_EQ(cfg->getCfgPanelUI(1), nullptr);
	EXPECT_NE(doc->getDocPanelUI(0), nullptr);
	EXPECT_EQ(doc->getDocPanelUI(1), nullptr);
	// The tab name keeps its mnemonic ampersand, while the model name has none.
	EXPECT_EQ(cfg->getCfgPanelTabName(0), QStringLiteral("&M71k"));
	EXPECT_EQ(base->getModelName(), QStringLiteral("M71k"));
	EXPECT_TRUE(qobject_cast<ZPPanel *>(cfg->getCfgPanelUI(0)));
	CheckWidgets(*doc->getDocPanelUI(0), {
						     { "m_lblScnrDocSpeed", "&Document handling:", true },
					     });
	// It is searched from the module object, so the document panel's widgets must be descendants
	// of it.
	auto *list = instance->findChild<QComboBox *>(QStringLiteral("m_cbxScnrDocSpeed"));
	ASSERT_EQ(list->count(), 2);
	EXPECT_EQ(list->itemData(1).toString(), QStringLiteral("Delicate"));
	auto *link = instance->findChild<QLabel *>(QStringLiteral("m_lnkScnrDocHelp"));
	EXPECT_TRUE(link->text().contains(QStringLiteral("href=\"panel_doc_scnr_help\"")));
	EXPECT_EQ(link->focusPolicy(), Qt::WheelFocus);

	// Activating the help link must emit invokeGlobalHelpTopic exactly once, with the help file
	// first and the docset second.
	QSignalSpy help(instance, SIGNAL(invokeGlobalHelpTopic(QString, QString)));
	emit link->linkActivated(QStringLiteral("panel_doc_scnr_help"));
	ASSERT_EQ(help.count(), 1);
	EXPECT_EQ(help.at(0).at(0).toString(), QStringLiteral("Scanner_Help_CSH.htm"));
	EXPECT_EQ(help.at(0).at(1).toString(), QStringLiteral("docset_scanner_panel"));

	const struct {
		int index;
		bool loads;
	} images[] = { { 0, true }, { 1, true }, { 3, true }, { 4, true }, { 5, false }, { 99, false } };
	for (const auto &i : images) {
		std::unique_ptr<QPixmap> picture(base->getImage(i.index));
		EXPECT_EQ(!picture->isNull(), i.loads) << i.index;
	}
	// Deleting the instance lets the next call build a fresh one, and that one is deleted as well
	// so no module outlives the test.
	delete instance;
	EXPECT_NE(qt_plugin_instance(), nullptr); // a new one after the old is gone
	delete qt_plugin_instance();
}

TEST(FormsTest, PanelContainerReportsShowHideAndResize)
{
	App();
	ZPPanel panel;
	// Spies are attached before show, so the signals from the first show are counted.
	QSignalSpy shown(&panel, &ZPPanel::shown), hidden(&panel, &ZPPanel::hidden),
		view(&panel, &ZPPanel::viewChanged), resized(&panel, &ZPPanel::resized);
	panel.show();
	panel.resize(300, 200);
	panel.hide();
	EXPECT_EQ(shown.count(), 1);
	EXPECT_EQ(hidden.count(), 1);
	// viewChanged reports true on show and false on hide.
	ASSERT_EQ(view.count(), 2);
	EXPECT_TRUE(view.at(0).at(0).toBool());
	EXPECT_FALSE(view.at(1).at(0).toBool());
	// resized may fire more than once, since Qt also delivers a resize event when the widget is
	// first shown.
	EXPECT_GE(resized.count(), 1);
}

} // namespace
} // namespace m71k::cfgui::test
