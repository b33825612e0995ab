// The entry points: flag and size checks, handles, device-less documents
// and the result document, with the production layers and the in-process
// emulator. What needs scripted layers is in entry_fake_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "common/platform/bstr.h"
#include "common/platform/utf.h"
#include "common/platform/xproc.h"
#include "lld/entry/control_codes.h"
#include "lld/entry/lld_entry.h"
#include "lld/session/model.h"
#include "lld/session/module_state.h"
#include "lld/session/named_objects.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"
#include "lld/settings/resources.h"
#include "tests/lld/control_call.h"
#include "tests/lld/emu_driver_fixture.h"
#include "tests/support/testenv.h"

namespace m71k::lld {
namespace {

using Call = test::ControlCall;

using EntryTest = test::EmulatorDriverTest;

// DriverResultText gives a fixed text for each known code and an empty optional for codes without
// one, such as 0 and 7. BuildResultDocument writes the code in decimal, so 0x8008 (32768 + 8)
// appears as 32776, followed by the description it was handed.
TEST(ResultCodes, TextsAndDocument)
{
	struct Row {
		uint32_t code;
		const char16_t *text;
	} rows[] = {
		{ 2, u"An item is jammed in the scanner." },
		{ 0x8003, u"An invalid device handle has been passed to the LLD." },
		{ 0x8007, u"Wrong command sequence" },
		{ 0x8008, u"The scanner is in use by another application." },
		{ 0x800A, u"The requested function is not implemented in the LLD." },
		{ 0x800C, u"The LLD accepted the settings but at least one value was adjusted to an allowed value." },
	};
	// The code is streamed with each failure, so a failing expectation names its row.
	for (const auto &r : rows)
		EXPECT_EQ(DriverResultText(r.code), std::u16string_view(r.text)) << r.code;
	EXPECT_FALSE(DriverResultText(0).has_value());
	EXPECT_FALSE(DriverResultText(7).has_value());
	EXPECT_EQ(BuildResultDocument(0x8008, u"The scanner is in use by another application."),
		  u"<Result><ErrorCode>32776</ErrorCode><Description>The scanner is in use by another "
		  u"application.</Description></Result>");
}

// The set refuses a repeated byte, so two codes sharing a low byte would fail, for example
// 0x80000021 and 0xA0000021 (both 0x21), and the failure names the second code.
TEST(ControlCodes, LowBytesAreUnique)
{
	std::set<uint8_t> seen;
	for (const auto &c : kControlCodes)
		EXPECT_TRUE(seen.insert(static_cast<uint8_t>(c.code)).second) << c.name;
}

// The hardware reset is not supported: it answers as every unsupported
// operation does (0, "not implemented" in the result document), so a
// caller that tests for non-zero never takes it for done.
TEST_F(EntryTest, HardwareResetIsNotSupported)
{
	Call c;
	c.code = LLD_CC_RESET_HARDWARE;
	c.handle = Open();
	// Lock answers 0 on success, so the reset below is refused for itself and not for a missing
	// lock.
	ASSERT_EQ(Lock(c.handle, 0), 0u);
	// Clearing the emulator's log first makes the later "OK 0" count only traffic caused by the
	// reset call.
	ASSERT_EQ(Emu("log clear"), "OK\n");
	c.Run();
	EXPECT_EQ(c.ret, 0);
	EXPECT_EQ(c.ResultCode(), kLldNotImplemented);
	EXPECT_EQ(Emu("log"), "OK 0\n") << "nothing reached the scanner";

	// A handle the driver never issued gets 0 with no result document at all, unlike the refused
	// reset on a real handle, which gets a "not implemented" document.
	Call unknown;
	unknown.code = LLD_CC_RESET_HARDWARE;
	unknown.handle = reinterpret_cast<void *>(0x1234);
	unknown.Run();
	EXPECT_EQ(unknown.ret, 0);
	EXPECT_EQ(unknown.result, nullptr);
}

TEST_F(EntryTest, NullResultPointerDoesNothing)
{
	// Each of these codes needs no scanner. With no result pointer passed, each answers 0 and
	// leaves the out-string unset.
	for (uint32_t code : { LLD_CC_GET_SCANNERS, LLD_CC_GET_NAMESPACES, LLD_CC_GET_SUPPORTED, LLD_CC_GET_STATUS }) {
		Call c;
		c.code = code;
		c.passResult = false;
		c.Run();
		EXPECT_EQ(c.ret, 0) << std::hex << code;
		EXPECT_EQ(c.out, nullptr) << std::hex << code;
	}
}

// Each flag, unmet alone, answers 0x8005; met, the call goes through.
TEST_F(EntryTest, ParameterFlagChecks)
{
	void *h = Open();
	// A document the scanner takes as it is.
	const std::u16string current = test::Call(h, LLD_CC_GET_CURRENT).out;
	ASSERT_FALSE(current.empty());
	struct Row {
		const char *what;
		uint32_t code;
		void (*spoil)(Call &);
	} rows[] = {
		{ "strIn", LLD_CC_SET_CURRENT, [](Call &c) { c.in = Bstr(); } },
		{ "pstrOut", LLD_CC_GET_CURRENT, [](Call &c) { c.passOut = false; } },
		{ "pIn", LLD_CC_LOCK, [](Call &c) { c.passIn = false; } },
		{ "stSizeIn", LLD_CC_LOCK, [](Call &c) { c.inBuf.clear(); } },
		{ "pOut", LLD_CC_GET_STATUS, [](Call &c) { c.passOutBuf = false; } },
		{ "pstActualSizeOut", LLD_CC_GET_STATUS, [](Call &c) { c.passSize = false; } },
		{ "*pstActualSizeOut", LLD_CC_GET_STATUS, [](Call &c) { c.outSize = 0; } },
	};
	for (const auto &r : rows) {
		// Each row runs twice with one input spoiled or left alone. The spoiled run must answer 0
		// with kLldBadParameter, and the clean run must answer 1 with code 0, which shows the
		// spoiled input was the only cause.
		for (bool spoil : { true, false }) {
			Call c;
			c.handle = h;
			c.code = r.code;
			c.in = Bstr(current);
			// Four zero bytes serve LOCK as a zero time-out and fill every fixed-size input in the
			// clean runs.
			c.inBuf = { 0, 0, 0, 0 };
			if (spoil)
				r.spoil(c);
			c.Run();
			EXPECT_EQ(c.ret, spoil ? 0 : 1) << r.what << " spoil=" << spoil;
			EXPECT_EQ(c.ResultCode(), spoil ? kLldBadParameter : 0u) << r.what;
		}
	}
}

// Codes that read a fixed-size input or output need the bytes they touch.
TEST_F(EntryTest, SizeChecks)
{
	void *h = Open();
	struct Row {
		const char *what;
		uint32_t code;
		size_t inSize;
		size_t outSize;
		uint32_t result;
	} rows[] = {
		{ "status, 3-byte out", LLD_CC_GET_STATUS, 0, 3, kLldBadParameter },
		{ "status, 4-byte out", LLD_CC_GET_STATUS, 0, 4, 0 },
		{ "poll button, 3-byte out", LLD_CC_POLL_BUTTON, 0, 3, kLldBadParameter },
		{ "poll sensor, 3-byte out", LLD_CC_POLL_SENSOR, 0, 3, kLldBadParameter },
		{ "lock, 3-byte time-out", LLD_CC_LOCK, 3, 0, kLldBadParameter },
		{ "page counter, 3 bytes", LLD_CC_SET_PAGE_COUNTER, 3, 0, kLldBadParameter },
		{ "page counter, 4 bytes", LLD_CC_SET_PAGE_COUNTER, 4, 0, 0 },
		{ "tray height, short VARIANT", LLD_CC_SET_TRAY_HEIGHT, 9, 0, kLldBadParameter },
		{ "LCD string, short VARIANT", LLD_CC_SEND_LCD_STRING, 15, 0, kLldBadParameter },
		{ "session event, 3 bytes", LLD_CC_SESSION_STATE_CHANGED, 3, 0, kLldBadParameter },
		{ "counter reset, 3 bytes", LLD_CC_RESET_SCANNER_COUNTER, 3, 0, kLldWrongSequence },
	};
	for (const auto &r : rows) {
		Call c;
		c.handle = h;
		c.code = r.code;
		// Every row sends the same button path and a zero-filled input of the row's size. The
		// handle is never locked here, and for the counter reset the row expects the sequence
		// refusal rather than the size one.
		c.in = Bstr(u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]");
		c.inBuf.assign(r.inSize, 0);
		c.outSize = r.outSize;
		c.Run();
		EXPECT_EQ(c.ResultCode(), r.result) << r.what;
		// A result code of 0 pairs with a return of 1, and any refusal pairs with 0.
		EXPECT_EQ(c.ret, r.result == 0 ? 1 : 0) << r.what;
	}
}

TEST_F(EntryTest, UnknownCodes)
{
	void *h = Open();
	// With a valid handle, each unknown code answers 0 with "not implemented" in its result
	// document, even with input present.
	for (uint32_t code :
	     { 0xA0000020u, 0xB800001Fu, 0x80000021u, 0x90000022u, 0xE0000024u, 0xA0000028u, 0x800000FFu }) {
		Call c;
		c.handle = h;
		c.code = code;
		c.inBuf = { 1, 2, 3, 4 };
		c.in = Bstr(u"x");
		c.Run();
		EXPECT_EQ(c.ret, 0) << std::hex << code;
		EXPECT_EQ(c.ResultCode(), kLldNotImplemented) << std::hex << code;
	}
	// Without a handle, these unknown codes answer 0 and write no result document.
	for (uint32_t code : { 0x200000FEu, 0x00000042u }) {
		Call c;
		c.code = code;
		c.Run();
		EXPECT_EQ(c.ret, 0) << std::hex << code;
		EXPECT_EQ(c.result, nullptr) << std::hex << code;
	}
}

TEST_F(EntryTest, BadHandlesWriteNoResultDocument)
{
	void *h = Open();
	// The fixture's own address is readable memory but was never issued as a handle, so it is
	// refused like null and a made-up value.
	for (void *bad :
	     { static_cast<void *>(nullptr), reinterpret_cast<void *>(0x1234), static_cast<void *>(this) }) {
		Call c;
		c.handle = bad;
		c.code = LLD_CC_GET_CURRENT;
		c.Run();
		EXPECT_EQ(c.ret, 0);
		EXPECT_EQ(c.result, nullptr);
	}
	// A closed handle never comes back, not even for a scanner opened later.
	Call close;
	close.handle = h;
	close.code = LLD_CC_CLOSE_DEVICE;
	close.Run();
	EXPECT_EQ(close.ret, 1);
	EXPECT_EQ(close.result, nullptr);
	// The new scanner gets a different value, and the old value stays refused afterwards.
	void *h2 = Open();
	EXPECT_NE(h2, h);
	Call stale;
	stale.handle = h;
	stale.code = LLD_CC_GET_CURRENT;
	stale.Run();
	EXPECT_EQ(stale.ret, 0);
	EXPECT_EQ(stale.out, nullptr);
}

// Session events keep arriving while the scanner is closed under them: they
// either reach the live object or find the handle gone, never a freed one.
TEST_F(EntryTest, SessionEventsRacingACloseNeverReachAClosedScanner)
{
	// Twenty rounds give the event thread several chances to overlap the close.
	for (int round = 0; round < 20; ++round) {
		void *h = Open();
		std::atomic<bool> closed { false };
		std::thread events([&] {
			uint32_t event = 0x4112;
			for (;;) {
				// The flag is read before the call. If it was already set, the close had returned
				// before this call began, so the call must find the handle gone. Earlier calls may
				// land on either side and answer with no document or with code 0. The thread stops
				// only after one call that started after the close.
				const bool after = closed.load();
				Call c;
				c.handle = h;
				c.code = LLD_CC_SESSION_STATE_CHANGED;
				c.inBuf.resize(4);
				std::memcpy(c.inBuf.data(), &event, 4);
				c.Run();
				if (after) {
					EXPECT_EQ(c.result, nullptr);
					return;
				}
				EXPECT_TRUE(c.result == nullptr || c.ResultCode() == 0);
			}
		});
		Call close;
		close.handle = h;
		close.code = LLD_CC_CLOSE_DEVICE;
		close.Run();
		EXPECT_EQ(close.ret, 1);
		closed = true;
		events.join();
	}
}

TEST_F(EntryTest, SupportedSettingsFallback)
{
	std::u16string resource;
	// The resource is read directly so the fallback document can be compared byte for byte.
	ASSERT_TRUE(settings::GetXMLfromResources(kIdrXmlSupportedSettings, resource));
	// Null and an unissued value both get the resource with 1 and no result document.
	for (void *handle : { static_cast<void *>(nullptr), reinterpret_cast<void *>(0x77) }) {
		Call c;
		c.handle = handle;
		c.code = LLD_CC_GET_SUPPORTED;
		c.Run();
		EXPECT_EQ(c.ret, 1) << handle;
		EXPECT_EQ(c.result, nullptr) << handle;
		EXPECT_EQ(c.Out(), resource) << handle;
	}
}

TEST_F(EntryTest, DeviceList)
{
	// IDs count from 0 in list order, and each entry is wrapped in CDATA and set apart with a tab
	// and CRLF.
	EXPECT_EQ(DeviceListDocument({ u"A#1", u"B#2" }),
		  u"<DeviceList ScannerModel=\"M71k\">\r\n\t<DeviceID ID=\"0\"><![CDATA[A#1]]></DeviceID>\r\n"
		  u"\t<DeviceID ID=\"1\"><![CDATA[B#2]]></DeviceID>\r\n</DeviceList>");
	struct Row {
		const char *what;
		bool attached;
		std::u16string doc;
	} rows[] = {
		{ "the emulator", true,
		  u"<DeviceList ScannerModel=\"M71k\">\r\n\t<DeviceID ID=\"0\"><![CDATA[" + m_path +
			  u"]]></DeviceID>\r\n</DeviceList>" },
		{ "none", false, u"<DeviceList ScannerModel=\"M71k\">\r\n</DeviceList>" },
	};
	for (const auto &r : rows) {
		// Resetting the emulator detaches it for the rest of the test, so the attached row must
		// come first.
		if (!r.attached)
			m_emu.reset();
		Call c;
		c.code = LLD_CC_GET_SCANNERS;
		c.Run();
		EXPECT_EQ(c.ret, 1) << r.what;
		EXPECT_EQ(c.Out(), r.doc) << r.what;
		EXPECT_EQ(c.result, nullptr) << r.what;
	}
}

TEST_F(EntryTest, NamespacesAndSchemas)
{
	Call ns;
	ns.code = LLD_CC_GET_NAMESPACES;
	ns.Run();
	EXPECT_EQ(ns.ret, 1);
	const std::u16string base(kNamespaceBase);
	EXPECT_EQ(ns.Out(), u"<NamespaceList>         <Namespace>" + base +
				    u"/xmlschemas/1.0/Scanner</Namespace>         <Namespace>" + base +
				    u"/xmlschemas/1.0/LYNTypes</Namespace>         <Namespace>" + base +
				    u"/xmlschemas/1.0/Transform</Namespace>         <Namespace>" + base +
				    u"/xmlschemas/1.0/Document</Namespace>       </NamespaceList>");

	struct Row {
		std::u16string ns;
		int64_t ret;
	} rows[] = {
		{ base + u"/xmlschemas/1.0/Scanner", 0 },   { base + u"/xmlschemas/1.0/LYNTypes", 0 },
		{ base + u"/xmlschemas/1.0/Transform", 0 }, { base + u"/xmlschemas/1.0/Document", 0 },
		{ base + u"/xmlschemas/1.0/scanner", 0 },   { u"", 0 },
	};
	// Each name, the four listed ones included, together with a wrong-case name and an empty
	// string, answers 0 and writes neither an out-string nor a result document.
	for (const auto &r : rows) {
		Call c;
		c.code = LLD_CC_GET_SCHEMA;
		c.in = Bstr(r.ns);
		c.Run();
		EXPECT_EQ(c.ret, r.ret);
		EXPECT_EQ(c.result, nullptr);
		EXPECT_EQ(c.out, nullptr);
	}
}

// Every failed open says why in its result document, so a caller can tell a
// scanner another program holds from one that is missing or broken.
TEST_F(EntryTest, EveryFailedOpenSaysWhy)
{
	SessionTimeouts t;
	t.command = 300;
	t.longCommand = 300;
	t.threadWait = 3000;
	// Short time-outs keep the no-answer row to about 300 ms of waiting.
	SetTimeoutOverrideForTest(&t);
	std::u16string absent = m_path;
	// This swaps the emulator's device number for one that is not attached. If m_path lacked
	// "EMU0001", find would return npos and replace would throw.
	absent.replace(absent.find(u"EMU0001"), 7, u"EMU0009");
	// The semaphore lives outside the rows so the lock taken in the last row holds until it is
	// released after the loop.
	xproc::Semaphore held;
	struct Row {
		const char *what;
		std::function<void()> arrange;
		std::u16string path;
		size_t capacity;
		uint32_t code;
	};
	// The handle is a uint64_t, so a capacity of 7 is one byte short. The other rows pass the full
	// 8.
	const Row rows[] = {
		{ "handle buffer too small", [] {}, m_path, 7, kLldBadParameter },
		{ "not attached", [] {}, absent, 8, kLldCannotConnect },
		// The NVRAM read waits at the scanner until the command time-out.
		{ "no answer from the scanner", [&] { ASSERT_EQ(Emu("cmdfault hold opcode=0xA8 type=0x69"), "OK\n"); },
		  m_path, 8, kLldTimeout },
		{ "held by another program",
		  [&] {
			  // Creating the scanner's named semaphore and taking it without waiting makes the
			  // driver find the scanner held.
			  ASSERT_EQ(xproc::Semaphore::Create(ScannerSemaphoreName(m_path), held), ERROR_SUCCESS);
			  ASSERT_EQ(held.Acquire(0), WAIT_OBJECT_0);
		  },
		  m_path, 8, kLldInUse },
	};
	for (const auto &r : rows) {
		// Module state and emulator holds are reset before each row so that one row's leftovers
		// cannot decide the next.
		ModuleState::Get().ResetForTest();
		ASSERT_EQ(Emu("release all"), "OK\n");
		r.arrange();
		Call c;
		c.code = LLD_CC_OPEN_DEVICE;
		c.in = Bstr(r.path);
		c.outSize = r.capacity;
		c.Run();
		EXPECT_EQ(c.ret, 0) << r.what;
		// Every failed open sets the reported size to 0, so no partial handle is returned.
		EXPECT_EQ(c.outSize, 0u) << r.what;
		EXPECT_EQ(c.ResultCode(), r.code) << r.what;
		EXPECT_NE(c.Result().find(std::u16string(*DriverResultText(r.code))), std::u16string::npos) << r.what;
	}
	// Releasing and closing the semaphore frees the scanner for the final open, which must succeed
	// with an "OK" document.
	held.Release();
	held.Close();

	Call ok;
	ok.code = LLD_CC_OPEN_DEVICE;
	ok.in = Bstr(m_path);
	ok.outSize = 8;
	ok.Run();
	EXPECT_EQ(ok.ret, 1);
	EXPECT_EQ(ok.Result(), u"<Result><ErrorCode>0</ErrorCode><Description>OK</Description></Result>");
}

// The example configuration the package installs names the driver's
// component as the driver registers it, so with it the driver logs.
TEST_F(EntryTest, TheExampleDiagnosticConfigurationReachesTheDriver)
{
	const std::string dir = m71k::test::MakeTempDir("config");
	// The packaged example configuration is copied into a fresh directory, which the variable
	// points the driver at before the scanner is opened.
	m71k::test::WriteFile(dir + "/diag.conf", m71k::test::ReadFile(M71K_EXAMPLE_DIAG_CONF));
	::setenv("M71K_CONFIG_DIR", dir.c_str(), 1);
	::testing::internal::CaptureStderr();
	void *h = Open();
	uint8_t buf[4];
	size_t size = sizeof(buf);
	uint32_t boundary = 0;
	BSTR meta = nullptr;
	// A null buffer makes Read answer 0. With the example configuration, the refusal reason must
	// appear in the captured stderr.
	EXPECT_EQ(Read(h, nullptr, &size, &meta, &boundary), 0);
	Call close;
	close.handle = h;
	close.code = LLD_CC_CLOSE_DEVICE;
	close.Run();
	const std::string logged = ::testing::internal::GetCapturedStderr();
	EXPECT_NE(logged.find("LYN Base LLD: Read failed because pbyBufferOut = NULL"), std::string::npos) << logged;
}

TEST_F(EntryTest, ReadArgumentChecks)
{
	void *h = Open();
	uint8_t buf[16];
	size_t size = sizeof(buf);
	size_t zero = 0;
	uint32_t boundary = 0;
	BSTR meta = nullptr;
	// Each call spoils one argument, a zero size included. Each must answer 0 and leave meta null,
	// so argument errors write no result document.
	EXPECT_EQ(Read(nullptr, buf, &size, &meta, &boundary), 0);
	EXPECT_EQ(Read(h, nullptr, &size, &meta, &boundary), 0);
	EXPECT_EQ(Read(h, buf, nullptr, &meta, &boundary), 0);
	EXPECT_EQ(Read(h, buf, &zero, &meta, &boundary), 0);
	EXPECT_EQ(Read(h, buf, &size, nullptr, &boundary), 0);
	EXPECT_EQ(Read(h, buf, &size, &meta, nullptr), 0);
	EXPECT_EQ(meta, nullptr);
	// With every argument right, an unlocked scanner answers "wrong
	// command sequence" in the result document.
	EXPECT_EQ(Read(h, buf, &size, &meta, &boundary), 0);
	// 32775 is 0x8007, "Wrong command sequence", which the scanner answers because it was opened
	// but never locked.
	EXPECT_NE(std::u16string(U16View(meta)).find(u"<ErrorCode>32775</ErrorCode>"), std::u16string::npos);
	SysFreeString(meta);
}

} // namespace
} // namespace m71k::lld
