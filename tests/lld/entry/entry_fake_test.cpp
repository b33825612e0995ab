// The entry points over the scripted layers (fake_backend.h), for what the
// production layers cannot be made to do:
// - an operation or a read that throws (a failed allocation or another
//   exception) deep inside the driver;
// - out-strings around the read of a block and the background data of the
//   scripted pipeline, whose exact block and background the rows check, each
//   in a child process (a forked child cannot drive the in-process
//   emulator's control channel: its server thread stays in the parent);
// - a library without its supported-settings resource, or without a scan
//   pipeline.
// Everything else of the entry points runs on the emulator in entry_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/platform/bstr.h"
#include "common/platform/utf.h"
#include "lld/entry/control_codes.h"
#include "lld/entry/lld_entry.h"
#include "lld/session/result_codes.h"
#include "tests/lld/session/driver_fixture.h"
#include "tests/support/testenv.h"

namespace m71k::lld {
namespace {

using test::Call;
using EntryTest = test::DriverTest;

// The caller owns its out-variables: what they held on entry (here a
// pointer no allocator ever handed out) is neither read nor freed, and what
// a call stores there is the caller's to free. Each case runs in a child
// process, where a free of the stale pointer ends the child.
TEST_F(EntryTest, OutStringsAreSetToNullAndOnlyEverWritten)
{
	static char16_t area[16];
	const auto poison = [] { return reinterpret_cast<BSTR>(reinterpret_cast<char *>(area) + 6); };
	backend.withPipeline = true;
	// One Read into a small buffer; meta holds what the call left there.
	const auto read = [](void *h, BSTR &meta) {
		uint8_t buf[16];
		size_t size = sizeof(buf);
		uint32_t boundary = 0;
		return Read(h, buf, &size, &meta, &boundary);
	};
	struct Row {
		const char *what;
		std::function<bool(BSTR)> run; // true when the outputs are right
	};
	const Row rows[] = {
		{ "read block",
		  [&](BSTR stale) {
			  void *h = Open();
			  Lock(h);
			  BSTR meta = stale;
			  const bool ok = read(h, meta) == 1 && std::u16string(U16View(meta)) == u"<Block/>";
			  SysFreeString(meta);
			  return ok;
		  } },
		{ "read refused by the scanner",
		  [&](BSTR stale) {
			  BSTR meta = stale;
			  const bool ok = read(Open(), meta) == 0 &&
					  std::u16string(U16View(meta)).find(u"<ErrorCode>32775</ErrorCode>") !=
						  std::u16string::npos;
			  SysFreeString(meta);
			  return ok;
		  } },
		{ "read refused before a scanner",
		  [&](BSTR stale) {
			  BSTR meta = stale;
			  return read(nullptr, meta) == 0 && meta == nullptr;
		  } },
		{ "document and result",
		  [this](BSTR stale) {
			  void *h = Open();
			  BSTR out = stale, result = stale;
			  size_t size = 0;
			  const bool ok =
				  Control(h, LLD_CC_GET_CURRENT, nullptr, &out, nullptr, 0, nullptr, &size, &result) ==
					  1 &&
				  std::u16string(U16View(out)) == u"<Current/>" &&
				  std::u16string(U16View(result)).find(u"<ErrorCode>0</") != std::u16string::npos;
			  SysFreeString(out);
			  SysFreeString(result);
			  return ok;
		  } },
		{ "background data",
		  [&](BSTR stale) {
			  void *h = Open();
			  Lock(h);
			  BSTR meta = nullptr;
			  read(h, meta);
			  SysFreeString(meta);
			  BSTR out = stale, result = nullptr;
			  uint8_t buf[16];
			  size_t size = sizeof(buf);
			  const bool ok = Control(h, LLD_CC_GET_BACKGROUND_DATA, nullptr, &out, nullptr, 0, buf, &size,
						  &result) == 1 &&
					  std::u16string(U16View(out)) == u"<Background/>" && size == 3;
			  SysFreeString(out);
			  SysFreeString(result);
			  return ok;
		  } },
		{ "refused before a scanner",
		  [](BSTR stale) {
			  BSTR out = stale, result = stale;
			  Bstr ns(u"no such namespace");
			  return Control(nullptr, LLD_CC_GET_SCHEMA, ns.Get(), &out, nullptr, 0, nullptr, nullptr,
					 &result) == 0 &&
				 out == nullptr && result == nullptr;
		  } },
	};
	for (const auto &r : rows) {
		const pid_t child = m71k::test::ForkChild([&] { return r.run(poison()) ? 0 : 1; });
		EXPECT_EQ(m71k::test::WaitChild(child), 0) << r.what;
	}
}

// An exception inside an operation never crosses the exports: the call
// answers 0 with its reason in the result document, and the handle it held
// is free for the next call.
TEST_F(EntryTest, ExceptionsStopAtTheExportsAndLeaveTheHandleFree)
{
	backend.withPipeline = true;
	void *h = Open();
	ASSERT_EQ(Lock(h), 0u);
	struct Row {
		const char *what;
		const char *where;
		char kind;
		uint32_t code;
	};
	const Row rows[] = {
		{ "control, no memory", "ReadNVRAM", 'm', kLldNoMemory },
		{ "control, other", "ReadNVRAM", 'e', kLldInternal },
		{ "read, no memory", "Read", 'm', kLldNoMemory },
		{ "read, other", "Read", 'e', kLldInternal },
	};
	auto read = [&](uint32_t &code) {
		uint8_t buf[16];
		size_t size = sizeof(buf);
		uint32_t boundary = 0;
		BSTR meta = nullptr;
		const int64_t ret = Read(h, buf, &size, &meta, &boundary);
		const std::u16string doc(U16View(meta));
		SysFreeString(meta);
		const size_t p = doc.find(u"<ErrorCode>");
		code = p == std::u16string::npos ? 0
						 : static_cast<uint32_t>(std::stoul(ToUtf8Lossy(doc.substr(p + 11))));
		return ret;
	};
	for (const auto &r : rows) {
		const bool isRead = std::string(r.where) == "Read";
		{
			std::lock_guard<std::mutex> l(backend.scanner.lock);
			backend.scanner.throwing[r.where] = r.kind;
		}
		if (isRead) {
			uint32_t code = 0;
			EXPECT_EQ(read(code), 0) << r.what;
			EXPECT_EQ(code, r.code) << r.what;
		} else {
			Call c;
			c.handle = h;
			c.code = LLD_CC_GET_INFO;
			c.Run();
			EXPECT_EQ(c.ret, 0) << r.what;
			EXPECT_EQ(c.ResultCode(), r.code) << r.what;
			EXPECT_EQ(c.out, nullptr) << r.what;
		}
		{
			std::lock_guard<std::mutex> l(backend.scanner.lock);
			backend.scanner.throwing.clear();
		}
		if (isRead) {
			uint32_t code = 0;
			EXPECT_EQ(read(code), 1) << r.what << ": the handle is free again";
		} else {
			Call again;
			again.handle = h;
			again.code = LLD_CC_GET_INFO;
			again.Run();
			EXPECT_EQ(again.ret, 1) << r.what << ": the handle is free again";
		}
	}
}

// Without its resource the library has no supported document to give a
// caller without a scanner.
TEST_F(EntryTest, SupportedSettingsWithoutTheResource)
{
	backend.haveSupportedResource = false;
	Call c;
	c.code = LLD_CC_GET_SUPPORTED;
	c.Run();
	EXPECT_EQ(c.ret, 0);
	EXPECT_EQ(c.result, nullptr);
	EXPECT_EQ(c.Out(), u"");
}

// A build without a scan pipeline answers a read "not implemented" in its
// result document.
TEST_F(EntryTest, ReadWithoutAPipeline)
{
	void *h = Open();
	uint8_t buf[16];
	size_t size = sizeof(buf);
	uint32_t boundary = 0;
	BSTR meta = nullptr;
	EXPECT_EQ(Read(h, buf, &size, &meta, &boundary), 0);
	EXPECT_NE(std::u16string(U16View(meta)).find(u"<ErrorCode>32778</ErrorCode>"), std::u16string::npos);
	SysFreeString(meta);
}

} // namespace
} // namespace m71k::lld
