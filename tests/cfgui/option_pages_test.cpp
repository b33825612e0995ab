// The document panel, the HW IP and Driver settings pages and the
// property-page exports over a scripted scanner: what each shows, what it
// sends or writes, and what the user sees when that fails.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>

#include "cfgui/device_key.h"
#include "cfgui/property_pages.h"
#include "cfgui/scanner_module.h"
#include "common/platform/registry.h"
#include "common/xmlstore/xmlstore.h"
#include "tests/cfgui/fake_scanner.h"
#include "tests/support/testenv.h"

#include <QStandardPaths>

namespace m71k::cfgui::test {
namespace {

class OptionPagesTest : public ::testing::Test
{
protected:
	// The application must exist before the members or any page build widgets.
	OptionPagesTest() { App(); }

	template <typename W> W *Find(QObject &page, const char *name)
	{
		// A missing widget is reported with its name, but null is still returned and callers use
		// the result directly.
		auto *w = page.findChild<W *>(QString::fromLatin1(name));
		EXPECT_NE(w, nullptr) << name;
		return w;
	}
	// The keys are listed in the order SetOption accepted them, with duplicates kept.
	std::vector<std::u16string> WrittenKeys() const
	{
		std::vector<std::u16string> keys;
		for (const auto &[key, value] : fake->options)
			keys.push_back(key);
		return keys;
	}
	std::u16string Written(const std::u16string &key) const
	{
		for (const auto &[k, v] : fake->options)
			if (k == key)
				return v;
		return u"<none>";
	}

	// The pages hold this same scanner, so a test can change its fields between constructing
	// pages.
	std::shared_ptr<FakeScanner> fake = std::make_shared<FakeScanner>();
	// RecordingPrompt installs itself as the user prompt for the fixture's lifetime and records
	// every box.
	RecordingPrompt prompt;
};

// --- document panel ------------------------------------------------------------

TEST_F(OptionPagesTest, DocumentListShowsTheScannersChoice)
{
	// An IsEnabled enum holding only true fixes the choice and disables the list, while one
	// holding both values leaves it open. Paper None marks no value current, giving index 0 with
	// the list disabled.
	const struct {
		const char *what;
		const char16_t *paper;
		std::u16string extra;
		int index;
		bool enabled;
	} cases[] = {
		{ "normal", u"Normal", u"", 0, true },
		{ "fragile", u"Fragile", u"", 1, true },
		{ "speed fixed", u"Fragile",
		  u"<ScanSpeed><IsEnabled><Enum><Value>true</Value></Enum></IsEnabled></ScanSpeed>", 1, false },
		{ "speed open", u"Normal",
		  u"<ScanSpeed><IsEnabled><Enum><Value>true</Value><Value>false</Value></Enum></IsEnabled></ScanSpeed>",
		  0, true },
		{ "no current value", u"None", u"", 0, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// current is unset, so this supported document also serves as the current settings the
		// list shows.
		fake->supported = SupportedDocument(1, 0, 0, 15, 0, 15, c.paper, c.extra);
		// Each case uses a fresh module, so the list is filled from this case's document.
		ZPScannerQTModule module;
		module.setModule_Instance(new ScannerObject(fake, &module));
		auto *list = Find<QComboBox>(module, "m_cbxScnrDocSpeed");
		EXPECT_EQ(list->currentIndex(), c.index);
		EXPECT_EQ(list->isEnabled(), c.enabled);
		EXPECT_EQ(Find<QLabel>(module, "m_lblScnrDocSpeed")->isEnabled(), c.enabled);
		EXPECT_EQ(list->toolTip().startsWith(QStringLiteral("This option cannot be changed")), !c.enabled);
		EXPECT_TRUE(fake->CallsOf(kCcSetCurrent).empty()); // showing is not choosing
	}
}

TEST_F(OptionPagesTest, ChoosingDelicateSendsFragileAsCurrent)
{
	ZPScannerQTModule module;
	module.setModule_Instance(new ScannerObject(fake, &module));
	int changed = 0;
	QObject::connect(&module, &ZPScannerQTModule::moduleSettingsHaveChanged, [&](QObject *) { ++changed; });
	// Changing the index counts as a user choice: it must send one set-current request and emit
	// moduleSettingsHaveChanged once.
	Find<QComboBox>(module, "m_cbxScnrDocSpeed")->setCurrentIndex(1);
	const auto sent = fake->CallsOf(kCcSetCurrent);
	ASSERT_EQ(sent.size(), 1u);
	MSXML6StoreSTL doc;
	// The sent document is parsed back and each PaperHandling value is found by its text, so the
	// check doesn't depend on element order.
	ASSERT_TRUE(doc.ParseXML(*sent[0].xmlIn) && doc.SeekRootNode());
	std::u16string normal, fragile;
	ASSERT_TRUE(doc.SetContext(u"/.//PaperHandling/Enum/Value[.=\"Normal\"]") &&
		    doc.GetAttribute(u"IsCurrent", normal));
	ASSERT_TRUE(doc.SetContext(u"/.//PaperHandling/Enum/Value[.=\"Fragile\"]") &&
		    doc.GetAttribute(u"IsCurrent", fragile));
	EXPECT_EQ(normal, u"false");
	EXPECT_EQ(fragile, u"true");
	EXPECT_EQ(changed, 1);
	EXPECT_TRUE(prompt.shown.empty());
}

TEST_F(OptionPagesTest, AFailedDocumentChangeIsShownAndTheListGoesBack)
{
	const struct {
		HRESULT result;
		const char *text;
	} cases[] = {
		{ kHalDriverFailure, "The document handling could not be changed." },
		{ kHalScannerBusy, "The scanner is in use by another application." },
	};
	for (const auto &c : cases) {
		prompt.shown.clear();
		// The failure stays in results for the set-current code, so the selection change fails in
		// each case.
		fake->results[kCcSetCurrent] = c.result;
		ZPScannerQTModule module;
		module.setModule_Instance(new ScannerObject(fake, &module));
		auto *list = Find<QComboBox>(module, "m_cbxScnrDocSpeed");
		list->setCurrentIndex(1);
		// Exactly one error box appears per failure, and its text depends on the HRESULT.
		ASSERT_EQ(prompt.shown.size(), 1u);
		EXPECT_EQ(prompt.shown[0].title, QStringLiteral("Error Occurred"));
		EXPECT_EQ(prompt.shown[0].text, QString::fromLatin1(c.text));
		EXPECT_EQ(list->currentIndex(), 0); // what the scanner uses
	}
}

// --- HW IP ---------------------------------------------------------------------

std::unique_ptr<ZPScannerQTModule> HwipPage(std::shared_ptr<FakeScanner> scanner,
					    void (*callback)(void *, int32_t) = nullptr)
{
	// Builds page index 2 with the given change callback, which may be null, then attaches the
	// scanner.
	auto page = std::make_unique<ZPScannerQTModule>(2, nullptr, nullptr, callback);
	page->SetScanner(std::move(scanner));
	return page;
}

TEST_F(OptionPagesTest, HardwareIPBoxesDefaultOnAndWriteAllSixOnApply)
{
	// Only HWIP_Moire is stored, so every other box shows its default of checked.
	WriteOptions("[TWAIN]\nHWIP_Moire=0\n");
	// It is static so the captureless lambda can convert to the plain function pointer the page
	// takes.
	static int changes = 0;
	auto page = HwipPage(fake, [](void *, int32_t v) { changes += v; });
	page->show();
	// The bit depth reduction box is hidden once a scanner is attached, yet it is still written on
	// Apply.
	EXPECT_FALSE(Find<QWidget>(*page, "m_chkDriverHWIP_BDR")->isVisibleTo(page.get()));
	for (const char *name : { "m_chkDriverHWIP_Rotate", "m_chkDriverHWIP_BPD", "m_chkDriverHWIP_Filter",
				  "m_chkDriverHWIP_CropDeskew" })
		EXPECT_TRUE(Find<QCheckBox>(*page, name)->isChecked()) << name;
	EXPECT_FALSE(Find<QCheckBox>(*page, "m_chkDriverHWIP_Moire")->isChecked());

	EXPECT_TRUE(page->ApplyChanges()); // unchanged: nothing written
	EXPECT_TRUE(fake->options.empty());

	Find<QCheckBox>(*page, "m_chkDriverHWIP_Rotate")->setChecked(false);
	// After one uncheck, the values passed to the host callback add up to 1.
	EXPECT_EQ(changes, 1);
	EXPECT_TRUE(page->ApplyChanges());
	// Once anything has changed, all six keys are written in this order, with hidden BDR at its
	// default 1 and Moire at its stored 0.
	EXPECT_EQ(WrittenKeys(), (std::vector<std::u16string> { u"HWIP_CropDeskew", u"HWIP_Moire", u"HWIP_Rotate",
								u"HWIP_BPD", u"HWIP_BDR", u"HWIP_Filter" }));
	EXPECT_EQ(Written(u"HWIP_Rotate"), u"0");
	EXPECT_EQ(Written(u"HWIP_Moire"), u"0");
	EXPECT_EQ(Written(u"HWIP_BDR"), u"1");
}

TEST_F(OptionPagesTest, OptionsAreForAdministrators)
{
	const struct {
		PanelLevel level;
		bool enabled;
		const char *tip;
	} cases[] = {
		{ PanelLevel::Administrator, true, "Select to enable this option in hardware image processing" },
		{ PanelLevel::AdminMember, false,
		  "This option can only be changed when the scanner properties windows are opened from the Windows "
		  "Control "
		  "Panel" },
		{ PanelLevel::User, false, "You need administrative privileges to change this setting." },
	};
	// Only Administrator leaves the option boxes enabled, and the two other levels are disabled
	// with different tooltips.
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.level));
		// The policy is installed for this iteration only, and its destructor clears it before the
		// next case.
		FixedPolicy policy(c.level);
		auto hwip = HwipPage(fake);
		auto *rotate = Find<QCheckBox>(*hwip, "m_chkDriverHWIP_Rotate");
		EXPECT_EQ(rotate->isEnabled(), c.enabled);
		EXPECT_EQ(rotate->toolTip(), QString::fromLatin1(c.tip));
		ZPScannerQTModule drivers(1, nullptr, nullptr, nullptr);
		drivers.SetScanner(fake);
		// The driver page is loaded explicitly after its scanner is set, the same order Open()
		// uses.
		drivers.LoadDriversPage();
		EXPECT_EQ(Find<QWidget>(drivers, "m_chkDriversLock")->isEnabled(), c.enabled);
		EXPECT_EQ(Find<QWidget>(drivers, "m_cbxDriversProfile")->isEnabled(), c.enabled);
	}
}

TEST_F(OptionPagesTest, ARefusedOptionWriteIsShownAndThePageStaysChanged)
{
	// This counter is separate from the other test's static one.
	static int changes = 0;
	auto page = HwipPage(fake, [](void *, int32_t v) { changes += v; });
	Find<QCheckBox>(*page, "m_chkDriverHWIP_Filter")->setChecked(false);
	fake->optionResult = E_ACCESSDENIED;
	// A refused SetOption makes Apply fail, shows one error box, and keeps the page marked changed
	// so the user can try again.
	EXPECT_FALSE(page->ApplyChanges());
	ASSERT_EQ(prompt.shown.size(), 1u);
	EXPECT_EQ(prompt.shown[0].text, QStringLiteral("The settings could not be saved."));
	EXPECT_TRUE(page->IsChanged());
	EXPECT_EQ(changes, 2); // the host enables Apply again
}

// --- Driver settings ---------------------------------------------------------------

class DriverPageTest : public OptionPagesTest
{
protected:
	// Adds device-class entry 0000 naming kService, a friendly name and model M71k. The presets
	// folder is then taken under the first generic data location, which App pointed into the
	// test's tree.
	DriverPageTest()
	{
		RegistryKey key;
		EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, std::u16string(kDeviceClassKey) + u"\\0000", key),
			  ERROR_SUCCESS);
		key.SetString(u"HAL_CLSID", kService);
		key.SetString(u"FriendlyName", u"Kovan M71k #2");
		key.SetString(u"HAL_MODEL", u"M71k");
		presets = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).first().toStdString() +
			  "/Orvendale/TWAIN/M71k";
	}
	// Builds page index 1 and gives it kService as guid, so the registry entry above matches. Any
	// options written beforehand are read when the page loads.
	std::unique_ptr<ZPScannerQTModule> Open()
	{
		auto page = std::make_unique<ZPScannerQTModule>(1, nullptr, nullptr, nullptr);
		page->setGuid(QString::fromUtf16(kService));
		page->SetScanner(fake);
		page->LoadDriversPage();
		return page;
	}
	// A valid preset carries a DocumentSource, ImageSource and Stream chain, while an invalid one
	// has an empty DocumentSources that the list must skip.
	void Preset(const std::string &name, bool valid)
	{
		QDir().mkpath(QString::fromStdString(presets));
		m71k::test::WriteFile(presets + "/" + name,
				      valid ? "<Scanner><DocumentSources><List><Item "
					      "Name=\"DocumentSource\"><ImageSources><List><Item "
					      "Name=\"ImageSource\"><Streams><List><Item "
					      "Name=\"Stream\"/></List></Streams></Item></List>"
					      "</ImageSources></Item></List></DocumentSources></Scanner>"
					    : "<Scanner><DocumentSources/></Scanner>");
	}
	static constexpr char16_t kService[] = u"{9CE0D44E-E28A-4321-BF15-6A7B27E81F40}";
	std::string presets;
};

TEST_F(DriverPageTest, ListsTheValidPresetsAndSelectsTheStoredOne)
{
	// Three entries are expected with Office A4 as item 2, so neither LastUsed.xml nor the invalid
	// broken.xml adds an entry of its own.
	Preset("Office A4.xml", true);
	Preset("LastUsed.xml", true);
	Preset("broken.xml", false);
	const struct {
		const char *options;
		const char *selected;
	} cases[] = {
		{ "", "Last used settings" },
		{ "[TWAIN]\nDriversProfile=_\n", "Default settings" },
		{ "[TWAIN]\nDriversProfile=Office A4\n", "Office A4" },
	};
	for (const auto &c : cases) {
		WriteOptions(c.options);
		auto page = Open();
		auto *list = Find<QComboBox>(*page, "m_cbxDriversProfile");
		ASSERT_EQ(list->count(), 3);
		EXPECT_EQ(list->itemText(2), QStringLiteral("Office A4"));
		EXPECT_EQ(list->currentText(), QString::fromLatin1(c.selected));
	}
}

TEST_F(DriverPageTest, AModelNameThatIsNoPlainNameNamesNoFolder)
{
	RegistryKey key;
	ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, std::u16string(kDeviceClassKey) + u"\\0000", key),
		  ERROR_SUCCESS);
	// The model name feeds the preset folder path. A name with path parts must leave only the two
	// fixed entries and create no folder outside the data tree.
	key.SetString(u"HAL_MODEL", u"../../escape");
	auto page = Open();
	EXPECT_EQ(Find<QComboBox>(*page, "m_cbxDriversProfile")->count(), 2);
	const std::string data =
		QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).first().toStdString();
	EXPECT_FALSE(QDir(QString::fromStdString(data + "/Orvendale/escape")).exists());
	EXPECT_FALSE(QDir(QString::fromStdString(data + "/escape")).exists());
}

TEST_F(DriverPageTest, ApplyWritesEveryOptionAndThePreset)
{
	// The stored profile names Office A4, which has no preset file in this test.
	WriteOptions("[TWAIN]\nTWAIN_Topmost=1\nDriversProfile=Office A4\n");
	auto page = Open();
	// No media sensor and no CombineWith: no auto-transfer box, but its value is kept.
	EXPECT_TRUE(Find<QWidget>(*page, "m_chkDriversTWAINAutoXfer")->isHidden());
	EXPECT_TRUE(Find<QCheckBox>(*page, "m_chkDriversTWAINTopmost")->isChecked());
	// Index 0 is Default settings, which is stored as "_".
	Find<QComboBox>(*page, "m_cbxDriversProfile")->setCurrentIndex(0);
	ASSERT_TRUE(page->IsChanged());
	EXPECT_TRUE(page->ApplyChanges());
	// Apply writes every option in this fixed order, including the hidden auto-transfer box, and
	// writes DriversProfile last.
	EXPECT_EQ(WrittenKeys(), (std::vector<std::u16string> {
					 u"EMULATE_WIA_1_0", u"DEFAULT_WIA_UI", u"TWAIN_AutoXfer", u"TWAIN_AutoClose",
					 u"TWAIN_ForceUILess", u"TWAIN_ProfileOverrides", u"TWAIN_EndUserCompression",
					 u"TWAIN_RememberCompression", u"TWAIN_FailOpenNotPresent", u"TWAIN_Topmost",
					 u"DriversSettingsLock", u"TWAIN_Seq_Unsupport",
					 u"TWAIN_SuppressEnableDSFailure", u"DriversProfile" }));
	EXPECT_EQ(Written(u"TWAIN_Topmost"), u"1");
	EXPECT_EQ(Written(u"DriversProfile"), u"_");
	EXPECT_TRUE(prompt.shown.empty());
}

TEST_F(DriverPageTest, MediaSensorShowsAutoTransfer)
{
	// A Media sensor is supplied through extra, and it must show and enable the auto-transfer box.
	fake->supported =
		SupportedDocument(1, 0, 0, 15, 0, 15, u"Normal",
				  u"<Sensors><List><Item Name=\"Sensor\" ID=\"P\" Type=\"Media\"/></List></Sensors>");
	auto page = Open();
	EXPECT_FALSE(Find<QWidget>(*page, "m_chkDriversTWAINAutoXfer")->isHidden());
	EXPECT_TRUE(Find<QWidget>(*page, "m_chkDriversTWAINAutoXfer")->isEnabled());
}

TEST_F(DriverPageTest, EmulatingWia1AsksFirst)
{
	auto page = Open();
	auto *wia1 = Find<QCheckBox>(*page, "m_chkDriversWIA1");
	// A No answer unchecks the box again and leaves the page unchanged.
	prompt.answer = QMessageBox::No;
	wia1->setChecked(true);
	ASSERT_EQ(prompt.shown.size(), 1u);
	EXPECT_EQ(prompt.shown[0].text,
		  QStringLiteral("This will change WIA driver behaviour. Do you want to continue?"));
	EXPECT_FALSE(wia1->isChecked());
	EXPECT_FALSE(page->IsChanged());

	prompt.answer = QMessageBox::Yes;
	wia1->setChecked(true);
	EXPECT_TRUE(wia1->isChecked());
	EXPECT_TRUE(page->IsChanged());
	prompt.answer = QMessageBox::Ok;
	EXPECT_TRUE(page->ApplyChanges());
	EXPECT_EQ(Written(u"EMULATE_WIA_1_0"), u"1");
	// By now three boxes have appeared: the two confirmations and, after Apply, the power-cycle
	// notice.
	ASSERT_EQ(prompt.shown.size(), 3u);
	EXPECT_EQ(prompt.shown[2].text, QStringLiteral("Power cycle the scanner and click OK."));
}

// --- the property-page exports ----------------------------------------------------------

class PropertyPagesTest : public DriverPageTest
{
protected:
	PropertyPagesTest()
	{
		// The factory records each requested class and hands out the fake, or null for
		// "{unknown}". The destructor removes it so later tests don't reach this fixture's
		// scanner.
		SetScannerFactory([this](const std::u16string &objectClassId) -> std::shared_ptr<IScannerAccess> {
			created.push_back(objectClassId);
			return objectClassId == u"{unknown}" ? nullptr : fake;
		});
	}
	~PropertyPagesTest() override { SetScannerFactory({}); }
	std::vector<std::u16string> created;
	// sheet is the parent of the created pages and is destroyed after the destructor body has
	// cleared the factory.
	QWidget sheet;
};

TEST_F(PropertyPagesTest, PagesShareOneOpenedScannerAndTheLastClosesIt)
{
	auto *layout = new QVBoxLayout(&sheet);
	QWidget *pages[3];
	// Three pages are created on one service, and the factory is asked once and the scanner opened
	// once, so the pages share it.
	for (int i = 0; i < 3; ++i) {
		pages[i] = new QWidget(&sheet);
		layout->addWidget(pages[i]);
		ASSERT_EQ(CreateHWPropPage(i, pages[i], nullptr, u"{28E4B2E3-54E8-437B-BEB6-D5E6A9663FC7}", kService,
					   nullptr),
			  1);
	}
	// Index 3 names no page and returns 0.
	EXPECT_EQ(CreateHWPropPage(3, pages[0], nullptr, u"{x}", kService, nullptr), 0);
	EXPECT_EQ(created.size(), 1u);
	const auto opens = fake->CallsOf(kCcOpenScanner);
	ASSERT_EQ(opens.size(), 1u);
	// The open request wraps the class id in a HAL_CLSID element with a CRLF and a tab on each
	// side.
	EXPECT_EQ(opens[0].xmlIn, u"<HAL_CLSID>\r\n\t" + std::u16string(kService) + u"\r\n</HAL_CLSID>");
	// The sheet's title is built from the registry FriendlyName.
	EXPECT_EQ(sheet.windowTitle(), QStringLiteral("Kovan M71k #2 Properties"));

	EXPECT_EQ(ApplyChanges(2), 1); // nothing changed: nothing written
	EXPECT_TRUE(fake->options.empty());

	// Destroying pages 1 and 0 leaves the scanner open. Only the last page unlocks it and then
	// sends one control request, and destroying page 2 a second time returns 0.
	EXPECT_EQ(DestroyHWPropPage(1), 1);
	EXPECT_EQ(DestroyHWPropPage(0), 1);
	EXPECT_TRUE(fake->CallsOf(kCcCloseScanner).empty());
	fake->events.clear();
	EXPECT_EQ(DestroyHWPropPage(2), 1);
	EXPECT_EQ(fake->events, (std::vector<std::string> { "unlock", "control 15" }));
	EXPECT_EQ(DestroyHWPropPage(2), 0);
}

TEST_F(PropertyPagesTest, AScannerThatCannotBeOpenedGivesNoPage)
{
	fake->results[kCcOpenScanner] = E_FAIL;
	QWidget page(&sheet);
	// A failed open gives result 0 and adds no module under the page.
	EXPECT_EQ(CreateHWPropPage(0, &page, nullptr, u"{inproc}", kService, nullptr), 0);
	EXPECT_TRUE(page.findChildren<ZPScannerQTModule *>().isEmpty());
}

TEST_F(PropertyPagesTest, AnUnknownClassGivesPagesWithoutScanner)
{
	QWidget page(&sheet);
	// A null scanner from the factory still gives a page, which keeps its placeholder texts.
	ASSERT_EQ(CreateHWPropPage(0, &page, nullptr, u"{unknown}", kService, nullptr), 1);
	auto *module = page.findChild<ZPScannerQTModule *>();
	ASSERT_NE(module, nullptr);
	EXPECT_EQ(module->Scanner(), nullptr);
	EXPECT_EQ(module->findChild<QLabel *>(QStringLiteral("m_lblScnrCfgSerNumVal"))->text(),
		  QStringLiteral("XXXXXXXXXXXXXXXXXXXXXXX"));
	EXPECT_EQ(DestroyHWPropPage(0), 1);
}

TEST(DeviceKeyTest, MatchesTheClassIdentifierExactly)
{
	RegistryKey key;
	// This uses entry 0003, separate from the 0000 entry the driver fixtures create.
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, std::u16string(kDeviceClassKey) + u"\\0003", key),
		  ERROR_SUCCESS);
	key.SetString(u"HAL_CLSID", u"{9ce0d44e-e28a-4321-bf15-6a7b27e81f40}");
	key.SetString(u"FriendlyName", u"Kovan M71k");
	// FindDeviceKey compares class ids case-sensitively, so the lower-case id is found only when
	// it is asked for in lower case.
	EXPECT_EQ(FindDeviceKey(u"{9ce0d44e-e28a-4321-bf15-6a7b27e81f40}").friendlyName, u"Kovan M71k");
	EXPECT_TRUE(FindDeviceKey(u"{9CE0D44E-E28A-4321-BF15-6A7B27E81F40}").path.empty());
}

} // namespace
} // namespace m71k::cfgui::test
