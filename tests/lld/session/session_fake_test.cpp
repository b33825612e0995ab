// The session cases that still run on the scripted layers
// (fake_backend.h), each for a reason the emulator cannot remove:
// - StatusMachine: its warming-up row (unit-ready error 0x800B, status 3)
//   cannot come from the production command layer, which maps no sense
//   to that code;
// - PollButton, ExecControl, Indicators: rows for items only the scripted
//   supported document has (Button16, Button-1, Knob, Fly1, Rewind1, Led1);
// - OneButtonThreadForTheProcess: it counts the button event sources open
//   at once, which the emulator cannot tell from the session's handles;
// - AReconnectDuringACalibrationStepWaitsForIt: the production device ends
//   the step in flight on the device event;
// - PowerTimeoutClamping: with the production layers the session does not
//   see the ERP time-out ability, which the settings derive from the NVRAM
//   serial number, so open leaves the ERP time-out alone (the emulator's
//   information document has no ERPTimeout either); its rows also use the
//   scripted document's off maximum (480; the product's is 4320);
// - InformationDocument: the scripted identity (firmware 0123, default
//   firmware 0100, tray height 300) and every counter in one document; the
//   emulator's own document is checked in tests/lld/entry/emulator_test.cpp;
// - DeviceEventCancelsAndTheNextCallReconnects: it counts device cancels
//   with no transfer in flight.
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

// ---- calibration ----

// While a calibration command talks to the scanner, a reconnect after a
// device event waits for it to end. (The other commands of this rule run
// against the emulator in session_test.cpp. This one stays on the scripted
// device: there the device event leaves the step in flight running, while
// the production device ends it, so the reconnect no longer has a step to
// wait for.)
TEST_F(SessionTest, AReconnectDuringACalibrationStepWaitsForIt)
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
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.CloseTheGate();
	Doc(h, LLD_CC_START_CALIBRATION);
	ASSERT_TRUE(backend.scanner.WaitStepEntered(1));
	auto answer = std::async(std::launch::async, [&] {
		EXPECT_EQ(Do(h, LLD_CC_SESSION_STATE_CHANGED, 0x8000), 0u);
		return Doc(h, LLD_CC_GET_INFO);
	});
	EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
	backend.scanner.ReleaseStep();
	EXPECT_FALSE(answer.get().empty());
	{
		std::lock_guard<std::mutex> l(backend.scanner.lock);
		EXPECT_EQ(backend.scanner.overlaps, 0);
	}
	UnlockWhileStepsRunFreely(h);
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

// ---- power time-outs ----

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

// ---- controls and indicators ----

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

} // namespace
} // namespace m71k::lld
