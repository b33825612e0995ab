// A driver fixture over the fake layers, and a helper for one Control call.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/platform/bstr.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "lld/entry/control_codes.h"
#include "lld/entry/lld_entry.h"
#include "lld/session/module_state.h"
#include "lld/session/scanner_lld.h"
#include "tests/lld/control_call.h"
#include "tests/lld/session/fake_backend.h"

namespace m71k::lld::test {

using Call = ControlCall;

class DriverTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ModuleState::Get().ResetForTest();
		// The power region and the power-off switch live in the
		// registry, which outlasts a test in the same process
		// (--gtest_repeat): every test starts from the machine's
		// defaults.
		RegistryKey::DeleteTree(Hive::LocalMachine, u"software\\orvendale");
		SessionTimeouts t;
		t.command = 200;
		t.longCommand = 200;
		t.threadWait = 2000;
		t.calibrationStep = 0;
		SetTimeoutOverrideForTest(&t);
		backend.present.insert(kPath);
		SetBackendForTest(&backend);
	}
	void TearDown() override
	{
		CloseAllScanners();
		SetBackendForTest(nullptr);
		SetTimeoutOverrideForTest(nullptr);
	}

	void *Open()
	{
		Call c;
		c.code = LLD_CC_OPEN_DEVICE;
		c.in = Bstr(kPath);
		c.outSize = 8;
		c.Run();
		EXPECT_EQ(c.ret, 1) << ToUtf8Lossy(c.Result());
		EXPECT_EQ(c.outSize, 8u);
		uint64_t h;
		std::memcpy(&h, c.outBuf, 8);
		return reinterpret_cast<void *>(h);
	}

	// A device-bound call with a 4-byte input value; answers its result code.
	uint32_t Do(void *h, uint32_t code, uint32_t value = 0, const char16_t *in = nullptr)
	{
		Call c;
		c.handle = h;
		c.code = code;
		if (in)
			c.in = Bstr(std::u16string_view(in));
		c.inBuf.resize(4);
		std::memcpy(c.inBuf.data(), &value, 4);
		c.Run();
		return c.ResultCode();
	}
	uint32_t Lock(void *h, uint32_t ms = 0) { return Do(h, LLD_CC_LOCK, ms); }
	// Unlocks from another thread while the calibration steps are let run
	// freely: the unlock must end a calibration whatever its steps do.
	void UnlockWhileStepsRunFreely(void *h)
	{
		std::thread unlock([&] { EXPECT_EQ(Do(h, LLD_CC_UNLOCK), 0u); });
		backend.scanner.OpenTheGate();
		unlock.join();
	}
	uint32_t Status(void *h)
	{
		Call c;
		c.handle = h;
		c.code = LLD_CC_GET_STATUS;
		c.outSize = 4;
		c.Run();
		uint32_t v;
		std::memcpy(&v, c.outBuf, 4);
		return v;
	}

	FakeBackend backend;
};

} // namespace m71k::lld::test
