// The scanner session over the fake layers: status machine, buttons,
// calibration, information document, counters, power time-outs, controls,
// LCD requests and device events.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "common/platform/registry.h"
#include "lld/session/button_thread.h"
#include "lld/session/named_objects.h"
#include "lld/session/power_region.h"
#include "tests/lld/session/driver_fixture.h"

namespace m71k::lld {
namespace {

using test::Call;
using SessionTest = test::DriverTest;

std::u16string Doc(void *h, uint32_t code, uint32_t *rc = nullptr)
{
	Call c;
	c.handle = h;
	c.code = code;
	c.Run();
	if (rc)
		*rc = c.ResultCode();
	return c.Out();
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

TEST_F(SessionTest, StatusMachine)
{
	void *h = Open();
	EXPECT_EQ(Status(h), 1u);
	EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u); // not locked: logged, still 0
	EXPECT_EQ(Lock(h), 0u);
	EXPECT_EQ(Status(h), 2u);
	EXPECT_EQ(Lock(h), 0u); // already locked
	EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u);
	EXPECT_EQ(Status(h), 1u);

	struct Row {
		uint32_t turError;
		uint32_t status;
	} rows[] = { { 0, 2 }, { 7, 2 }, { 0x800B, 3 }, { 9, 1 } };
	EXPECT_EQ(Lock(h), 0u);
	for (const auto &r : rows) {
		backend.scanner.testUnitReadyError = r.turError;
		EXPECT_EQ(Status(h), r.status) << r.turError;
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
	EXPECT_EQ(Lock(a), 0u);
	EXPECT_EQ(Lock(b, 10), kLldInUse);
	EXPECT_EQ(Lock(b, 10), kLldInUse);
	EXPECT_EQ(Do(a, LLD_CC_UNLOCK), 0u);
	EXPECT_EQ(Lock(b, 10), 0u);
}

// ---- buttons ----

class ButtonTest : public SessionTest
{
protected:
	void Press(std::array<uint8_t, 16> event)
	{
		int waits;
		{
			std::lock_guard<std::mutex> l(backend.buttons.lock);
			waits = backend.buttons.waits;
		}
		backend.buttons.Push(event);
		ASSERT_TRUE(backend.buttons.Drained(waits));
	}
};

TEST_F(ButtonTest, PollButtonsDocument)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	Press({ 0x82, 2, 3, 0, 0, 0, 4 });
	EXPECT_EQ(Doc(h, LLD_CC_POLL_BUTTONS),
		  u"<Buttons>\r\n"
		  u"<Button ID=\"2\">\r\n<Event Function=\"4\">Short</Event>\r\n"
		  u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button2\"]]]></XPath>\r\n</Button>\r\n"
		  u"<Button ID=\"3\">\r\n<Event Function=\"4\">Short</Event>\r\n"
		  u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button3\"]]]></XPath>\r\n</Button>\r\n"
		  u"</Buttons>");
	EXPECT_EQ(Doc(h, LLD_CC_POLL_BUTTONS), u"<Buttons>\r\n</Buttons>");

	Press({ 0xC1, 3, 0, 0, 0, 0, 1 });
	EXPECT_NE(Doc(h, LLD_CC_POLL_BUTTONS).find(u"<Event Function=\"1\">Long</Event>"), std::u16string::npos);
}

TEST_F(ButtonTest, PollButton)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	Press({ 0xC1, 2, 0, 0, 0, 0, 1 });
	struct Row {
		const char16_t *xpath;
		uint32_t rc;
		uint32_t state;
	} rows[] = {
		{ u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]", 0, 2 },
		{ u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]", 0, 0 }, // the poll cleared it
		{ u"/Scanner/Buttons/List/Item[@ID=\"Button16\"]", kLldBadXmlValue, 0 },
		{ u"/Scanner/Buttons/List/Item[@ID=\"Button-1\"]", kLldBadXmlValue, 0 },
		{ u"/Scanner/Buttons/List/Item[@ID=\"Knob\"]", kLldInternal, 0 },
		{ u"/Scanner/Buttons/List/Item[@ID=\"Nowhere\"]", kLldBadXmlValue, 0 },
		{ u"/Scanner/Buttons/List/Item[", kLldBadXmlValue, 0 },
	};
	for (const auto &r : rows) {
		Call c;
		c.handle = h;
		c.code = LLD_CC_POLL_BUTTON;
		c.in = Bstr(std::u16string_view(r.xpath));
		c.outSize = 4;
		c.Run();
		uint32_t state;
		std::memcpy(&state, c.outBuf, 4);
		EXPECT_EQ(c.ResultCode(), r.rc) << ToUtf8Lossy(r.xpath);
		EXPECT_EQ(state, r.state) << ToUtf8Lossy(r.xpath);
		EXPECT_EQ(c.outSize, r.rc == 0 ? 4u : 0u);
	}
}

TEST_F(ButtonTest, DoubleFeedButtonsWorkInAnyStatus)
{
	void *h = Open();
	backend.scanner.dfdState = 3; // Stop
	Call ignore;
	ignore.handle = h;
	ignore.code = LLD_CC_POLL_BUTTON;
	ignore.in = Bstr(u"//Item[@ID=\"Button7\"]");
	ignore.outSize = 4;
	ignore.Run();
	EXPECT_EQ(ignore.ResultCode(), 0u);
	EXPECT_EQ(ignore.outBuf[0], 0);
	Call stop;
	stop.handle = h;
	stop.code = LLD_CC_POLL_BUTTON;
	stop.in = Bstr(u"//Item[@ID=\"Button8\"]");
	stop.outSize = 4;
	stop.Run();
	EXPECT_EQ(stop.ResultCode(), 0u);
	EXPECT_EQ(stop.outBuf[0], 1);
}

// Every Read clears the double-feed decision: a decision of one job that
// nobody asked for must not hide the decisions of the next.
TEST_F(ButtonTest, DoubleFeedDecisionsDoNotOutliveTheirJob)
{
	backend.withPipeline = true;
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	auto poll = [&](const char16_t *xpath) {
		Call c;
		c.handle = h;
		c.code = LLD_CC_POLL_BUTTON;
		c.in = Bstr(std::u16string_view(xpath));
		c.outSize = 4;
		c.Run();
		EXPECT_EQ(c.ResultCode(), 0u);
		return c.outBuf[0];
	};
	auto job = [&] {
		uint8_t buf[16];
		size_t size = sizeof(buf);
		uint32_t boundary = 0;
		BSTR meta = nullptr;
		EXPECT_EQ(Read(h, buf, &size, &meta, &boundary), 1);
		SysFreeString(meta);
	};
	job();
	backend.scanner.dfdState = 3; // the operator chose Stop; the HAL asks for Ignore only
	EXPECT_EQ(poll(u"//Item[@ID=\"Button7\"]"), 0);
	job();
	backend.scanner.dfdState = 1; // the next double feed: Ignore
	EXPECT_EQ(poll(u"//Item[@ID=\"Button7\"]"), 1);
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

TEST_F(ButtonTest, OneButtonThreadForTheProcess)
{
	void *a = Open();
	void *b = Open();
	{
		std::lock_guard<std::mutex> l(backend.buttons.lock);
		EXPECT_EQ(backend.buttons.maxThreads, 1);
	}
	Call close;
	close.handle = a;
	close.code = LLD_CC_CLOSE_DEVICE;
	close.Run();
	{
		std::lock_guard<std::mutex> l(backend.buttons.lock);
		EXPECT_EQ(backend.buttons.threads, 1); // b is still open
	}
	Call closeB;
	closeB.handle = b;
	closeB.code = LLD_CC_CLOSE_DEVICE;
	closeB.Run();
	std::lock_guard<std::mutex> l(backend.buttons.lock);
	EXPECT_EQ(backend.buttons.threads, 0);
}

TEST_F(ButtonTest, ThreadBacksOffAndStopsWhenTheDeviceStaysAway)
{
	void *h = Open();
	// Only once the thread is blocked in its first wait does the error
	// reach that wait, so that "waited again" below means it reopened.
	ASSERT_TRUE(backend.buttons.Drained(0));
	int waits;
	{
		std::lock_guard<std::mutex> l(backend.buttons.lock);
		waits = backend.buttons.waits;
		backend.buttons.errors.push_back(ERROR_DEVICE_NOT_CONNECTED);
		backend.buttons.cond.notify_all();
	}
	// The thread reopens (the fake always can) and waits again.
	ASSERT_TRUE(backend.buttons.Drained(waits));
	EXPECT_EQ(Lock(h), 0u);
	Press({ 0x81, 2, 0, 0, 0, 0, 0 });
	EXPECT_NE(Doc(h, LLD_CC_POLL_BUTTONS).find(u"Button2"), std::u16string::npos);
}

// ---- calibration ----

uint32_t CalibrationStatus(void *h, std::u16string *doc = nullptr)
{
	Call c;
	c.handle = h;
	c.code = LLD_CC_GET_CALIBRATION_STATUS;
	c.inBuf = { 0 };
	c.outSize = 4;
	c.Run();
	EXPECT_EQ(c.ResultCode(), 0u);
	if (doc)
		*doc = c.Out();
	uint32_t v;
	std::memcpy(&v, c.outBuf, 4);
	return v;
}

uint32_t WaitCalibrationEnd(void *h, std::u16string &doc)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	uint32_t code;
	while (((code = CalibrationStatus(h, &doc)) == 2 || code == 4) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	return code;
}

TEST_F(SessionTest, CalibrationRunsItsStepsWithRisingProgress)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.gateSteps = true;
	std::u16string start = Doc(h, LLD_CC_START_CALIBRATION);
	EXPECT_EQ(start.rfind(u"<LYNMaintenanceStatus Code=\"2\"><CancelAbility>Off</CancelAbility>\n", 0), 0u);
	EXPECT_EQ(Status(h), 5u);
	EXPECT_EQ(Do(h, LLD_CC_POLL_BUTTONS), kLldWrongSequence);

	std::u16string doc;
	const char16_t *progress[] = { u"<Progress>0</Progress>", u"<Progress>33</Progress>",
				       u"<Progress>66</Progress>" };
	for (int step = 1; step <= 3; ++step) {
		ASSERT_TRUE(backend.scanner.WaitStepEntered(step));
		EXPECT_EQ(CalibrationStatus(h, &doc), 4u);
		EXPECT_NE(doc.find(progress[step - 1]), std::u16string::npos) << ToUtf8Lossy(doc);
		backend.scanner.ReleaseStep();
	}
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 5u);
	EXPECT_EQ(doc, u"<LYNMaintenanceStatus Code=\"5\">\n<Status>Calibration Complete</Status>\n"
		       u"<StatusText>Calibration completed successfully</StatusText>\n</LYNMaintenanceStatus>");
	EXPECT_EQ(Status(h), 2u);
	EXPECT_EQ(CalibrationStatus(h), 1u); // idle: calibrated

	// A second calibration runs again.
	backend.scanner.gateSteps = false;
	Doc(h, LLD_CC_START_CALIBRATION);
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 5u);
}

TEST_F(SessionTest, FailingCalibrationStepReportsItsError)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.Fail("CalibrationStep", 7);
	Doc(h, LLD_CC_START_CALIBRATION);
	std::u16string doc;
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 6u);
	EXPECT_EQ(doc, u"<LYNMaintenanceStatus Code=\"6\">\n<Status>Calibration Complete With Error</Status>\n"
		       u"<ErrorCode>7</ErrorCode>\n<ErrorDescription>No paper loaded.</ErrorDescription>\n"
		       u"<StatusText>An error occurred during the calibration.\nPlease run the calibration "
		       u"again.</StatusText>\n</LYNMaintenanceStatus>");
}

TEST_F(SessionTest, UnlockDuringCalibrationStopsTheThreadFirst)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.calibrationSteps = 1000;
	backend.scanner.gateSteps = true;
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(backend.scanner.WaitStepEntered(1));
	UnlockWhileStepsRunFreely(h);
	EXPECT_EQ(Status(h), 1u);
	auto steps = [&] {
		int n = 0;
		for (const auto &c : backend.scanner.Log())
			n += c == "CalibrationStep";
		return n;
	};
	const int after = steps();
	EXPECT_LT(after, 1000);
	// The thread is gone: the next lock, status and unlock add no step.
	EXPECT_EQ(Lock(h), 0u);
	EXPECT_EQ(Status(h), 2u);
	EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u);
	EXPECT_EQ(steps(), after);
}

// The scanner says when its calibration has finished: a run ends complete
// only on its word, and one that has not finished after the steps it asked
// for ends with an error. Every run starts the scanner's calibration
// afresh, also after an interrupted one.
TEST_F(SessionTest, ACalibrationEndsOnTheScannersWord)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	std::u16string doc;
	backend.scanner.neverFinishes = true;
	Doc(h, LLD_CC_START_CALIBRATION);
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 6u);
	EXPECT_NE(doc.find(u"<ErrorCode>32769</ErrorCode>"), std::u16string::npos) << ToUtf8Lossy(doc);

	// Interrupted after its first step...
	backend.scanner.neverFinishes = false;
	backend.scanner.gateSteps = true;
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(backend.scanner.WaitStepEntered(backend.scanner.stepsEntered + 1));
	UnlockWhileStepsRunFreely(h);
	// ... the next run starts over and takes all its steps.
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.ClearLog();
	Doc(h, LLD_CC_START_CALIBRATION);
	EXPECT_EQ(WaitCalibrationEnd(h, doc), 5u);
	EXPECT_EQ(backend.scanner.Log(), (std::vector<std::string> { "ReadCalibrationSteps", "CalibrationStep(first)",
								     "CalibrationStep", "CalibrationStep" }));
}

// While a calibration command talks to the scanner nothing else does: a
// double-feed poll, a language change and a reconnect after a device event
// wait for it to end, and a tray move is refused. (Each call gets a short
// while to show that it does not wait; a call that waits passes whatever
// the time it gets.)
TEST_F(SessionTest, CommandsDuringACalibrationStepWaitForIt)
{
	// A long pause after each step: once the step in flight has ended, the
	// calibration leaves the device to others until it is stopped.
	SessionTimeouts t;
	t.command = 200;
	t.longCommand = 200;
	t.threadWait = 2000;
	t.calibrationStep = 600000;
	SetTimeoutOverrideForTest(&t);
	void *h = Open();
	backend.scanner.calibrationSteps = 100;
	auto withInput = [&](uint32_t code, std::vector<uint8_t> in, const char16_t *text) {
		Call c;
		c.handle = h;
		c.code = code;
		c.inBuf = std::move(in);
		if (text)
			c.in = Bstr(std::u16string_view(text));
		c.outSize = 4;
		c.Run();
		return c.ResultCode();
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
		{ "reconnect after a device event",
		  [&] {
			  EXPECT_EQ(Do(h, LLD_CC_SESSION_STATE_CHANGED, 0x8000), 0u);
			  return Doc(h, LLD_CC_GET_INFO).empty() ? 1u : 0u;
		  },
		  0 },
		{ "tray move", [&] { return withInput(LLD_CC_SET_TRAY_HEIGHT, std::vector<uint8_t>(16, 1), nullptr); },
		  kLldWrongSequence },
	};
	for (const auto &r : rows) {
		ASSERT_EQ(Lock(h), 0u);
		backend.scanner.CloseTheGate();
		const int step = backend.scanner.stepsEntered + 1;
		Doc(h, LLD_CC_START_CALIBRATION);
		ASSERT_TRUE(backend.scanner.WaitStepEntered(step)) << r.what;
		auto answer = std::async(std::launch::async, r.call);
		EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << r.what;
		backend.scanner.ReleaseStep();
		EXPECT_EQ(answer.get(), r.code) << r.what;
		{
			std::lock_guard<std::mutex> l(backend.scanner.lock);
			EXPECT_EQ(backend.scanner.overlaps, 0) << r.what;
		}
		UnlockWhileStepsRunFreely(h);
	}
}

// ---- information and counters ----

TEST_F(SessionTest, InformationDocument)
{
	void *h = Open();
	const std::u16string doc = Doc(h, LLD_CC_GET_INFO);
	EXPECT_EQ(doc, u"<LYNScanner>\r\n"
		       u"\t<ProductName><![CDATA[Kovan M71k Scanner]]></ProductName>\r\n"
		       u"\t<VendorName><![CDATA[Kovan Incorporated]]></VendorName>\r\n"
		       u"\t<ModelID><![CDATA[7100]]></ModelID>\r\n"
		       u"\t<VendorID><![CDATA[2F71]]></VendorID>\r\n"
		       u"\t<ScannerModel><![CDATA[M71k]]></ScannerModel>\r\n"
		       u"\t<SerialNumber><![CDATA[KV0001234]]></SerialNumber>\r\n"
		       u"\t<FirmwareVersion><![CDATA[0123]]></FirmwareVersion>\r\n"
		       u"\t<DriverVersion><![CDATA[1, 0, 0, 0]]></DriverVersion>\r\n"
		       u"\t<TWAINDSVersion><![CDATA[X, X, X, X]]></TWAINDSVersion>\r\n"
		       u"\t<DateOfManufacture><![CDATA[2025 03 14]]></DateOfManufacture>\r\n"
		       u"\t<DateOfFirstScan><![CDATA[2026 04 02]]></DateOfFirstScan>\r\n"
		       u"\t<PowerSaveTimeout>15</PowerSaveTimeout>\r\n"
		       u"\t<PowerOffTimeout>240</PowerOffTimeout>\r\n"
		       u"\t<ERPTimeout>240</ERPTimeout>\r\n"
		       u"\t<TrayHeight>300</TrayHeight>\r\n"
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
		       u"\t<CanUpdateFirmware>0</CanUpdateFirmware>\r\n"
		       u"\t<DefaultFirmwareVersion><![CDATA[0100]]></DefaultFirmwareVersion>\r\n"
		       u"</LYNScanner>\r\n");
	// The brief lock taken for the NVM read is gone again.
	EXPECT_EQ(Status(h), 1u);
}

TEST_F(SessionTest, CounterResetKeepsCountsMadeSinceOpen)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.Put32(4, 1234); // the scanner counted pages since open
	EXPECT_EQ(Do(h, LLD_CC_RESET_SCANNER_COUNTER, 0, u"/LYNScanner/CleanCounter"), 0u);
	EXPECT_EQ(backend.scanner.Get32(163), 0u);
	EXPECT_EQ(backend.scanner.Get32(4), 1234u);
	EXPECT_EQ(backend.scanner.Get32(73), 900u);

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
	EXPECT_EQ(backend.scanner.Get32(73), 5u);
}

// ---- power time-outs ----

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

// Open clamps what the scanner holds into the allowed ranges.
TEST_F(SessionTest, PowerTimeoutClamping)
{
	struct Row {
		const char *what;
		uint32_t geo;
		bool disable;
		uint16_t sleep, off, erp;
		uint16_t wantSleep, wantOff, wantErp;
	} rows[] = {
		{ "in range", 244, false, 15, 240, 240, 15, 240, 240 },
		{ "sleep above max", 244, false, 200, 240, 240, 120, 240, 240 },
		{ "sleep below min", 244, false, 0, 240, 240, 1, 240, 240 },
		{ "off above max", 244, false, 15, 600, 5000, 15, 480, 4320 },
		{ "zero allowed in NA", 244, false, 15, 0, 0, 15, 0, 0 },
		{ "zero raised elsewhere", 276, false, 15, 0, 0, 15, 15, 15 },
		{ "off raised to sleep", 276, false, 60, 20, 20, 60, 60, 60 },
		{ "disabled", 276, true, 15, 240, 240, 15, 0, 0 },
	};
	for (const auto &r : rows) {
		ModuleState::Get().ResetForTest();
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"software\\orvendale", key), 0u);
		key.SetDword(u"GeoID", r.geo);
		key.SetDword(u"DisablePowerOff", r.disable ? 1 : 0);
		backend.scanner.Put16(70, r.sleep);
		backend.scanner.Put16(122, r.off);
		backend.scanner.Put16(148, r.erp);
		void *h = Open();
		EXPECT_EQ(backend.scanner.Get16(70), r.wantSleep) << r.what;
		EXPECT_EQ(backend.scanner.Get16(122), r.wantOff) << r.what;
		EXPECT_EQ(backend.scanner.Get16(148), r.wantErp) << r.what;
		Call close;
		close.handle = h;
		close.code = LLD_CC_CLOSE_DEVICE;
		close.Run();
	}
}

TEST_F(SessionTest, FailedTimeoutWriteRestoresTheSettings)
{
	void *h = Open();
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, u"<Doc><SleepTimeout>15</SleepTimeout></Doc>"), 0u);
	backend.scanner.ClearLog();
	// Unchanged value: nothing is sent.
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, u"<Doc><SleepTimeout>15</SleepTimeout></Doc>"), 0u);
	EXPECT_TRUE(backend.scanner.Log().empty());

	backend.scanner.Fail("SendPowerSavingTime", 9);
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, u"<Doc><SleepTimeout>30</SleepTimeout></Doc>"), 9u);
	EXPECT_EQ(Doc(h, LLD_CC_GET_CURRENT), u"<Doc><SleepTimeout>15</SleepTimeout></Doc>");
	EXPECT_NE(Doc(h, LLD_CC_GET_INFO).find(u"<PowerSaveTimeout>15</PowerSaveTimeout>"), std::u16string::npos);
	EXPECT_EQ(Status(h), 1u);

	backend.scanner.failing.clear();
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, u"<Doc><SleepTimeout>30</SleepTimeout></Doc>"), 0u);
	EXPECT_EQ(backend.scanner.Get16(70), 30u);
	EXPECT_EQ(Do(h, LLD_CC_SET_CURRENT, 0, u"<Bad/>"), kLldBadXmlValue);
}

// ---- controls, indicators, LCD ----

TEST_F(SessionTest, ExecControl)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	struct Row {
		const char *what;
		const char16_t *xpath;
		uint32_t value;
		bool mediaFails;
		uint32_t rc;
		const char *lastCommand;
	} rows[] = {
		{ "load", u"//Item[@ID=\"Load1\"]", 1, false, 0, "MediaCheck" },
		{ "load, no paper", u"//Item[@ID=\"Load1\"]", 1, true, 7, "MediaCheck" },
		{ "eject", u"//Item[@ID=\"Eject1\"]", 1, false, 0, "ObjectPositionNew(1)" },
		{ "eject, no paper", u"//Item[@ID=\"Eject1\"]", 1, true, 7, "MediaCheck" },
		{ "eject false", u"//Item[@ID=\"Eject1\"]", 0, false, 0, nullptr },
		{ "rewind", u"//Item[@ID=\"Rewind1\"]", 1, false, 0, "ObjectPositionNew(2)" },
		{ "lamp", u"//Item[@ID=\"Lamp1\"]", 1, false, 0, nullptr },
		{ "unknown type", u"//Item[@ID=\"Fly1\"]", 1, false, kLldBadXmlValue, nullptr },
		{ "not a control", u"//Item[@ID=\"Cover1\"]", 1, false, kLldBadXmlValue, nullptr },
	};
	for (const auto &r : rows) {
		backend.scanner.failing.clear();
		if (r.mediaFails)
			backend.scanner.Fail("MediaCheck", 7);
		backend.scanner.ClearLog();
		EXPECT_EQ(Do(h, LLD_CC_EXEC_CONTROL, r.value, r.xpath), r.rc) << r.what;
		const auto log = backend.scanner.Log();
		if (r.lastCommand) {
			ASSERT_FALSE(log.empty()) << r.what;
			EXPECT_EQ(log.back(), r.lastCommand) << r.what;
		} else {
			EXPECT_TRUE(log.empty()) << r.what;
		}
	}
}

// A media sensor answers for the document source it sits in (three levels
// up in the supported document); other sensors answer from the unit-ready
// test.
TEST_F(SessionTest, PollSensor)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	struct Row {
		const char *what;
		const char16_t *xpath;
		uint8_t mediaStatus;
		uint32_t testUnitReadyError;
		uint32_t rc;
		uint32_t state;
	} rows[] = {
		{ "paper in the feeder", u"//Item[@ID=\"PaperPresentADF\"]", 0x01, 0, 0, 1 },
		{ "no paper", u"//Item[@ID=\"PaperPresentADF\"]", 0x00, 0, 0, 0 },
		{ "paper elsewhere", u"//Item[@ID=\"PaperPresentADF\"]", 0x11, 0, 0, 0 },
		{ "cover closed", u"//Item[@ID=\"Cover1\"]", 0x01, 0, 0, 0 },
		{ "cover open", u"//Item[@ID=\"Cover1\"]", 0x01, kScannerErrCoverOpen, 0, 1 },
		{ "cover, other error", u"//Item[@ID=\"Cover1\"]", 0x01, 9, 9, 0 },
		{ "not a polled sensor", u"//Item[@ID=\"Ultrasonic\"]", 0x01, 0, kLldInternal, 0 },
		{ "no such node", u"//Item[@ID=\"Nowhere\"]", 0x01, 0, kLldBadXmlValue, 0 },
		{ "the parent of the root", u"..", 0x01, 0, kLldBadXmlValue, 0 },
	};
	for (const auto &r : rows) {
		backend.scanner.mediaStatus = r.mediaStatus;
		backend.scanner.testUnitReadyError = r.testUnitReadyError;
		Call c;
		c.handle = h;
		c.code = LLD_CC_POLL_SENSOR;
		c.in = Bstr(std::u16string_view(r.xpath));
		c.outSize = 4;
		c.Run();
		uint32_t state = 0;
		std::memcpy(&state, c.outBuf, 4);
		EXPECT_EQ(c.ResultCode(), r.rc) << r.what;
		EXPECT_EQ(state, r.state) << r.what;
	}
}

TEST_F(SessionTest, Indicators)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	EXPECT_EQ(Do(h, LLD_CC_SET_INDICATOR, 10, u"//Item[@ID=\"Segment1\"]"), kLldBadParameter);
	EXPECT_EQ(Do(h, LLD_CC_SET_INDICATOR, 9, u"//Item[@ID=\"Segment1\"]"), 0u);
	EXPECT_EQ(backend.scanner.Log().back(), "SendLEDNum(9)");

	Call get;
	get.handle = h;
	get.code = LLD_CC_GET_INDICATOR;
	get.in = Bstr(u"//Item[@ID=\"Segment1\"]");
	get.outSize = 4;
	get.Run();
	EXPECT_EQ(get.ResultCode(), 0u);
	EXPECT_EQ(get.outBuf[0], 5);
	Call led;
	led.handle = h;
	led.code = LLD_CC_GET_INDICATOR;
	led.in = Bstr(u"//Item[@ID=\"Led1\"]");
	led.Run();
	EXPECT_EQ(led.ResultCode(), kLldBadXmlValue);
}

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
		Call c;
		c.handle = h;
		c.code = LLD_CC_WRITE_LCD_RECORD;
		c.in = Bstr(std::u16string_view(r.request));
		c.inBuf.assign(r.size, 0xAB);
		c.Run();
		EXPECT_EQ(c.ResultCode(), r.rc) << r.what;
	}
	const auto &rec = backend.lastCommands->lastDisplayRecord;
	ASSERT_EQ(rec.size(), 2182u);
	EXPECT_EQ(rec[7] | rec[8] << 8, 4002);
	EXPECT_EQ(rec[9], 2);
}

TEST_F(SessionTest, LcdStringPayloadIsTextNotAnAddress)
{
	void *h = Open();
	Call c;
	c.handle = h;
	c.code = LLD_CC_SEND_LCD_STRING;
	c.inBuf.assign(24, 0);
	const char text[8] = { 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H' };
	std::memcpy(c.inBuf.data() + 8, text, 8);
	c.Run();
	EXPECT_EQ(c.ResultCode(), 0u);
	const auto &rec = backend.lastCommands->lastLcdRecord;
	ASSERT_EQ(rec.size(), 265u);
	EXPECT_EQ(rec[8], 8);
	EXPECT_EQ(std::string(rec.begin() + 11, rec.begin() + 19), "ABCDEFGH");
}

TEST_F(SessionTest, LcdTextsAreCutToTheRecord)
{
	void *h = Open();
	const std::u16string longText(200, u'x');
	const std::u16string tooLong(255, u'y');
	EXPECT_EQ(Do(h, LLD_CC_SEND_LCD_TEXT, 1, (u"\t\t" + longText + u"\tsecond").c_str()), 0u);
	const auto &rec = backend.lastCommands->lastLcdRecord;
	ASSERT_EQ(rec.size(), 265u);
	EXPECT_EQ(rec[9] << 8 | rec[10], 254);
	EXPECT_EQ(Do(h, LLD_CC_SEND_LCD_TEXT, 1, (u"\t\t" + tooLong + u"\tsecond").c_str()), kLldBadXmlValue);
}

// ---- device events ----

TEST_F(SessionTest, DeviceEventCancelsAndTheNextCallReconnects)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	const int opens = backend.scanner.opens;
	EXPECT_EQ(Do(h, LLD_CC_SESSION_STATE_CHANGED, 0x8000), 0u);
	EXPECT_EQ(backend.scanner.cancels, 1);
	Doc(h, LLD_CC_GET_INFO);
	EXPECT_EQ(backend.scanner.opens, opens + 1);
	Doc(h, LLD_CC_GET_INFO);
	EXPECT_EQ(backend.scanner.opens, opens + 1);
}

TEST_F(SessionTest, SessionEventEntersWhileAnotherCallHoldsTheScanner)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.gateSteps = true;
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(backend.scanner.WaitStepEntered(1));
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
	{
		std::lock_guard<std::mutex> l(backend.scanner.lock);
		backend.scanner.gateSteps = false;
		backend.scanner.stepsReleased = 1 << 30;
		backend.scanner.changed.notify_all();
	}
	holder.join();
}

} // namespace
} // namespace m71k::lld
