// The driver with its production layers against an in-process scanner
// emulator, reached through the public entry points: a fixture that starts
// one emulator per test in a temporary folder of its own, and helpers for
// one Control call. What a test needs the scanner to do it sets up through
// the emulator's control channel (Emu) or its firmware (m_emu).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/bstr.h"
#include "common/platform/utf.h"
#include "emulator/server/emulator_server.h"
#include "lld/entry/control_codes.h"
#include "lld/entry/lld_entry.h"
#include "lld/session/module_state.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"
#include "tests/support/testenv.h"

namespace m71k::lld::test {

struct Result {
	int64_t ret = 0;
	uint32_t code = 0xFFFFFFFF; // none: no result document
	std::u16string out;
	uint8_t outBuf[16] = {};
	size_t outSize = 0;

	uint32_t U32() const
	{
		uint32_t v;
		std::memcpy(&v, outBuf, 4);
		return v;
	}
};

inline Result Call(void *h, uint32_t code, std::u16string_view in = {}, const void *pIn = nullptr, size_t inSize = 0,
		   size_t outCapacity = 0)
{
	Result r;
	Bstr strIn;
	if (!in.empty())
		strIn = Bstr(in);
	BSTR out = nullptr, result = nullptr;
	r.outSize = outCapacity;
	r.ret = Control(h, code, strIn.Get(), &out, const_cast<void *>(pIn), inSize, r.outBuf, &r.outSize, &result);
	r.out = std::u16string(U16View(out));
	const std::u16string doc(U16View(result));
	const size_t p = doc.find(u"<ErrorCode>");
	if (p != std::u16string::npos)
		r.code = static_cast<uint32_t>(std::stoul(ToUtf8Lossy(doc.substr(p + 11))));
	SysFreeString(out);
	SysFreeString(result);
	return r;
}

inline uint32_t CallU32(void *h, uint32_t code, uint32_t value, std::u16string_view in = {})
{
	return Call(h, code, in, &value, sizeof(value)).code;
}

class EmulatorDriverTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ModuleState::Get().ResetForTest();
		m_dir = m71k::test::MakeTempDir("emu");
		setenv("M71K_EMU_DIR", m_dir.c_str(), 1);
		SessionTimeouts t;
		t.command = 3000;
		t.longCommand = 3000;
		t.threadWait = 3000;
		t.calibrationStep = 0;
		SetTimeoutOverrideForTest(&t);
		emu::EmulatorOptions o;
		o.dir = m_dir;
		o.serial = "EMU0001";
		o.present = true;
		o.engineFactory = emu::BuiltInEngine(o);
		m_emu = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(m_emu->Start(&error)) << error;
		m_path = ToUtf16Lossy(m_emu->DevicePath());
	}
	void TearDown() override
	{
		CloseAllScanners();
		m_emu.reset();
		SetTimeoutOverrideForTest(nullptr);
		std::error_code ignored;
		std::filesystem::remove_all(m_dir, ignored);
	}

	void *Open()
	{
		Result r = Call(nullptr, LLD_CC_OPEN_DEVICE, m_path, nullptr, 0, 8);
		EXPECT_EQ(r.ret, 1) << "open answered " << r.code;
		uint64_t h = 0;
		std::memcpy(&h, r.outBuf, 8);
		return reinterpret_cast<void *>(h);
	}
	void Close(void *h) { EXPECT_EQ(Call(h, LLD_CC_CLOSE_DEVICE).ret, 1); }
	uint32_t Lock(void *h, uint32_t ms) { return CallU32(h, LLD_CC_LOCK, ms); }
	std::string Emu(const std::string &line) { return m_emu->Control(line); }
	// Loads one simplex sheet and reads its job to the end.
	void ReadJob(void *h)
	{
		ASSERT_EQ(Emu("sheets 1 simplex lines=16").rfind("OK", 0), 0u);
		std::vector<uint8_t> buffer(1 << 18);
		uint32_t boundary = 0;
		for (int blocks = 0; blocks < 100 && boundary != 6; ++blocks) {
			size_t size = buffer.size();
			BSTR meta = nullptr;
			EXPECT_EQ(Read(h, buffer.data(), &size, &meta, &boundary), 1) << ToUtf8Lossy(U16View(meta));
			SysFreeString(meta);
		}
		EXPECT_EQ(boundary, 6u);
	}
	// A counter of the emulator's NVRAM record, as its control channel shows it.
	long NvramCounter(const std::string &name)
	{
		const std::string text = Emu("nvram");
		const size_t p = text.find(name + "=");
		return p == std::string::npos ? -1 : std::stol(text.substr(p + name.size() + 1));
	}

	std::string m_dir;
	std::unique_ptr<emu::EmulatorServer> m_emu;
	std::u16string m_path;
};

} // namespace m71k::lld::test
