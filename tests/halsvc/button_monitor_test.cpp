// The button monitor, one turn at a time over a scripted driver: which
// named event a <Buttons> answer sets, the machine's ignore mask, dispatch
// switched off and on, the display's profile text from the user's hive,
// and the DFD_Skip value.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/platform/registry.h"
#include "common/platform/xproc.h"
#include "halrpc/instances.h"
#include "halsvc/button_monitor.h"
#include "halsvc/provision.h"
#include "tests/halsvc/fake_driver.h"

namespace m71k::halsvc::test {
namespace {

// Tests the button monitor against a scripted fake driver, plus the pure helpers it uses. The
// fixture creates the device key with its FriendlyName in the machine hive, points the settings at
// that key, and reports this process's uid as the current user. Each monitor test builds a monitor
// through Start, scripts the poll-buttons answer, calls Tick and then checks three things: named
// events made by AppEvent, the driver's ordered call log, and registry values. The free tests
// cover event naming, button parsing, the ignore mask and locale mapping directly.
constexpr std::u16string_view kFriendly = u"Kovan M71k Scanner #2";

// Builds a one-button document; for example, Press(3, 4, u"Short") yields a Button with ID 3
// holding an Event with Function 4 and text Short.
std::u16string Press(int id, int function, const char16_t *how)
{
	return u"<Buttons><Button ID=\"" + ToUtf16Lossy(std::to_string(id)) + u"\"><Event Function=\"" +
	       ToUtf16Lossy(std::to_string(function)) + u"\">" + how + u"</Event></Button></Buttons>";
}

class ButtonMonitorTest : public ::testing::Test, protected FakeEnvironment
{
protected:
	ButtonMonitorTest()
	{
		env.openAttempts = 1;
		RegistryKey key;
		EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, DeviceKeyPath("0001"), key), ERROR_SUCCESS);
		EXPECT_EQ(key.SetString(u"FriendlyName", kFriendly), ERROR_SUCCESS);
		// This must be the key that holds FriendlyName, because every test builds its event names
		// from kFriendly.
		settings.deviceKey = DeviceKeyPath("0001");
		settings.currentUser = [] { return std::optional<uid_t>(::getuid()); };
	}

	// A monitor connected and prepared, as its device thread starts.
	std::unique_ptr<CLYNHALMonitor> Start()
	{
		// The order is OpenScanner, then Prepare; constructing alone is not enough, and the
		// DFD_Skip test shows that Start by itself writes that value.
		auto m = std::make_unique<CLYNHALMonitor>(env, settings);
		EXPECT_TRUE(m->OpenScanner());
		m->Prepare();
		return m;
	}
	// The application's side: the events it waits on.
	xproc::Event AppEvent(const std::string &name)
	{
		// The monitor only signals events that already exist, so a test creates them before Start;
		// with none created, Tick falls back to pollMs.
		xproc::Event e;
		EXPECT_EQ(xproc::Event::Create(name, false, false, e), ERROR_SUCCESS);
		return e;
	}
	void Answer(const std::u16string &buttons)
	{
		// The answer stays in place for later polls: the disabled test ticks twice after one
		// Answer, and both ticks read the same press.
		FakeAnswer a;
		a.out = buttons;
		driver.Answer(lldcc::LLD_CC_POLL_BUTTONS, a);
	}

	ButtonMonitorSettings settings;
};

TEST(ButtonEvents, NamesCarryTheApplicationTheDeviceAndTheFunction)
{
	// The function number appears as F4 between the device's name and the final field.
	EXPECT_EQ(ButtonEventName(u"Kovan M71k Scanner", 4),
		  "Global\\{1BBE91C3-2761-40CD-ABC4-8721274A7CAE}!Kovan M71k Scanner!SCAN:F4!3");
	EXPECT_EQ(ConfigureEventName(u"S"), "Global\\{1BBE91C3-2761-40CD-ABC4-8721274A7CAE}!S!Configure");
	EXPECT_EQ(ProfilesUpdateEventName(u"S"), "Global\\LCDProfilesUpdate S");
}

TEST(ButtonEvents, ButtonsDocumentsReadAsTheDriverWritesThem)
{
	// ID 2 sets button2 and ID 3 sets button3; an unknown ID leaves function at its default 1, and
	// an Event outside any Button still supplies its function.
	struct Case {
		std::u16string doc;
		bool b2, b3, longPress;
		int function;
	} cases[] = {
		{ Press(3, 4, u"Short"), false, true, false, 4 },
		{ Press(2, 1, u"Long"), true, false, true, 1 },
		{ Press(2, 5, u"long"), true, false, false, 5 },   // exact "Long" only
		{ Press(7, 2, u"Short"), false, false, false, 1 }, // unknown button: nothing more is read
		{ u"<Buttons><Event Function=\"6\"/></Buttons>", false, false, false, 6 },
		{ u"<Buttons/>", false, false, false, 1 },
		{ u"not xml", false, false, false, 1 },
	};
	for (const auto &c : cases) {
		const ButtonPress p = ParseButtons(c.doc);
		EXPECT_EQ(p.button2, c.b2) << ToUtf8Lossy(c.doc);
		EXPECT_EQ(p.button3, c.b3) << ToUtf8Lossy(c.doc);
		EXPECT_EQ(p.longPress, c.longPress) << ToUtf8Lossy(c.doc);
		EXPECT_EQ(p.function, c.function) << ToUtf8Lossy(c.doc);
	}
}

TEST(ButtonEvents, IgnoreMaskDropsOnlyWhatItNames)
{
	// On a short press 0x1 drops button2 and 0x2 drops button3; 0x10000 and 0x20000 act on long
	// presses only, dropping button2 and button3 respectively.
	struct Case {
		uint32_t mask;
		bool longPress, keeps2, keeps3;
	} cases[] = {
		{ 0, true, true, true },	{ 0x1, false, false, true },	{ 0x2, false, true, false },
		{ 0x10000, false, true, true }, { 0x10000, true, false, true }, { 0x20000, true, true, false },
		{ 0x20000, false, true, true },
	};
	for (const auto &c : cases) {
		ButtonPress p;
		p.button2 = p.button3 = true;
		p.longPress = c.longPress;
		ApplyIgnoreMask(p, c.mask);
		EXPECT_EQ(p.button2, c.keeps2) << std::hex << c.mask << " long " << c.longPress;
		EXPECT_EQ(p.button3, c.keeps3) << std::hex << c.mask << " long " << c.longPress;
	}
}

TEST(ButtonEvents, ChineseLocalesMapToTheTwoChineseDisplayLanguages)
{
	EXPECT_EQ(LcdLanguageOfLocale(0x0804), 2052u);
	EXPECT_EQ(LcdLanguageOfLocale(0x1004), 2052u);
	EXPECT_EQ(LcdLanguageOfLocale(0x0404), 1028u);
	// Locales outside the Chinese ones pass through unchanged.
	EXPECT_EQ(LcdLanguageOfLocale(0x0407), 0x0407u);
}

TEST_F(ButtonMonitorTest, APressSetsTheFunctionEventAndALongPressConfigureFirst)
{
	auto f4 = AppEvent(ButtonEventName(kFriendly, 4));
	auto configure = AppEvent(ConfigureEventName(kFriendly));
	auto monitor = Start();
	Answer(Press(3, 4, u"Short"));
	// Tick returns the delay before the next turn: afterDispatchMs once an event was set, pollMs
	// when none was.
	EXPECT_EQ(monitor->Tick(), settings.afterDispatchMs);
	EXPECT_EQ(f4.Wait(0), WAIT_OBJECT_0);
	EXPECT_NE(configure.Wait(0), WAIT_OBJECT_0);

	Answer(Press(2, 4, u"Long"));
	monitor->Tick();
	EXPECT_EQ(configure.Wait(0), WAIT_OBJECT_0);
	EXPECT_EQ(f4.Wait(0), WAIT_OBJECT_0);
	// Locked around the poll, given back after.
	const auto codes = driver.Codes();
	const auto poll = std::find(codes.begin(), codes.end(), lldcc::LLD_CC_POLL_BUTTONS);
	ASSERT_NE(poll, codes.end());
	EXPECT_NE(std::find(codes.begin(), poll, lldcc::LLD_CC_LOCK), poll);
	EXPECT_NE(std::find(poll, codes.end(), lldcc::LLD_CC_UNLOCK), codes.end());
}

TEST_F(ButtonMonitorTest, EventsNobodyCreatedAreSkippedSilently)
{
	auto monitor = Start();
	Answer(Press(2, 9, u"Long"));
	EXPECT_EQ(monitor->Tick(), settings.pollMs);
}

TEST_F(ButtonMonitorTest, TheMachineMaskDropsALongPressOnly)
{
	RegistryKey maker;
	ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Software\\Orvendale\\M71k", maker), ERROR_SUCCESS);
	// The maker key's DisableButtons value acts as the machine ignore mask; 0x10000 drops button 2
	// only on a long press.
	ASSERT_EQ(maker.SetDword(u"DisableButtons", 0x10000), ERROR_SUCCESS);
	auto f1 = AppEvent(ButtonEventName(kFriendly, 1));
	auto monitor = Start();
	Answer(Press(2, 1, u"Long"));
	monitor->Tick();
	EXPECT_NE(f1.Wait(0), WAIT_OBJECT_0);
	Answer(Press(2, 1, u"Short"));
	monitor->Tick();
	EXPECT_EQ(f1.Wait(0), WAIT_OBJECT_0);
}

TEST_F(ButtonMonitorTest, WhileDisabledNothingIsPolledAndThePressSeenFirstAfterwardsIsDropped)
{
	auto f1 = AppEvent(ButtonEventName(kFriendly, 1));
	auto monitor = Start();
	Answer(Press(2, 1, u"Short"));
	monitor->EnableButtons(false);
	// Clearing here leaves only the disabled tick's calls to check, which must be none at all.
	driver.ClearCalls();
	monitor->Tick();
	EXPECT_TRUE(driver.Codes().empty());
	monitor->EnableButtons(true);
	// The first tick after enabling polls once but drops what it reads; only the next tick
	// dispatches that same press.
	monitor->Tick();
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_POLL_BUTTONS), 1u);
	EXPECT_NE(f1.Wait(0), WAIT_OBJECT_0);
	monitor->Tick();
	EXPECT_EQ(f1.Wait(0), WAIT_OBJECT_0);
}

TEST_F(ButtonMonitorTest, TheDisplayShowsTheUsersProfilesOnceAndAgainWhenTheApplicationAsks)
{
	RegistryKey f1, f2, f3, scan, intl;
	const std::u16string events = EventProfilesKey(kFriendly);
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, events + u"\\F1", f1), ERROR_SUCCESS);
	ASSERT_EQ(f1.SetString(u"Name", u"Mail\tme"), ERROR_SUCCESS); // a tab must not shift the fields
	ASSERT_EQ(f1.SetString(u"ScanConfig", u"gray"), ERROR_SUCCESS);
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, ScanProfilesKey(kFriendly) + u"\\gray", scan), ERROR_SUCCESS);
	ASSERT_EQ(scan.SetString(u"Name", u"Gray PDF"), ERROR_SUCCESS);
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, events + u"\\F3", f3), ERROR_SUCCESS);
	ASSERT_EQ(f3.SetString(u"Name", std::u16string(300, u'x')), ERROR_SUCCESS);
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, events + u"\\F2", f2), ERROR_SUCCESS); // no Name
	ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Control Panel\\International", intl), ERROR_SUCCESS);
	// The value is read as hex 0x0804, which maps to display language 2052.
	ASSERT_EQ(intl.SetString(u"Locale", u"00000804"), ERROR_SUCCESS);

	auto update = AppEvent(ProfilesUpdateEventName(kFriendly));
	auto monitor = Start();
	monitor->Tick();
	// Fields are tab-separated: the tab inside F1's name becomes a space, F1 is followed by its
	// scan profile's name, F2 lacking a Name gives empty fields, and F3 is cut to
	// kMaxProfileNameLength.
	const std::u16string expected =
		u"\t\tMail me\tGray PDF\t\t" + std::u16string(kMaxProfileNameLength, u'x') + u"\t:Ready\t\t";
	auto texts = [&] {
		std::vector<std::u16string> out;
		for (const auto &c : driver.Calls())
			if (c.code == lldcc::LLD_CC_SEND_LCD_TEXT)
				out.push_back(c.in.value_or(u""));
		return out;
	};
	ASSERT_EQ(texts().size(), 1u);
	EXPECT_EQ(texts()[0], expected);
	const auto calls = driver.Calls();
	const auto language = std::find_if(calls.begin(), calls.end(),
					   [](const FakeCall &c) { return c.code == lldcc::LLD_CC_SET_LCD_LANGUAGE; });
	ASSERT_NE(language, calls.end());
	ASSERT_EQ(language->inBytes.size(), 4u);
	// The low two bytes are little-endian: 2052 is 0x0804, sent as 0x04 then 0x08.
	EXPECT_EQ(language->inBytes[0] | language->inBytes[1] << 8, 2052);

	monitor->Tick(); // unchanged: not sent again
	EXPECT_EQ(texts().size(), 1u);
	ASSERT_EQ(update.Set(), ERROR_SUCCESS);
	// Setting the update event forces one more send; the following tick finds the request used up
	// and sends nothing.
	monitor->Tick(); // asked: sent again, and the request consumed
	EXPECT_EQ(texts().size(), 2u);
	monitor->Tick();
	EXPECT_EQ(texts().size(), 2u);
}

TEST_F(ButtonMonitorTest, DfdSkipIsWrittenWhenItDiffersFromTheSupportedSettings)
{
	const auto stored = [] { return RegReadDword(Hive::LocalMachine, DeviceKeyPath("0001"), u"DFD_Skip"); };
	Start(); // no supported settings: 0, written because missing reads 0xFFFF
	EXPECT_EQ(stored(), 0u);
	FakeAnswer supported;
	// Listing Button7 makes the computed value 1; it differs from the stored 0, so the fresh
	// monitor's Prepare writes it.
	supported.out = u"<Settings><Item ID=\"Button7\"/></Settings>";
	driver.Answer(lldcc::LLD_CC_GET_SUPPORTED, supported);
	Start();
	EXPECT_EQ(stored(), 1u);
}

} // namespace
} // namespace m71k::halsvc::test
