// The session cases that still run on the scripted layers
// (fake_backend.h): each reaches a path the production command layer or the
// product's own supported document never takes, so the emulator cannot
// provoke it. Everything else of these cases runs on the emulator in
// session_test.cpp.
// - the warming-up status: the command layer maps no scanner answer to
//   "lamp warming up" (0x800B);
// - buttons, controls and indicators the product's document does not have
//   (Button16, Button-1, Rewind1, a control of an unknown type);
// - AReconnectDuringACalibrationStepWaitsForIt: the production device ends
//   the step in flight on the device event, so there is no step to wait for;
// - the ERP time-out at open and in the information document, and the tray
//   height: the model's inquiry reports no ERP time-out (only the settings'
//   patched copy does) and the command layer reports no tray-height feature;
// - the device cancel of a device event with no transfer in flight, which
//   never reaches the device.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "lld/session/button_thread.h"
#include "lld/session/named_objects.h"
#include "lld/session/power_region.h"
#include "tests/lld/power_registry.h"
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

TEST_F(SessionTest, StatusWhileTheLampWarmsUp)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	backend.scanner.testUnitReadyError = 0x800B;
	EXPECT_EQ(Status(h), 3u);
}

// ---- buttons ----

// Items that name no button slot of the 16 the scanner has.
TEST_F(SessionTest, PollButtonOutsideTheSlots)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	for (const char16_t *xpath :
	     { u"/Scanner/Buttons/List/Item[@ID=\"Button16\"]", u"/Scanner/Buttons/List/Item[@ID=\"Button-1\"]" }) {
		Call c;
		c.handle = h;
		c.code = LLD_CC_POLL_BUTTON;
		c.in = Bstr(std::u16string_view(xpath));
		c.outSize = 4;
		c.Run();
		uint32_t state;
		std::memcpy(&state, c.outBuf, 4);
		EXPECT_EQ(c.ResultCode(), kLldBadXmlValue) << ToUtf8Lossy(xpath);
		EXPECT_EQ(state, 0u) << ToUtf8Lossy(xpath);
		EXPECT_EQ(c.outSize, 0u) << ToUtf8Lossy(xpath);
	}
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

TEST_F(SessionTest, InformationDocumentWithErpAndTrayHeight)
{
	void *h = Open();
	const std::u16string doc = Doc(h, LLD_CC_GET_INFO);
	EXPECT_NE(doc.find(u"\t<PowerOffTimeout>240</PowerOffTimeout>\r\n"
			   u"\t<ERPTimeout>240</ERPTimeout>\r\n"
			   u"\t<TrayHeight>300</TrayHeight>\r\n"
			   u"\t<PadScanCount>"),
		  std::u16string::npos)
		<< ToUtf8Lossy(doc);
}

// ---- power time-outs ----

// Open clamps the ERP time-out the scanner holds into its range, as it
// does the power-off one.
TEST_F(SessionTest, ErpTimeoutClamping)
{
	struct Row {
		const char *what;
		uint32_t geo;
		bool disable;
		uint16_t sleep, erp;
		uint16_t wantErp;
	} rows[] = {
		{ "in range", 244, false, 15, 240, 240 },	{ "above max", 244, false, 15, 5000, 4320 },
		{ "zero allowed in NA", 244, false, 15, 0, 0 }, { "zero raised elsewhere", 276, false, 15, 0, 15 },
		{ "raised to sleep", 276, false, 60, 20, 60 },	{ "disabled", 276, true, 15, 240, 0 },
	};
	for (const auto &r : rows) {
		ModuleState::Get().ResetForTest();
		test::SetPowerRegistry(r.geo, r.disable);
		backend.scanner.Put16(70, r.sleep);
		backend.scanner.Put16(148, r.erp);
		void *h = Open();
		EXPECT_EQ(backend.scanner.Get16(148), r.wantErp) << r.what;
		Call close;
		close.handle = h;
		close.code = LLD_CC_CLOSE_DEVICE;
		close.Run();
	}
}

// ---- controls and indicators ----

TEST_F(SessionTest, ExecControlRewindAndUnknownTypes)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	struct Row {
		const char *what;
		const char16_t *xpath;
		uint32_t rc;
		const char *lastCommand;
	} rows[] = {
		{ "rewind", u"//Item[@ID=\"Rewind1\"]", 0, "ObjectPositionNew(2)" },
		{ "unknown type", u"//Item[@ID=\"Fly1\"]", kLldBadXmlValue, nullptr },
	};
	for (const auto &r : rows) {
		backend.scanner.ClearLog();
		EXPECT_EQ(Do(h, LLD_CC_EXEC_CONTROL, 1, r.xpath), r.rc) << r.what;
		const auto log = backend.scanner.Log();
		if (r.lastCommand) {
			ASSERT_FALSE(log.empty()) << r.what;
			EXPECT_EQ(log.back(), r.lastCommand) << r.what;
		} else {
			EXPECT_TRUE(log.empty()) << r.what;
		}
	}
}

// ---- device events ----

TEST_F(SessionTest, DeviceEventCancelsTheDevice)
{
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	EXPECT_EQ(Do(h, LLD_CC_SESSION_STATE_CHANGED, 0x8000), 0u);
	EXPECT_EQ(backend.scanner.cancels, 1);
}

} // namespace
} // namespace m71k::lld
