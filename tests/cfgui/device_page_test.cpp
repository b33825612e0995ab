// The Device settings page over a scripted scanner: what a refresh shows,
// who may press what, the power rows and what their buttons send, counter
// resets and their failures, the maintenance reminder, applying.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <gtest/gtest.h>
#include <memory>

#include "cfgui/device_key.h"
#include "cfgui/scanner_module.h"
#include "common/platform/registry.h"
#include "common/xmlstore/xmlstore.h"
#include "tests/cfgui/fake_scanner.h"

namespace m71k::cfgui::test {
namespace {

// Fixture for the Device page tests. The fake and the page's IScannerAccess are one shared object,
// so a test that wants a clean scanner must replace both pointers together. Tests read the message
// boxes the page shows from prompt.shown.
class DevicePageTest : public ::testing::Test
{
protected:
	// App() runs in the constructor, so it comes before any page is built in a test body.
	DevicePageTest() { App(); }

	// A Device settings page refreshed from the scanner.
	std::unique_ptr<ZPScannerQTModule> Open(void (*callback)(void *, int32_t) = nullptr)
	{
		// The fixture is passed as the page's third argument, with the optional change callback.
		// SetScanner reads the fake as it is at that moment, so a test sets info, supported,
		// access or results on the fake before calling Open.
		auto page = std::make_unique<ZPScannerQTModule>(0, nullptr, this, callback);
		page->SetScanner(scanner);
		return page;
	}
	template <typename W> W *Find(QWidget &page, const char *name)
	{
		// A missing widget fails the test, and the failure message carries the widget's object
		// name.
		auto *w = page.findChild<W *>(QString::fromLatin1(name));
		EXPECT_NE(w, nullptr) << name;
		return w;
	}
	QString LabelText(QWidget &page, const char *name) { return Find<QLabel>(page, name)->text(); }
	// SleepTimeout and OffTimeout of the last settings document sent.
	std::pair<int, int> SentTimes()
	{
		// Gives {-1, -1} when no settings document was sent, or when the last call carried no XML.
		// Either half is also -1 when its path is absent from the sent document.
		const auto sent = fake->CallsOf(kCcSetCurrent);
		if (sent.empty() || !sent.back().xmlIn)
			return { -1, -1 };
		MSXML6StoreSTL doc;
		EXPECT_TRUE(doc.ParseXML(*sent.back().xmlIn) && doc.SeekRootNode());
		return { doc.GetInt(u"//SleepTimeout/Range/Value", -1), doc.GetInt(u"//OffTimeout/Range/Value", -1) };
	}

	// One FakeScanner seen two ways: the scripting and call-recording view here, and the interface
	// view handed to the page on the next line.
	std::shared_ptr<FakeScanner> fake = std::make_shared<FakeScanner>();
	std::shared_ptr<IScannerAccess> scanner = fake;
	RecordingPrompt prompt;
};

// 3000000000 is above 2^31 and 18446744073709551615 is 2^64-1, so both labels prove the counts are
// printed as unsigned 64-bit. The jam count of 4 is not an argument here; it comes from
// InfoDocument itself.
TEST_F(DevicePageTest, RefreshShowsDetailsAndCountersAsUnsigned64Bit)
{
	fake->info = InfoDocument(3000000000ULL, 18446744073709551615ULL, 7);
	auto page = Open();
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgSerNumVal"), QStringLiteral("EMU0001"));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgFwVersionVal"), QStringLiteral("2.10"));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgDrvVersionVal"), QStringLiteral("1, 0, 0, 1"));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgTwainVersionVal"), QStringLiteral("1, 0, 0, 7"));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgRollerCtVal"), QStringLiteral("3000000000"));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgPadCtVal"), QStringLiteral("18446744073709551615"));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgCleanedCtVal"), QStringLiteral("7"));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgJamCtVal"), QStringLiteral("4"));
	// A count past 2^31 is due for replacement, not "negative".
	EXPECT_TRUE(page->MaintenanceTimer().isActive());
}

// Only Administrator enables the two roller resets and the warning box, each with its own tip.
// AdminMember is expected to get exactly what User gets.
TEST_F(DevicePageTest, MirrorsWhatTheServiceAllows)
{
	const struct {
		PanelLevel level;
		bool adminControls;
		const char *resetTip, *warningTip;
	} cases[] = {
		{ PanelLevel::Administrator, true,
		  "Reset the scan count back to 0 after the rollers have been replaced",
		  "Display a notification when it is time to clean or replace the rollers" },
		{ PanelLevel::AdminMember, false, "You need administrative privileges to reset this counter",
		  "You need administrative privileges to change this setting." },
		{ PanelLevel::User, false, "You need administrative privileges to reset this counter",
		  "You need administrative privileges to change this setting." },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.level));
		// The access level is the only thing that changes between cases. Each case opens a new
		// page, so no widget state carries over.
		fake->access = { c.level, 0 };
		auto page = Open();
		for (const char *name : { "m_btnScnrCfgRollerCtReset", "m_btnScnrCfgPadCtReset" }) {
			EXPECT_EQ(Find<QWidget>(*page, name)->isEnabled(), c.adminControls) << name;
			EXPECT_EQ(Find<QWidget>(*page, name)->toolTip(), QString::fromLatin1(c.resetTip)) << name;
		}
		EXPECT_EQ(Find<QWidget>(*page, "m_chkScnrCfgWarning")->isEnabled(), c.adminControls);
		EXPECT_EQ(Find<QWidget>(*page, "m_chkScnrCfgWarning")->toolTip(), QString::fromLatin1(c.warningTip));
		// Everyone may say the rollers were cleaned.
		EXPECT_TRUE(Find<QWidget>(*page, "m_btnScnrCfgCleanedCtReset")->isEnabled());
		EXPECT_EQ(Find<QWidget>(*page, "m_btnScnrCfgCleanedCtReset")->toolTip(),
			  QStringLiteral("Reset the scan count back to 0 after the rollers have been cleaned"));
	}
}

// offMin is the power-off minimum the scanner reports. With 0 the spin box minimum becomes 14,
// shown as "Never". A minimum of 5 is raised to 15, while 30 is kept. DisablePowerOff in the
// machine hive pins the row at 0 and disables it. A missing PowerOffTimeout hides the row and its
// button, and a missing PowerSaveTimeout disables the sleep spin box.
TEST_F(DevicePageTest, PowerRowsFollowTheRangesAndTheMachinesRule)
{
	const struct {
		const char *what;
		int offMin;
		std::optional<int> sleep, off;
		bool disablePowerOff;
		int spinMin;	  // power-off spin box
		const char *text; // power-off spin box text
		bool offEnabled, offVisible, sleepEnabled;
	} cases[] = {
		{ "minimum 0 is Never below 15", 0, 15, 0, false, 14, "Never", true, true, true },
		{ "minimum 5 starts at 15", 5, 15, 20, false, 15, "20 minute(s)", true, true, true },
		{ "minimum 30 stays", 30, 15, 60, false, 30, "60 minute(s)", true, true, true },
		{ "DisablePowerOff fixes 0", 0, 15, 60, true, 0, "0 minute(s)", false, true, true },
		{ "no PowerOffTimeout hides the row", 0, 15, std::nullopt, false, 0, nullptr, false, false, true },
		{ "no PowerSaveTimeout disables sleep", 0, std::nullopt, 0, false, 14, "Never", true, true, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The key is reopened and the DWORD rewritten in each case, as 1 or 0, so one case's
		// setting never leaks into the next.
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"software\\orvendale", key), ERROR_SUCCESS);
		key.SetDword(u"DisablePowerOff", c.disablePowerOff ? 1 : 0);
		fake->info = InfoDocument(0, 0, 0, c.sleep, c.off, 15);
		fake->supported = SupportedDocument(1, c.offMin, c.offMin);
		auto page = Open();
		page->show();
		auto *off = Find<QSpinBox>(*page, "m_spnScnrCfgPwrOff");
		EXPECT_EQ(off->isVisibleTo(page.get()), c.offVisible);
		EXPECT_EQ(Find<QWidget>(*page, "m_btnScnrCfgOffTimeoutSet")->isVisibleTo(page.get()), c.offVisible);
		EXPECT_EQ(Find<QWidget>(*page, "m_spnScnrCfgPwrSave")->isEnabled(), c.sleepEnabled);
		// A hidden row has no enabled state, minimum or text to check, so the remaining checks
		// apply only to visible rows.
		if (!c.offVisible)
			continue;
		EXPECT_EQ(off->isEnabled(), c.offEnabled);
		EXPECT_EQ(off->minimum(), c.spinMin);
		EXPECT_EQ(off->text(), QString::fromLatin1(c.text));
		if (c.disablePowerOff) {
			auto *erp = Find<QSpinBox>(*page, "m_spnScnrCfgERP");
			EXPECT_EQ(erp->value(), 0);
			EXPECT_FALSE(erp->isEnabled());
			EXPECT_EQ(erp->toolTip(), QStringLiteral("This value cannot be adjusted"));
		}
		// 14 stands for Never, so one step up must land on 15, the first real time.
		if (c.spinMin == 14) {
			off->stepUp();
			EXPECT_EQ(off->value(), 15);
		}
	}
}

// Worked cases. Sleep set to 30 with power off at 20 sends 30/30, raising power off. Power off 0
// means Never and stays 0. Power off set to 15 under sleep 30 lowers sleep to 15. Power off at 14
// (Never) sends 0 and leaves sleep at 30. 4320 minutes is three days and is sent unchanged.
TEST_F(DevicePageTest, SettingATimeKeepsSleepBeforePowerOff)
{
	const struct {
		const char *what;
		const char *spin, *button;
		int value;	// the spin box's new value (14 = Never on the power-off row)
		int sleep, off; // the scanner's current times
		int sentSleep, sentOff;
	} cases[] = {
		{ "sleep past power off moves it", "m_spnScnrCfgPwrSave", "m_btnScnrCfgTimeoutSet", 30, 15, 20, 30,
		  30 },
		{ "sleep with power off Never", "m_spnScnrCfgPwrSave", "m_btnScnrCfgTimeoutSet", 30, 15, 0, 30, 0 },
		{ "power off before sleep moves it", "m_spnScnrCfgPwrOff", "m_btnScnrCfgOffTimeoutSet", 15, 30, 60, 15,
		  15 },
		{ "power off Never leaves sleep", "m_spnScnrCfgPwrOff", "m_btnScnrCfgOffTimeoutSet", 14, 30, 60, 30,
		  0 },
		{ "three days", "m_spnScnrCfgPwrOff", "m_btnScnrCfgOffTimeoutSet", 4320, 30, 60, 30, 4320 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh fake per case, so SentTimes reads only this case's settings call.
		fake = std::make_shared<FakeScanner>();
		scanner = fake;
		fake->info = InfoDocument(0, 0, 0, c.sleep, c.off, 15);
		fake->supported = SupportedDocument(1, 0, 0, c.sleep, c.off);
		auto page = Open();
		auto *spin = Find<QSpinBox>(*page, c.spin);
		// Group separators in the text must not change the number sent.
		spin->setGroupSeparatorShown(true);
		spin->setValue(c.value);
		Find<QAbstractButton>(*page, c.button)->click();
		EXPECT_EQ(SentTimes(), std::make_pair(c.sentSleep, c.sentOff));
		EXPECT_TRUE(prompt.shown.empty());
		EXPECT_TRUE(Find<QWidget>(*page, c.button)->isEnabled());
	}
}

// With the last supported argument false, Reset sends nothing. The supported document is then
// replaced without reopening the page, so the second click proves the page reads the supported
// ranges at click time. It then sends the default of 15 as the sleep time.
TEST_F(DevicePageTest, ResetSendsTheDefaultOnlyWhenThereIsOne)
{
	fake->info = InfoDocument(0, 0, 0, 40, 0, 15);
	fake->supported = SupportedDocument(1, 0, 0, 40, 0, 15, u"Normal", u"", false);
	auto page = Open();
	Find<QAbstractButton>(*page, "m_btnScnrCfgTimeoutReset")->click();
	EXPECT_TRUE(fake->CallsOf(kCcSetCurrent).empty());

	fake->supported = SupportedDocument(1, 0, 0, 40, 0, 15);
	Find<QAbstractButton>(*page, "m_btnScnrCfgTimeoutReset")->click();
	EXPECT_EQ(SentTimes().first, 15);
}

// Either failure shows one "Error Occurred" box whose text depends on the HRESULT. The sleep spin
// box then goes back from 45 to the scanner's 15.
TEST_F(DevicePageTest, AFailedSetIsShownAndTheRowShowsTheScannersTime)
{
	const struct {
		HRESULT result;
		const char *text;
	} cases[] = {
		{ kHalScannerBusy, "The scanner is in use by another application." },
		{ E_ACCESSDENIED, "No connection with device" },
	};
	for (const auto &c : cases) {
		prompt.shown.clear();
		fake->info = InfoDocument(0, 0, 0, 15, 20, 15);
		fake->results[kCcSetCurrent] = c.result;
		auto page = Open();
		auto *sleep = Find<QSpinBox>(*page, "m_spnScnrCfgPwrSave");
		sleep->setValue(45);
		Find<QAbstractButton>(*page, "m_btnScnrCfgTimeoutSet")->click();
		ASSERT_EQ(prompt.shown.size(), 1u);
		EXPECT_EQ(prompt.shown[0].title, QStringLiteral("Error Occurred"));
		EXPECT_EQ(prompt.shown[0].text, QString::fromLatin1(c.text));
		EXPECT_EQ(sleep->value(), 15);
	}
}

TEST_F(DevicePageTest, CounterResetLocksResetsUnlocksAndRefreshes)
{
	fake->info = InfoDocument(5, 6, 7);
	auto page = Open();
	// Calls and events from the refresh in Open are cleared, so only the reset's own calls are
	// counted.
	fake->calls.clear();
	fake->events.clear();
	// The cleaned count becomes 0 only in the scanner's next answer, so the label reading "0"
	// proves the page refreshed after the reset.
	fake->info = InfoDocument(5, 6, 0);
	Find<QAbstractButton>(*page, "m_btnScnrCfgCleanedCtReset")->click();
	const auto resets = fake->CallsOf(kCcResetScannerCounter);
	ASSERT_EQ(resets.size(), 1u);
	EXPECT_EQ(resets[0].xmlIn, std::u16string(u"/LYNScanner/CleanCounter"));
	EXPECT_EQ(resets[0].ui4In, 0u);
	ASSERT_GE(fake->events.size(), 3u);
	// The order matters: the lock is taken before control 19 and released after it.
	EXPECT_EQ(std::vector<std::string>(fake->events.begin(), fake->events.begin() + 3),
		  (std::vector<std::string> { "lock", "control 19", "unlock" }));
	EXPECT_EQ(LabelText(*page, "m_lblScnrCfgCleanedCtVal"), QStringLiteral("0"));
	EXPECT_TRUE(prompt.shown.empty());
}

// A failed lock (busy or E_FAIL) sends no reset and has no lock to give back. A refused or failed
// reset still unlocks once. Every case leaves the roller label at the scanner's 5.
TEST_F(DevicePageTest, CounterResetFailuresAreShown)
{
	const struct {
		const char *what;
		HRESULT lock, reset;
		const char *text;
		bool resetSent;
	} cases[] = {
		{ "scanner held by another application", kHalScannerBusy, S_OK,
		  "The scanner is in use by another application.", false },
		{ "lock failed", E_FAIL, S_OK, "No connection with device", false },
		{ "service refused the reset", S_OK, E_ACCESSDENIED, "The counter could not be reset.", true },
		{ "driver failed", S_OK, kHalDriverFailure, "The counter could not be reset.", true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake = std::make_shared<FakeScanner>();
		scanner = fake;
		fake->info = InfoDocument(5, 6, 7);
		auto page = Open();
		// Cleared after Open, so only the box from the click is counted.
		prompt.shown.clear();
		fake->lockResult = c.lock;
		fake->results[kCcResetScannerCounter] = c.reset;
		Find<QAbstractButton>(*page, "m_btnScnrCfgRollerCtReset")->click();
		ASSERT_EQ(prompt.shown.size(), 1u);
		EXPECT_EQ(prompt.shown[0].icon, QMessageBox::Critical);
		EXPECT_EQ(prompt.shown[0].text, QString::fromLatin1(c.text));
		EXPECT_EQ(fake->CallsOf(kCcResetScannerCounter).size(), c.resetSent ? 1u : 0u);
		// The lock that was taken is given back; the label shows the scanner's count.
		EXPECT_EQ(std::count(fake->events.begin(), fake->events.end(), "unlock"), c.lock == S_OK ? 1 : 0);
		EXPECT_EQ(LabelText(*page, "m_lblScnrCfgRollerCtVal"), QStringLiteral("5"));
	}
}

TEST_F(DevicePageTest, CounterResetWithoutScannerSaysSo)
{
	// A page with no scanner set. ResetButton is called directly with the counter name, because
	// the page's reset buttons need a scanner to be enabled.
	ZPScannerQTModule page(0, nullptr, nullptr, nullptr);
	page.ResetButton(QStringLiteral("CleanCounter"));
	ASSERT_EQ(prompt.shown.size(), 1u);
	EXPECT_EQ(prompt.shown[0].text, QStringLiteral("No connection with device"));
}

// Thresholds as the cases show them: feed roller at 200000, separation roller at 100000, cleaning
// at 10000, with one less in each showing nothing. A cleaning reminder replaces the roller box
// even at 250000. MaxCleanCount lowers the cleaning threshold, and MaintenanceWarning=0 turns
// reminders off and unchecks the box.
TEST_F(DevicePageTest, ReminderShowsTheRightBoxOnce)
{
	const struct {
		const char *what;
		uint64_t roller, pad, cleaned;
		const char *options;
		std::vector<std::pair<const char *, const char *>> boxes; // title, counter named
	} cases[] = {
		{ "feed roller due", 200000, 0, 0, "", { { "The rollers need to be replaced", "Feed roller count" } } },
		{ "separation roller due",
		  0,
		  100000,
		  0,
		  "",
		  { { "The rollers need to be replaced", "Separation roller count" } } },
		{ "both rollers due",
		  200000,
		  100000,
		  0,
		  "",
		  { { "The rollers need to be replaced", "Feed roller count" },
		    { "The rollers need to be replaced", "Separation roller count" } } },
		{ "cleaning wins",
		  250000,
		  0,
		  10000,
		  "",
		  { { "The rollers need to be cleaned", "Count since last cleaned" } } },
		{ "own threshold",
		  0,
		  0,
		  500,
		  "[Counters]\nMaxCleanCount=500\n",
		  { { "The rollers need to be cleaned", "Count since last cleaned" } } },
		{ "reminders off", 200000, 0, 0, "[TWAIN]\nMaintenanceWarning=0\n", {} },
		{ "nothing due", 199999, 99999, 9999, "", {} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Every case writes its options, an empty text for most, so a threshold or switch from one
		// case does not carry into the next.
		WriteOptions(c.options);
		prompt.shown.clear();
		fake->info = InfoDocument(c.roller, c.pad, c.cleaned);
		auto page = Open();
		EXPECT_EQ(Find<QCheckBox>(*page, "m_chkScnrCfgWarning")->isChecked(),
			  std::string(c.options).find("=0") == std::string::npos);
		EXPECT_EQ(page->MaintenanceTimer().isActive(), !c.boxes.empty());
		EXPECT_EQ(page->MaintenanceTimer().interval(), 2000);
		if (c.boxes.empty())
			continue;
		// The timer is stopped and its slot called directly, instead of waiting out the 2000 ms
		// interval.
		page->MaintenanceTimer().stop();
		page->onMaintenanceTimer1(); // the timer's time has come
		ASSERT_EQ(prompt.shown.size(), c.boxes.size());
		for (size_t i = 0; i < c.boxes.size(); ++i) {
			EXPECT_EQ(prompt.shown[i].title, QString::fromLatin1(c.boxes[i].first));
			EXPECT_TRUE(
				prompt.shown[i].text.contains(QStringLiteral("\"%1\" counter").arg(c.boxes[i].second)))
				<< prompt.shown[i].text.toStdString();
		}
		// Once per page: later refreshes do not bring it back.
		page->GetScannerInfo();
		// A refresh after the boxes were shown must not start the timer again.
		EXPECT_FALSE(page->MaintenanceTimer().isActive());
	}
}

TEST_F(DevicePageTest, ApplyWritesOnlyWhenTheFirmwareBoxChanged)
{
	// Static, because a lambda without captures is needed to convert to the plain function pointer
	// the page takes.
	static int changes = 0;
	auto page = Open([](void *, int32_t value) { changes += value; });
	auto *warning = Find<QCheckBox>(*page, "m_chkScnrCfgWarning");
	// Toggling the warning box alone calls no callback and writes no option.
	warning->setChecked(!warning->isChecked()); // no change mark of its own
	EXPECT_TRUE(page->ApplyChanges());
	EXPECT_TRUE(fake->options.empty());
	EXPECT_EQ(changes, 0);

	auto *firmware = Find<QCheckBox>(*page, "m_chkFW");
	// Toggling the firmware box calls the callback with 1, and Apply then writes one option.
	firmware->setChecked(!firmware->isChecked());
	EXPECT_EQ(changes, 1);
	EXPECT_TRUE(page->ApplyChanges());
	ASSERT_EQ(fake->options.size(), 1u);
	EXPECT_EQ(fake->options[0], std::make_pair(std::u16string(u"MaintenanceWarning"), std::u16string(u"0")));

	// A refused write is shown and leaves the page changed for the next Apply.
	fake->optionResult = E_ACCESSDENIED;
	// The failed Apply calls the callback once more, bringing changes to 2, and the page stays
	// changed for the next Apply.
	EXPECT_FALSE(page->ApplyChanges());
	ASSERT_EQ(prompt.shown.size(), 1u);
	EXPECT_EQ(prompt.shown[0].text, QStringLiteral("The settings could not be saved."));
	EXPECT_TRUE(page->IsChanged());
	EXPECT_EQ(changes, 2);
}

TEST_F(DevicePageTest, FirmwareQuestionIsKeptInTheUsersOwnHive)
{
	RegistryKey device;
	// A device instance whose HAL_CLSID matches the guid given to the page below, so the page can
	// find its FriendlyName.
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, std::u16string(kDeviceClassKey) + u"\\0001", device),
		  ERROR_SUCCESS);
	device.SetString(u"HAL_CLSID", u"{9CE0D44E-E28A-4321-BF15-6A7B27E81F40}");
	device.SetString(u"FriendlyName", u"Kovan M71k #2");
	// The instance number after "#" is not part of the updater's key.
	const std::u16string updater = u"Software\\Orvendale\\FWUpdater\\Kovan M71k";
	RegistryKey asked;
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, updater, asked), ERROR_SUCCESS);
	// The preset value of 2 must be replaced by 0 once the box is checked and applied.
	ASSERT_EQ(asked.SetDword(u"NotAsking", 2), ERROR_SUCCESS);

	ZPScannerQTModule page(0, nullptr, nullptr, nullptr);
	page.setGuid(QStringLiteral("{9CE0D44E-E28A-4321-BF15-6A7B27E81F40}"));
	page.SetScanner(scanner);
	auto *firmware = Find<QCheckBox>(page, "m_chkFW");
	EXPECT_FALSE(firmware->isChecked());
	firmware->setChecked(true);
	EXPECT_TRUE(page.ApplyChanges());
	EXPECT_EQ(RegReadDword(Hive::CurrentUser, updater, u"NotAsking"), 0u);
}

} // namespace
} // namespace m71k::cfgui::test
