// The scanner session over the production layers and the in-process
// emulator: the names of its shared objects, the power region, the status
// and its checks, the scanner semaphore, buttons (one listener per process)
// and double-feed decisions, power time-outs, the information document,
// paper controls, indicators, device events, and calibration with its steps
// held at the scanner (the emulator's hold fault) so that a test sees each
// step in flight and lets it go when it has looked. The cases that still
// need scripted layers are in session_fake_test.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "lld/session/button_thread.h"
#include "lld/session/named_objects.h"
#include "lld/session/power_region.h"
#include "tests/lld/emu_driver_fixture.h"
#include "tests/lld/power_registry.h"

namespace m71k::lld {
namespace {

using test::Call;
using test::CallU32;
using test::Result;

// Waits until pred holds, at most 10 s: a condition the test waits on,
// never a pause.
template <class Pred> bool Eventually(Pred pred)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::yield();
	}
	return true;
}

// A number "name=N" in a control-channel answer, -1 when missing.
long Field(const std::string &text, const std::string &name)
{
	const size_t p = text.find(" " + name + "=");
	return p == std::string::npos ? -1 : std::stol(text.substr(p + name.size() + 2));
}

TEST(NamedObjects, NamesFromTheDevicePath)
{
	const std::u16string path = u"\\\\?\\usb#vid_2f71&pid_7100#AB12cd#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
	EXPECT_EQ(SerialPartOfPath(path), u"AB12cd");
	EXPECT_EQ(SerialPartOfPath(u"no product part"), u"");
	EXPECT_EQ(ScannerSemaphoreName(path), "Global\\M71kLLD_AB12cd");
	EXPECT_EQ(OldDriverObjectName(path), "DIZur2006ODUVOVusbvid2f71pid7100AB12cd6bdd1fc6810f11d0bec708002be2092f");
	EXPECT_EQ(ButtonThreadTokenName(path),
		  "Global\\usbvid2f71pid7100AB12cd6bdd1fc6810f11d0bec708002be2092f_ButtonThreadEvent");
	EXPECT_EQ(TransactionEventName(u"Kovan #1 Scanner #2"), "Global\\M71kLLD_WakeupTransactionKovan 1 Scanner #2");
	EXPECT_EQ(TransactionEventName(u""), "Global\\M71kLLD_WakeupTransaction");
}

TEST(ButtonEvents, RecordIgnoresNumbersOutOfRange)
{
	auto &m = ModuleState::Get();
	m.ResetForTest();
	ButtonThread::RecordEvent({ 0x8F, 15, 16, 255, 0, 1, 9, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 16);
	std::lock_guard<std::mutex> l(m.lock);
	EXPECT_EQ(m.buttonSlots[15], 1);
	EXPECT_EQ(m.functionNumber, 9);
	int set = 0;
	for (auto s : m.buttonSlots)
		set += s != 0;
	EXPECT_EQ(set, 12); // 16 and 255 dropped; 9 listed twice
}

TEST(PowerRegion, LocaleTerritories)
{
	struct Row {
		const char *locale;
		bool na;
	} rows[] = { { "en_US.UTF-8", true },  { "fr_CA", true }, { "es_MX.UTF-8@x", true },
		     { "de_DE.UTF-8", false }, { "C", true },	  { "en_GB", false } };
	for (const auto &r : rows)
		EXPECT_EQ(IsNorthAmerica(GeoIdFromLocale(r.locale)), r.na) << r.locale;
}

class SessionTest : public test::EmulatorDriverTest
{
protected:
	uint32_t Do(void *h, uint32_t code, uint32_t value = 0, const char16_t *in = nullptr)
	{
		return CallU32(h, code, value, in ? std::u16string_view(in) : std::u16string_view());
	}
	uint32_t Status(void *h) { return Call(h, LLD_CC_GET_STATUS, {}, nullptr, 0, 4).U32(); }
	std::u16string Doc(void *h, uint32_t code) { return Call(h, code).out; }
	uint32_t PollButton(void *h, const char16_t *xpath)
	{
		const Result r = Call(h, LLD_CC_POLL_BUTTON, xpath, nullptr, 0, 4);
		EXPECT_EQ(r.code, 0u) << ToUtf8Lossy(xpath);
		return r.U32();
	}
	// A figure of the emulator's bus counters.
	long Counter(const std::string &name)
	{
		const std::string text = "\n" + Emu("counters");
		const size_t p = text.find("\n" + name + "=");
		return p == std::string::npos ? -1 : std::stol(text.substr(p + name.size() + 2));
	}
	// The first bytes of every command block the scanner logged, in order.
	std::vector<std::string> CommandLog()
	{
		std::vector<std::string> cdbs;
		const std::string log = Emu("log");
		for (size_t p = 0; (p = log.find("cdb=", p)) != std::string::npos; p += 4)
			cdbs.push_back(log.substr(p + 4, log.find(' ', p) - p - 4));
		return cdbs;
	}
	// A big-endian field of the scanner's NVRAM record.
	uint32_t Nvram(size_t offset, size_t size)
	{
		const std::string text = Emu("nvram");
		const size_t p = text.find("nvram=") + 6 + 2 * offset;
		return static_cast<uint32_t>(std::stoul(text.substr(p, 2 * size), nullptr, 16));
	}
	void SetNvram(size_t offset, size_t size, uint32_t value)
	{
		char hex[9];
		std::snprintf(hex, sizeof(hex), "%0*X", int(2 * size), value);
		ASSERT_EQ(Emu("nvram-set " + std::to_string(offset) + " " + hex), "OK\n");
	}
	// The latest SEND of a data type the scanner logged: its length and
	// the first 256 bytes of its data.
	struct Sent {
		uint32_t length = 0;
		std::vector<uint8_t> data;
	};
	Sent LastSent(uint16_t type)
	{
		char prefix[16];
		std::snprintf(prefix, sizeof(prefix), "cdb=AA0000%04X", type);
		const std::string log = Emu("log");
		const size_t p = log.rfind(prefix);
		Sent sent;
		if (p == std::string::npos)
			return sent;
		sent.length = static_cast<uint32_t>(std::stoul(log.substr(p + 4 + 12, 8), nullptr, 16));
		const size_t out = log.find(" out=", p) + 5;
		for (size_t i = out; i + 1 < log.size() && std::isxdigit(static_cast<unsigned char>(log[i])); i += 2)
			sent.data.push_back(static_cast<uint8_t>(std::stoul(log.substr(i, 2), nullptr, 16)));
		return sent;
	}

	// ---- calibration steps held at the scanner ----

	// From now on every calibration step waits at the scanner until
	// released.
	void HoldSteps() { ASSERT_EQ(Emu("cmdfault hold opcode=0xA8 type=0x6D count=0"), "OK\n"); }
	void ReleaseStep() { ASSERT_EQ(Emu("release"), "OK\n"); }
	// Lets every step, held or to come, run at once.
	void OpenTheGate() { ASSERT_EQ(Emu("release all"), "OK\n"); }
	long StepsEntered() { return Field(Emu("gate"), "entered"); }
	bool WaitStepEntered(long n)
	{
		return Eventually([&] { return StepsEntered() >= n && Field(Emu("gate"), "holding") == 1; });
	}
	// Calibration steps the scanner received, by its command log.
	int StepsInLog()
	{
		int n = 0;
		const std::string log = Emu("log");
		for (size_t p = 0; (p = log.find("cdb=", p)) != std::string::npos; p += 4)
			n += log.compare(p + 4, 2, "A8") == 0 && log.compare(p + 10, 4, "006D") == 0;
		return n;
	}
	// Unlocks from another thread while the steps are let run freely: the
	// unlock must end a calibration whatever its steps do.
	void UnlockWhileStepsRunFreely(void *h)
	{
		std::thread unlock([&] { EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u); });
		OpenTheGate();
		unlock.join();
	}
	uint32_t CalibrationStatus(void *h, std::u16string *doc = nullptr)
	{
		const Result r = Call(h, LLD_CC_GET_CALIBRATION_STATUS, {}, "\0", 1, 4);
		EXPECT_EQ(r.code, 0u);
		if (doc)
			*doc = r.out;
		return r.U32();
	}
	uint32_t WaitCalibrationEnd(void *h, std::u16string &doc)
	{
		uint32_t code = 0;
		Eventually([&] {
			code = CalibrationStatus(h, &doc);
			return code != 2 && code != 4;
		});
		return code;
	}
};

// The status follows lock and unlock; a locked scanner answers from its
// unit-ready test: ready, or only out of paper, is still locked, another
// error is open.
TEST_F(SessionTest, StatusMachine)
{
	void *h = Open();
	EXPECT_EQ(Status(h), 1u);
	EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u); // not locked: logged, still 0
	EXPECT_EQ(Lock(h, 0), 0u);
	EXPECT_EQ(Status(h), 2u);
	EXPECT_EQ(Lock(h, 0), 0u); // already locked
	EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u);
	EXPECT_EQ(Status(h), 1u);

	// Each row puts the scanner in its state (or its ready test's answer),
	// then undoes it.
	struct Row {
		const char *what;
		const char *state, *undo;
		uint32_t status;
	} rows[] = {
		{ "ready", "feeder", "feeder", 2 },
		{ "no paper", "cmdfault sense key=2 asc=0x80 ascq=3 opcode=0xE3", "cmdfaults-clear", 2 },
		{ "not ready", "cmdfault sense key=2 asc=0x04 ascq=1 opcode=0xE3", "cmdfaults-clear", 1 },
		{ "cover open", "cover open", "cover closed", 1 },
	};
	ASSERT_EQ(Lock(h, 0), 0u);
	for (const auto &r : rows) {
		ASSERT_EQ(Emu(r.state).rfind("OK", 0), 0u) << r.what;
		EXPECT_EQ(Status(h), r.status) << r.what;
		ASSERT_EQ(Emu(r.undo).rfind("OK", 0), 0u) << r.what;
	}
}

TEST_F(SessionTest, OperationsCheckTheStatus)
{
	void *h = Open();
	struct Row {
		const char *what;
		uint32_t code;
		const char16_t *in;
	} needLock[] = {
		{ "poll buttons", LLD_CC_POLL_BUTTONS, nullptr },
		{ "calibration", LLD_CC_START_CALIBRATION, nullptr },
		{ "counter", LLD_CC_RESET_SCANNER_COUNTER, u"/LYNScanner/CleanCounter" },
		{ "control", LLD_CC_EXEC_CONTROL, u"//Item[@ID=\"Load1\"]" },
		{ "firmware", LLD_CC_WRITE_FIRMWARE, u"<Firmware/>" },
	};
	for (const auto &r : needLock)
		EXPECT_EQ(Do(h, r.code, 1, r.in), kLldWrongSequence) << r.what;
	EXPECT_EQ(Do(h, LLD_CC_WRITE_DEFAULT_FIRMWARE), kLldNotImplemented);
}

TEST_F(SessionTest, SemaphoreTimeoutKeepsLaterLocksWorking)
{
	void *a = Open();
	void *b = Open();
	EXPECT_EQ(Lock(a, 0), 0u);
	EXPECT_EQ(Lock(b, 10), kLldInUse);
	EXPECT_EQ(Lock(b, 10), kLldInUse);
	EXPECT_EQ(Do(a, LLD_CC_UNLOCK), 0u);
	EXPECT_EQ(Lock(b, 10), 0u);
}

// ---- buttons ----

// A poll reports what was pressed since the last poll, then nothing.
TEST_F(SessionTest, PollButtonsDocument)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	const std::u16string none = u"<Buttons>\r\n</Buttons>";
	auto pollAfter = [&](const char *interrupt) {
		EXPECT_EQ(Emu(std::string("interrupt ") + interrupt).rfind("OK", 0), 0u);
		std::u16string doc;
		EXPECT_TRUE(Eventually([&] { return (doc = Doc(h, LLD_CC_POLL_BUTTONS)) != none; }));
		return doc;
	};
	EXPECT_EQ(pollAfter("82020300000004000000000000000000"),
		  u"<Buttons>\r\n"
		  u"<Button ID=\"2\">\r\n<Event Function=\"4\">Short</Event>\r\n"
		  u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button2\"]]]></XPath>\r\n</Button>\r\n"
		  u"<Button ID=\"3\">\r\n<Event Function=\"4\">Short</Event>\r\n"
		  u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button3\"]]]></XPath>\r\n</Button>\r\n"
		  u"</Buttons>");
	EXPECT_EQ(Doc(h, LLD_CC_POLL_BUTTONS), none);

	EXPECT_NE(pollAfter("C1030000000001000000000000000000").find(u"<Event Function=\"1\">Long</Event>"),
		  std::u16string::npos);
}

// A poll answers the slot the button thread filled and clears it; an item
// that is no button of the document is refused.
TEST_F(SessionTest, PollButton)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	ASSERT_EQ(Emu("button 2 long"), "OK\n");
	ASSERT_TRUE(Eventually([] {
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> l(module.lock);
		return module.buttonSlots[2] != 0;
	}));
	struct Row {
		const char16_t *xpath;
		uint32_t rc;
		uint32_t state;
	} rows[] = {
		{ u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]", 0, 2 },
		{ u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]", 0, 0 }, // the poll cleared it
		// An event of a button: its ID names no button number.
		{ u"//Item[@ID=\"Long1\"]", kLldInternal, 0 },
		{ u"/Scanner/Buttons/List/Item[@ID=\"Nowhere\"]", kLldBadXmlValue, 0 },
		{ u"/Scanner/Buttons/List/Item[", kLldBadXmlValue, 0 },
	};
	for (const auto &r : rows) {
		const Result c = Call(h, LLD_CC_POLL_BUTTON, r.xpath, nullptr, 0, 4);
		EXPECT_EQ(c.code, r.rc) << ToUtf8Lossy(r.xpath);
		EXPECT_EQ(c.U32(), r.state) << ToUtf8Lossy(r.xpath);
		EXPECT_EQ(c.outSize, r.rc == 0 ? 4u : 0u) << ToUtf8Lossy(r.xpath);
	}
}

// However many handles a process opens, one button thread listens for the
// scanner's events (one interrupt transfer waits at the scanner), until the
// last handle closes.
TEST_F(SessionTest, OneButtonThreadForTheProcess)
{
	void *a = Open();
	void *b = Open();
	ASSERT_TRUE(Eventually([&] { return Counter("interrupt-waiters") == 1; }));
	Close(a);
	EXPECT_TRUE(ModuleState::Get().buttonThread) << "b is still open";
	EXPECT_EQ(Counter("interrupt-waiters"), 1);
	Close(b);
	EXPECT_TRUE(Eventually([&] { return Counter("interrupt-waiters") == 0; }));
	EXPECT_EQ(Counter("interrupt-waiters-max"), 1);
}

TEST_F(SessionTest, DoubleFeedButtonsWorkInAnyStatus)
{
	ASSERT_EQ(Emu("ability dfd-buttons on"), "OK\n");
	void *h = Open();
	ASSERT_EQ(Emu("dfd-button 3"), "OK\n"); // Stop
	EXPECT_EQ(PollButton(h, u"//Item[@ID=\"Button7\"]"), 0u);
	EXPECT_EQ(PollButton(h, u"//Item[@ID=\"Button8\"]"), 1u);
}

// Every job clears the double-feed decision: a decision of one job that
// nobody asked for must not hide the decisions of the next.
TEST_F(SessionTest, DoubleFeedDecisionsDoNotOutliveTheirJob)
{
	ASSERT_EQ(Emu("ability dfd-buttons on"), "OK\n");
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	ReadJob(h);
	ASSERT_EQ(Emu("dfd-button 3"), "OK\n"); // the operator chose Stop; the HAL asks for Ignore only
	EXPECT_EQ(PollButton(h, u"//Item[@ID=\"Button7\"]"), 0u);
	ReadJob(h);
	ASSERT_EQ(Emu("dfd-button 1"), "OK\n"); // the next double feed: Ignore
	EXPECT_EQ(PollButton(h, u"//Item[@ID=\"Button7\"]"), 1u);
}

// The device drops off for an instant under the button thread's wait: the
// thread reopens it and waits again, and presses after that still arrive.
TEST_F(SessionTest, ButtonThreadReopensAfterTheDeviceDroppedOff)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	// The thread's next interrupt transfer fails as if the device were
	// gone; a report makes it take the next one if it already waits.
	ASSERT_EQ(Emu("fault interrupt notconnected").rfind("OK", 0), 0u);
	ASSERT_EQ(Emu("interrupt 81020000000000000000000000000000").rfind("OK", 0), 0u);
	ASSERT_TRUE(Eventually([&] { return Emu("faults").find("notconnected") == std::string::npos; }));
	Doc(h, LLD_CC_POLL_BUTTONS); // what arrived before the drop
	ASSERT_EQ(Emu("interrupt 81030000000000000000000000000000").rfind("OK", 0), 0u);
	std::u16string doc;
	EXPECT_TRUE(Eventually([&] {
		doc = Doc(h, LLD_CC_POLL_BUTTONS);
		return doc.find(u"Button3") != std::u16string::npos;
	})) << ToUtf8Lossy(doc);
}

// ---- power time-outs ----

// A sleep time-out the scanner refuses to store leaves the settings as
// they were; an unchanged one is not sent at all.
TEST_F(SessionTest, FailedTimeoutWriteRestoresTheSettings)
{
	void *h = Open();
	ASSERT_EQ(Emu("log clear"), "OK\n");
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, Doc(h, LLD_CC_GET_CURRENT).c_str()), 0u);
	EXPECT_EQ(Emu("log"), "OK 0\n") << "unchanged: nothing is sent";
	// The settings as the driver writes them back after a set.
	const std::u16string before = Doc(h, LLD_CC_GET_CURRENT);
	const std::u16string sleep15 = u">15</Value></Range></SleepTimeout>";
	const size_t at = before.find(sleep15);
	ASSERT_NE(at, std::u16string::npos) << ToUtf8Lossy(before.substr(0, 300));
	std::u16string sleep30 = before;
	sleep30.replace(at, sleep15.size(), u">30</Value></Range></SleepTimeout>");

	// The scanner cannot write its NVRAM.
	ASSERT_EQ(Emu("cmdfault check key=4 asc=0x44 ascq=0x03 opcode=0xAA type=0x0105"), "OK\n");
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, sleep30.c_str()), 35u);
	EXPECT_EQ(Doc(h, LLD_CC_GET_CURRENT), before);
	EXPECT_NE(Doc(h, LLD_CC_GET_INFO).find(u"<PowerSaveTimeout>15</PowerSaveTimeout>"), std::u16string::npos);
	EXPECT_EQ(Status(h), 1u);

	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, sleep30.c_str()), 0u);
	EXPECT_EQ(Nvram(70, 2), 30u);
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, u"<Bad/>"), kLldBadXml);
}

// Open clamps what the scanner holds into the allowed ranges. The model's
// inquiry reports a power-off time-out (with the ability on) but no ERP
// time-out, so open leaves the ERP time-out as the scanner holds it.
TEST_F(SessionTest, PowerTimeoutClamping)
{
	struct Row {
		const char *what;
		uint32_t geo;
		bool disable;
		uint16_t sleep, off, erp;
		uint16_t wantSleep, wantOff;
	} rows[] = {
		{ "in range", 244, false, 15, 240, 240, 15, 240 },
		{ "sleep above max", 244, false, 200, 240, 240, 120, 240 },
		{ "sleep below min", 244, false, 0, 240, 240, 1, 240 },
		{ "off above max", 244, false, 15, 5000, 5000, 15, 4320 },
		{ "zero allowed in NA", 244, false, 15, 0, 0, 15, 0 },
		{ "zero raised elsewhere", 276, false, 15, 0, 0, 15, 15 },
		{ "off raised to sleep", 276, false, 60, 20, 20, 60, 60 },
		{ "disabled", 276, true, 15, 240, 240, 15, 0 },
	};
	ASSERT_EQ(Emu("ability power-off on"), "OK\n");
	for (const auto &r : rows) {
		ModuleState::Get().ResetForTest();
		test::SetPowerRegistry(r.geo, r.disable);
		SetNvram(70, 2, r.sleep);
		SetNvram(122, 2, r.off);
		SetNvram(148, 2, r.erp);
		void *h = Open();
		EXPECT_EQ(Nvram(70, 2), r.wantSleep) << r.what;
		EXPECT_EQ(Nvram(122, 2), r.wantOff) << r.what;
		EXPECT_EQ(Nvram(148, 2), r.erp) << r.what;
		Close(h);
	}
	RegistryKey::DeleteTree(Hive::LocalMachine, u"software\\orvendale");
}

// ---- LCD ----

// The scanner's LCD data types.
constexpr uint16_t kLcdDisplay = 0x00F0;
constexpr uint16_t kLcdString = 0x00E2;

TEST_F(SessionTest, LcdRecordMustMatchItsBuffer)
{
	void *h = Open();
	struct Row {
		const char *what;
		const char16_t *request;
		size_t size;
		uint32_t rc;
	} rows[] = {
		{ "one record", u"F2N1", 1086, 0 },
		{ "two records", u"F2N2", 2172, 0 },
		{ "count too high", u"F2N3", 2172, kLldBadParameter },
		{ "count zero", u"F2N0", 10, kLldBadParameter },
		{ "bad request", u"X2N1", 1086, kLldNotImplemented },
		{ "trailing text", u"F2N1x", 1086, kLldNotImplemented },
	};
	for (const auto &r : rows) {
		const std::vector<uint8_t> in(r.size, 0xAB);
		EXPECT_EQ(Call(h, LLD_CC_WRITE_LCD_RECORD, r.request, in.data(), in.size()).code, r.rc) << r.what;
	}
	const Sent rec = LastSent(kLcdDisplay);
	ASSERT_EQ(rec.length, 2182u);
	ASSERT_GE(rec.data.size(), 10u);
	EXPECT_EQ(rec.data[7] | rec.data[8] << 8, 4002);
	EXPECT_EQ(rec.data[9], 2);
}

TEST_F(SessionTest, LcdStringPayloadIsTextNotAnAddress)
{
	void *h = Open();
	std::vector<uint8_t> in(24, 0);
	const char text[8] = { 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H' };
	std::memcpy(in.data() + 8, text, 8);
	EXPECT_EQ(Call(h, LLD_CC_SEND_LCD_STRING, {}, in.data(), in.size()).code, 0u);
	const Sent rec = LastSent(kLcdString);
	ASSERT_EQ(rec.length, 265u);
	ASSERT_GE(rec.data.size(), 19u);
	EXPECT_EQ(rec.data[8], 8);
	EXPECT_EQ(std::string(rec.data.begin() + 11, rec.data.begin() + 19), "ABCDEFGH");
}

TEST_F(SessionTest, LcdTextsAreCutToTheRecord)
{
	void *h = Open();
	const std::u16string longText(200, u'x');
	const std::u16string tooLong(255, u'y');
	EXPECT_EQ(Do(h, LLD_CC_SEND_LCD_TEXT, 1, (u"\t\t" + longText + u"\tsecond").c_str()), 0u);
	const Sent rec = LastSent(kLcdString);
	ASSERT_EQ(rec.length, 265u);
	ASSERT_GE(rec.data.size(), 11u);
	EXPECT_EQ(rec.data[9] << 8 | rec.data[10], 254);
	EXPECT_EQ(Do(h, LLD_CC_SEND_LCD_TEXT, 1, (u"\t\t" + tooLong + u"\tsecond").c_str()), kLldBadXmlValue);
}

// ---- information, controls and indicators ----

// Every date and counter of the NVRAM record lands in its own element.
TEST_F(SessionTest, InformationDocument)
{
	ASSERT_EQ(Emu("ability power-off on"), "OK\n");
	const struct {
		size_t offset, size;
		uint32_t value;
	} fields[] = {
		{ 0, 4, 120 },	{ 4, 4, 1000 },	 { 8, 4, 500 },	 { 12, 4, 7 },	 { 28, 2, 3 },
		{ 30, 2, 14 },	{ 32, 2, 2025 }, { 34, 2, 4 },	 { 36, 2, 2 },	 { 38, 2, 2026 },
		{ 70, 2, 15 },	{ 73, 4, 900 },	 { 77, 4, 3 },	 { 81, 4, 2 },	 { 122, 2, 240 },
		{ 128, 4, 11 }, { 132, 4, 12 },	 { 154, 4, 13 }, { 163, 4, 14 },
	};
	for (const auto &f : fields)
		SetNvram(f.offset, f.size, f.value);
	void *h = Open();
	// The identity around these is the profile's (emulator_test.cpp).
	const std::u16string doc = Doc(h, LLD_CC_GET_INFO);
	EXPECT_NE(doc.find(u"\t<DateOfManufacture><![CDATA[2025 03 14]]></DateOfManufacture>\r\n"
			   u"\t<DateOfFirstScan><![CDATA[2026 04 02]]></DateOfFirstScan>\r\n"
			   u"\t<PowerSaveTimeout>15</PowerSaveTimeout>\r\n"
			   u"\t<PowerOffTimeout>240</PowerOffTimeout>\r\n"
			   u"\t<PadScanCount>120</PadScanCount>\r\n"
			   u"\t<RollerScanCount>900</RollerScanCount>\r\n"
			   u"\t<ADFCount>1500</ADFCount>\r\n"
			   u"\t<ADFSimplexCount>1000</ADFSimplexCount>\r\n"
			   u"\t<ADFDuplexCount>500</ADFDuplexCount>\r\n"
			   u"\t<ADFMultifeedCount>3</ADFMultifeedCount>\r\n"
			   u"\t<ADFJamCount>2</ADFJamCount>\r\n"
			   u"\t<CleanCounter>14</CleanCounter>\r\n"
			   u"\t<FlatbedScanCount>7</FlatbedScanCount>\r\n"
			   u"\t<ReverseRollerCount>11</ReverseRollerCount>\r\n"
			   u"\t<PickupRollerCount>12</PickupRollerCount>\r\n"
			   u"\t<FrictionRollerCount>13</FrictionRollerCount>\r\n"
			   u"\t<CanUpdateFirmware>0</CanUpdateFirmware>\r\n"),
		  std::u16string::npos)
		<< ToUtf8Lossy(doc);
	// The brief lock taken for the NVRAM read is gone again.
	EXPECT_EQ(Status(h), 1u);
}

// A paper control checks for media first, and a failed check is the
// answer; the scanner receives exactly the commands of the control.
TEST_F(SessionTest, ExecControl)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	const std::string noPaper = "cmdfault check key=2 asc=0x80 ascq=3 opcode=0xE8";
	struct Row {
		const char *what;
		const char16_t *xpath;
		uint32_t value;
		bool mediaFails;
		uint32_t rc;
		std::vector<std::string> commands; // command block prefixes
		int position;			   // of the object-position send, -1 for none
	} rows[] = {
		{ "load", u"//Item[@ID=\"Load1\"]", 1, false, 0, { "E8" }, -1 },
		{ "load, no paper", u"//Item[@ID=\"Load1\"]", 1, true, 7, { "E8", "E3" }, -1 },
		{ "eject", u"//Item[@ID=\"Eject1\"]", 1, false, 0, { "E8", "AA00000099" }, 1 },
		{ "eject, no paper", u"//Item[@ID=\"Eject1\"]", 1, true, 7, { "E8", "E3" }, -1 },
		{ "eject false", u"//Item[@ID=\"Eject1\"]", 0, false, 0, {}, -1 },
		{ "lamp", u"//Item[@ID=\"Lamp1\"]", 1, false, 0, {}, -1 },
		{ "not a control", u"//Item[@ID=\"Cover1\"]", 1, false, kLldBadXmlValue, {}, -1 },
	};
	for (const auto &r : rows) {
		ASSERT_EQ(Emu("sheets 1").rfind("OK", 0), 0u);
		if (r.mediaFails) {
			ASSERT_EQ(Emu(noPaper), "OK\n");
		}
		ASSERT_EQ(Emu("log clear"), "OK\n");
		EXPECT_EQ(Do(h, LLD_CC_EXEC_CONTROL, r.value, r.xpath), r.rc) << r.what;
		const std::vector<std::string> log = CommandLog();
		ASSERT_EQ(log.size(), r.commands.size()) << r.what;
		for (size_t i = 0; i < log.size(); ++i)
			EXPECT_EQ(log[i].rfind(r.commands[i], 0), 0u) << r.what << ": " << log[i];
		if (r.position >= 0) {
			const Sent sent = LastSent(0x0099);
			ASSERT_GE(sent.data.size(), 4u) << r.what;
			EXPECT_EQ(sent.data[3], r.position) << r.what;
		}
		ASSERT_EQ(Emu("cmdfaults-clear"), "OK\n");
	}
}

TEST_F(SessionTest, Indicators)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	EXPECT_EQ(Do(h, LLD_CC_SET_INDICATOR, 10, u"//Item[@ID=\"Segment1\"]"), kLldBadParameter);
	EXPECT_EQ(Do(h, LLD_CC_SET_INDICATOR, 9, u"//Item[@ID=\"Segment1\"]"), 0u);
	const std::string state = Emu("state");
	EXPECT_NE(state.find("\nled=9\n"), std::string::npos) << state;

	ASSERT_EQ(Emu("button 2 function=5"), "OK\n");
	const Result get = Call(h, LLD_CC_GET_INDICATOR, u"//Item[@ID=\"Segment1\"]", nullptr, 0, 4);
	EXPECT_EQ(get.code, 0u);
	EXPECT_EQ(get.U32(), 5u);
	// Only a segment display has a value to read.
	EXPECT_EQ(Call(h, LLD_CC_GET_INDICATOR, u"//Item[@ID=\"Button2\"]", nullptr, 0, 4).code, kLldBadXmlValue);
}

// ---- sensors ----

// A media sensor answers for the document source it sits in (three levels
// up in the supported document); other sensors answer from the unit-ready
// test. Each row first puts the scanner in its state.
TEST_F(SessionTest, PollSensor)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	struct Row {
		const char *what;
		const char *scanner;
		const char16_t *xpath;
		uint32_t rc;
		uint32_t state;
	} rows[] = {
		{ "no paper", "feeder", u"//Item[@ID=\"PaperPresentADF\"]", 0, 0 },
		{ "paper in the feeder", "sheets 1", u"//Item[@ID=\"PaperPresentADF\"]", 0, 1 },
		{ "paper elsewhere", "media-tray rear", u"//Item[@ID=\"PaperPresentADF\"]", 0, 0 },
		{ "cover open", "cover open", u"//Item[@ID=\"Cover1\"]", 0, 1 },
		{ "cover closed", "cover closed", u"//Item[@ID=\"Cover1\"]", 0, 0 },
		{ "cover, other error", "lock on", u"//Item[@ID=\"Cover1\"]", kScanErrLocked, 0 },
		{ "not a polled sensor", "lock off", u"//Item[@ID=\"Ultrasonic\"]", kLldInternal, 0 },
		{ "no such node", "feeder", u"//Item[@ID=\"Nowhere\"]", kLldBadXmlValue, 0 },
		{ "the parent of the root", "feeder", u"..", kLldBadXmlValue, 0 },
	};
	for (const auto &r : rows) {
		ASSERT_EQ(Emu(r.scanner).rfind("OK", 0), 0u) << r.what;
		const Result c = Call(h, LLD_CC_POLL_SENSOR, r.xpath, nullptr, 0, 4);
		EXPECT_EQ(c.code, r.rc) << r.what;
		EXPECT_EQ(c.U32(), r.state) << r.what;
	}
}

// ---- counters ----

TEST_F(SessionTest, CounterResetKeepsCountsMadeSinceOpen)
{
	SetNvram(73, 4, 900); // roller
	SetNvram(163, 4, 14); // clean
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	SetNvram(4, 4, 1234); // the scanner counted pages since open
	EXPECT_EQ(Do(h, LLD_CC_RESET_SCANNER_COUNTER, 0, u"/LYNScanner/CleanCounter"), 0u);
	EXPECT_EQ(Nvram(163, 4), 0u);
	EXPECT_EQ(Nvram(4, 4), 1234u);
	EXPECT_EQ(Nvram(73, 4), 900u);

	struct Row {
		const char16_t *xpath;
		uint32_t rc;
	} rows[] = {
		{ u"/LYNScanner/RollerScanCount", 0 },
		{ u"/LYNScanner/SerialNumber", kLldBadXmlValue },
		{ u"/LYNScanner/Nothing", kLldBadXmlValue },
	};
	for (const auto &r : rows)
		EXPECT_EQ(Do(h, LLD_CC_RESET_SCANNER_COUNTER, 5, r.xpath), r.rc) << ToUtf8Lossy(r.xpath);
	EXPECT_EQ(Nvram(73, 4), 5u);
}

// ---- calibration ----

TEST_F(SessionTest, CalibrationRunsItsStepsWithRisingProgress)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	ASSERT_EQ(Emu("calibration-steps 3"), "OK\n");
	HoldSteps();
	const std::u16string start = Doc(h, LLD_CC_START_CALIBRATION);
	EXPECT_EQ(start.rfind(u"<LYNMaintenanceStatus Code=\"2\"><CancelAbility>Off</CancelAbility>\n", 0), 0u)
		<< ToUtf8Lossy(start);
	EXPECT_EQ(Status(h), 5u);
	EXPECT_EQ(Do(h, LLD_CC_POLL_BUTTONS), kLldWrongSequence);

	std::u16string doc;
	const char16_t *progress[] = { u"<Progress>0</Progress>", u"<Progress>33</Progress>",
				       u"<Progress>66</Progress>" };
	for (int step = 1; step <= 3; ++step) {
		ASSERT_TRUE(WaitStepEntered(step)) << Emu("gate");
		EXPECT_EQ(CalibrationStatus(h, &doc), 4u);
		EXPECT_NE(doc.find(progress[step - 1]), std::u16string::npos) << ToUtf8Lossy(doc);
		ReleaseStep();
	}
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 5u);
	EXPECT_EQ(doc, u"<LYNMaintenanceStatus Code=\"5\">\n<Status>Calibration Complete</Status>\n"
		       u"<StatusText>Calibration completed successfully</StatusText>\n</LYNMaintenanceStatus>");
	EXPECT_EQ(Status(h), 2u);
	EXPECT_EQ(CalibrationStatus(h), 1u); // idle: calibrated

	// A second calibration runs again.
	OpenTheGate();
	Doc(h, LLD_CC_START_CALIBRATION);
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 5u);
}

TEST_F(SessionTest, FailingCalibrationStepReportsItsError)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	// The scanner finds no paper in a step: sense "no documents".
	ASSERT_EQ(Emu("cmdfault check key=2 asc=0x80 ascq=0x03 opcode=0xA8 type=0x6D"), "OK\n");
	Doc(h, LLD_CC_START_CALIBRATION);
	std::u16string doc;
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 6u);
	EXPECT_EQ(doc, u"<LYNMaintenanceStatus Code=\"6\">\n<Status>Calibration Complete With Error</Status>\n"
		       u"<ErrorCode>7</ErrorCode>\n<ErrorDescription>No documents are loaded in the scanner. Place a "
		       u"document in the scanner. Click on Retry to continue scanning.</ErrorDescription>\n"
		       u"<StatusText>An error occurred during the calibration.\nPlease run the calibration "
		       u"again.</StatusText>\n</LYNMaintenanceStatus>");
}

TEST_F(SessionTest, UnlockDuringCalibrationStopsTheThreadFirst)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	ASSERT_EQ(Emu("calibration-steps 1000"), "OK\n");
	HoldSteps();
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(WaitStepEntered(1));
	UnlockWhileStepsRunFreely(h);
	EXPECT_EQ(Status(h), 1u);
	const int after = StepsInLog();
	EXPECT_LT(after, 1000);
	// The thread is gone: the next lock, status and unlock add no step.
	EXPECT_EQ(Lock(h, 0), 0u);
	EXPECT_EQ(Status(h), 2u);
	EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u);
	EXPECT_EQ(StepsInLog(), after);
}

// The scanner says when its calibration has finished: a run ends complete
// only on its word, and one that has not finished after the steps it asked
// for ends with an error. Every run starts the scanner's calibration
// afresh, also after an interrupted one.
TEST_F(SessionTest, ACalibrationEndsOnTheScannersWord)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	std::u16string doc;
	// The scanner asks for 3 steps but, once started, has 50 to go.
	ASSERT_EQ(Emu("calibration-steps 3"), "OK\n");
	ASSERT_EQ(Emu("cmdfault hold opcode=0xAA type=0x60"), "OK\n");
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(Eventually([&] { return Field(Emu("gate"), "holding") == 1; }));
	ASSERT_EQ(Emu("calibration-steps 50"), "OK\n");
	OpenTheGate();
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 6u);
	EXPECT_NE(doc.find(u"<ErrorCode>32769</ErrorCode>"), std::u16string::npos) << ToUtf8Lossy(doc);

	// Interrupted after its first step...
	ASSERT_EQ(Emu("calibration-steps 3"), "OK\n");
	HoldSteps();
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(WaitStepEntered(StepsEntered() + 1));
	UnlockWhileStepsRunFreely(h);
	// ... the next run starts over and takes all its steps.
	ASSERT_EQ(Lock(h, 0), 0u);
	Emu("log clear");
	Doc(h, LLD_CC_START_CALIBRATION);
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 5u);
	std::vector<std::string> calibration;
	const std::string log = Emu("log");
	for (size_t p = 0; (p = log.find("cdb=", p)) != std::string::npos; p += 4) {
		const std::string cdb = log.substr(p + 4, 24);
		const std::string type = cdb.substr(6, 4);
		if (type == "006F" || type == "0060" || type == "006D")
			calibration.push_back(cdb.substr(0, 2) + ":" + type);
	}
	EXPECT_EQ(calibration, (std::vector<std::string> { "A8:006F", "AA:0060", "A8:006D", "A8:006D", "A8:006D" }))
		<< log;
}

// While a calibration command talks to the scanner nothing else does: a
// double-feed poll and a language change wait for it to end, and a tray
// move is refused. (Each call gets a short while to show that it does not
// wait; a call that waits passes whatever the time it gets.) The scanner
// counts the commands that reach it while one is held. (The reconnect
// after a device event is in session_fake_test.cpp: on a real device the
// event ends the step in flight.)
TEST_F(SessionTest, CommandsDuringACalibrationStepWaitForIt)
{
	// A long pause after each step: once the step in flight has ended, the
	// calibration leaves the device to others until it is stopped.
	SessionTimeouts t;
	t.command = 3000;
	t.longCommand = 3000;
	t.threadWait = 3000;
	t.calibrationStep = 600000;
	SetTimeoutOverrideForTest(&t);
	ASSERT_EQ(Emu("ability dfd-buttons on"), "OK\n");
	ASSERT_EQ(Emu("calibration-steps 100"), "OK\n");
	void *h = Open();
	auto withInput = [&](uint32_t code, std::vector<uint8_t> in, const char16_t *text) {
		return Call(h, code, text ? std::u16string_view(text) : std::u16string_view(), in.data(), in.size(), 4)
			.code;
	};
	struct Row {
		const char *what;
		std::function<uint32_t()> call;
		uint32_t code;
	};
	const Row rows[] = {
		{ "double-feed poll", [&] { return withInput(LLD_CC_POLL_BUTTON, {}, u"//Item[@ID=\"Button7\"]"); },
		  0 },
		{ "language change",
		  [&] {
			  return withInput(LLD_CC_SET_LCD_LANGUAGE, { 0x07, 0x04, 0, 0 }, nullptr);
		  },
		  0 },
		{ "tray move", [&] { return withInput(LLD_CC_SET_TRAY_HEIGHT, std::vector<uint8_t>(16, 1), nullptr); },
		  kLldWrongSequence },
	};
	for (const auto &r : rows) {
		ASSERT_EQ(Lock(h, 0), 0u) << r.what;
		HoldSteps();
		const long step = StepsEntered() + 1;
		Doc(h, LLD_CC_START_CALIBRATION);
		ASSERT_TRUE(WaitStepEntered(step)) << r.what;
		auto answer = std::async(std::launch::async, r.call);
		EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << r.what;
		ReleaseStep();
		EXPECT_EQ(answer.get(), r.code) << r.what;
		EXPECT_EQ(Field(Emu("gate"), "during"), 0) << r.what;
		UnlockWhileStepsRunFreely(h);
	}
}

// ---- device events ----

// A device event drops the connection under the holder: its next call
// reconnects, once.
TEST_F(SessionTest, DeviceEventMakesTheNextCallReconnect)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	// The button thread has its own connection open by then.
	ASSERT_TRUE(Eventually([&] { return Counter("interrupt-waiters") == 1; }));
	const long opens = Counter("opens");
	EXPECT_EQ(Do(h, LLD_CC_SESSION_STATE_CHANGED, 0x8000), 0u);
	EXPECT_EQ(Call(h, LLD_CC_GET_INFO).code, 0u);
	EXPECT_EQ(Counter("opens"), opens + 1);
	EXPECT_EQ(Call(h, LLD_CC_GET_INFO).code, 0u);
	EXPECT_EQ(Counter("opens"), opens + 1);
}

TEST_F(SessionTest, SessionEventEntersWhileAnotherCallHoldsTheScanner)
{
	void *h = Open();
	ASSERT_EQ(Lock(h, 0), 0u);
	HoldSteps();
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(WaitStepEntered(1));
	// The unlock holds the handle while it waits for the step to end (it
	// tries again when the probe below happened to hold the handle).
	std::thread holder([&] {
		while (Do(h, LLD_CC_UNLOCK) == 0xFFFFFFFFu)
			std::this_thread::yield();
	});
	// Until the holder has the handle, a plain call might still get in;
	// once it is refused (no result document), the holder is inside.
	while (Do(h, LLD_CC_GET_FIRMWARE_VERSION) != 0xFFFFFFFFu)
		std::this_thread::yield();
	EXPECT_EQ(Do(h, LLD_CC_SESSION_STATE_CHANGED, 0x4112), 0u);
	OpenTheGate();
	holder.join();
}

} // namespace
} // namespace m71k::lld
