// The in-process HAL object against a scripted service on instance 0's
// socket: what it answers itself, what it forwards, and the faults of the
// object's design it must not have.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <thread>
#include <unistd.h>

#include "common/platform/utf.h"
#include "halinproc/m71k_hal_inproc.h"
#include "halinproc/scanner_inproc.h"
#include "tests/halinproc/fake_service.h"

namespace m71k::hal {
namespace {

using test::Blocking;
using test::FakeService;
using test::Meta;
using test::Results;
using test::Script;

// Class ids of the first two instances, taken from halrpc's own table; the fake service listens
// only on instance 0's socket, so kInstance1 is used where an open must be refused.
const std::u16string kInstance0 = std::u16string(halrpc::kInstanceClassIds[0]);
const std::u16string kInstance1 = std::u16string(halrpc::kInstanceClassIds[1]);

// The class id sits between a CR, LF and tab and a CR and LF, so every open built here also
// depends on the object accepting whitespace around the id.
std::u16string OpenXml(std::u16string_view clsid)
{
	return u"<HAL_CLSID>\r\n\t" + std::u16string(clsid) + u"\r\n</HAL_CLSID>";
}

// One Control call with owned arguments.
struct Call {
	// The object's return value, passed back unchanged.
	HRESULT hr = S_OK;
	std::u16string out;
	// Kept apart from out because out is empty both when the object left the string null and when
	// it returned an empty one.
	bool outNull = true;
};

// Owns every argument so a test can make one call in a line: a null xml passes a null string, and
// the out VARIANT is cleared before returning, so whatever the object put in it is released.
Call Control(IHal &hal, int32_t code, const std::u16string *xml = nullptr, LynVariant in = {})
{
	Bstr xmlIn = xml ? Bstr(*xml) : Bstr();
	Bstr xmlOut;
	LynVariant out;
	Call c;
	c.hr = hal.Control(code, xmlIn.Get(), xmlOut.Receive(), &in, &out);
	c.outNull = xmlOut.IsNull();
	c.out = std::u16string(xmlOut.View());
	VariantClear(out);
	return c;
}

// Code 14 is the open request in these tests; only its result is returned, and any text it answers
// is dropped.
HRESULT Open(IHal &hal, std::u16string_view clsid = kInstance0)
{
	const std::u16string xml = OpenXml(clsid);
	return Control(hal, 14, &xml).hr;
}

// Each test builds its own object, so no connection, lock or buffer carries over from one test to
// the next.
std::unique_ptr<IHalInProc> Make()
{
	return std::make_unique<CLYNHALM71kInProc>();
}

TEST(InProcWithoutService, AnswersTheInstanceListByteForByteForAnyValueOfCodeZero)
{
	// Every element, and the closing tag, is preceded by 31 spaces; the list must match to the
	// byte, padding included.
	const std::u16string pad(31, u' ');
	std::u16string expected = u"<HALIDList ScannerModel=\"M71k\">";
	for (int n = 0; n < 10; ++n)
		expected += pad + u"<HALGUID ID=\"" + ToUtf16Lossy(std::to_string(n)) + u"\">" +
			    std::u16string(halrpc::kInstanceClassIds[n]) + u"</HALGUID>";
	expected += pad + u"</HALIDList>";
	auto hal = Make(); // no service listens anywhere
	// The three codes all have a zero low byte and each must get the same list, with no service to
	// ask.
	for (int32_t code : { 0x0, 0x100, 0x7F000000 }) {
		const Call c = Control(*hal, code);
		EXPECT_EQ(c.hr, S_OK) << code;
		EXPECT_EQ(c.out, expected) << code;
	}
	// The expected text is built from the same table the object uses, so this pins one entry's
	// exact text independently of that table.
	EXPECT_TRUE(ToUtf8Lossy(expected).find("ID=\"9\">{71381B98-57EC-494B-8203-6641C9BA9B4A}") != std::string::npos);
}

TEST(InProcWithoutService, RefusesWhatNeedsAServiceWithTheHalsCodes)
{
	auto hal = Make();
	uint32_t status = 0;
	Bstr name(u"VB1"), raster(u"R"), meta(u"None");
	LynVariant in, out;
	Bstr xmlOut;
	// A null out string is refused as E_FAIL before any other check.
	EXPECT_EQ(hal->Control(5, nullptr, nullptr, &in, &out), E_FAIL) << "null out string";
	EXPECT_EQ(Control(*hal, 6).hr, E_NOTIMPL);
	// The same low code answers E_FAIL with the 0x80000000 bit set but E_NOTIMPL with 0xC0000000,
	// as plain 6 does.
	EXPECT_EQ(Control(*hal, static_cast<int32_t>(0x80000006)).hr, E_FAIL) << "extended code, no service";
	EXPECT_EQ(Control(*hal, static_cast<int32_t>(0xC0000006)).hr, E_NOTIMPL);
	// Process id 0 is rejected as an argument; a real id only fails because no service is open.
	EXPECT_EQ(hal->LockScanner(0, &status, 100), E_INVALIDARG);
	EXPECT_EQ(hal->LockScanner(::getpid(), &status, 100), E_NOTIMPL);
	EXPECT_EQ(hal->UnlockScanner(&status), E_FAIL) << "not locked";
	EXPECT_EQ(hal->Read(raster.Get(), meta.Get(), 3), kHalNotLocked);
	EXPECT_EQ(hal->CreateMMFile(name.Get(), 4096), E_NOTIMPL);
	EXPECT_EQ(hal->DLLPath(nullptr), E_FAIL);
}

TEST(InProcWithoutService, OpenRequestsThatNameNoInstanceOfThisModel)
{
	auto hal = Make();
	struct Case {
		std::u16string xml;
		HRESULT hr;
	};
	// The second id has eleven digits in its last group, so it is malformed rather than unknown;
	// malformed input gives E_FAIL, a foreign id REGDB_E_CLASSNOTREG and an id of ours with no
	// service CO_E_SERVER_EXEC_FAILURE.
	const Case cases[] = {
		{ u"<HAL_CLSID>not a class id</HAL_CLSID>", E_FAIL },
		{ u"<HAL_CLSID>{E5AC8B5E-9258-4709-BA9D-5A72C07B3EF}</HAL_CLSID>", E_FAIL },
		{ u"not xml", E_FAIL },
		// Well-formed, but no instance of ours: never activated.
		{ OpenXml(u"{00000000-0000-0000-0000-000000000046}"), REGDB_E_CLASSNOTREG },
		// Ours, but no service runs it.
		{ OpenXml(kInstance0), CO_E_SERVER_EXEC_FAILURE },
	};
	for (const Case &c : cases)
		EXPECT_EQ(Control(*hal, 14, &c.xml).hr, c.hr) << ToUtf8Lossy(c.xml);
}

TEST(InProcWithoutService, DllPathNamesThePanelBesideTheModule)
{
	auto hal = Make();
	Bstr path;
	ASSERT_EQ(hal->DLLPath(path.Receive()), S_OK);
	Dl_info info {};
	// dladdr on a function compiled into the object finds the file that holds its code, and the
	// panel path is expected in that file's directory.
	ASSERT_NE(::dladdr(reinterpret_cast<const void *>(&StartLibraryListener), &info), 0);
	std::string module = info.dli_fname;
	EXPECT_EQ(path.Utf8(), module.substr(0, module.rfind('/') + 1) + "libM71kCfgUi.so");
}

class InProc : public ::testing::Test
{
protected:
	// Declared before hal, so the service starts first and is destroyed last, after the object has
	// gone.
	FakeService service;
	std::unique_ptr<IHalInProc> hal = Make();
};

TEST_F(InProc, OpenSendsTheProcessIdThenForwardsTheRequestAndStaysWithItsInstance)
{
	// An arbitrary element with spaces, a newline and a tab around the id: the open is still
	// accepted, and it is forwarded to the service exactly as given.
	const std::u16string padded = u"<X a=\"1\">  \n" + kInstance0 + u"\t</X>";
	ASSERT_EQ(Control(*hal, 14, &padded).hr, S_OK);
	auto calls = service.Controls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].code, 35);
	// The process id goes as a VT_UI4 in the in VARIANT of code 35, before code 14 is sent.
	EXPECT_EQ(calls[0].bufIn.vt, VT_UI4);
	EXPECT_EQ(calls[0].bufIn.value, static_cast<uint64_t>(::getpid()));
	EXPECT_EQ(calls[1].code, 14);
	EXPECT_EQ(calls[1].xmlIn, padded);

	// Another instance is refused, not forwarded to this one.
	EXPECT_EQ(Open(*hal, kInstance1), E_FAIL);
	EXPECT_EQ(service.Controls().size(), 2u);
	// The same instance again (in lower case): forwarded, no new connection.
	std::u16string lower = kInstance0;
	// The id is matched without regard to case, and one connection serves every open to the same
	// instance.
	for (auto &ch : lower)
		ch = static_cast<char16_t>(std::tolower(ch));
	EXPECT_EQ(Open(*hal, lower), S_OK);
	EXPECT_EQ(service.Codes(), (std::vector<int32_t> { 35, 14, 14 }));
	EXPECT_EQ(service.Connections(), 1);
}

TEST_F(InProc, AFailedProcessIdIsSentAgainByTheNextOpen)
{
	// Code 35 fails once and succeeds afterwards, since the last entry in a script list stays.
	service.Set(Results({ { 35, { E_FAIL, S_OK } } }));
	EXPECT_EQ(Open(*hal), E_FAIL);
	EXPECT_EQ(service.Codes(), (std::vector<int32_t> { 35 })) << "no open without the process id";
	EXPECT_EQ(Open(*hal), S_OK);
	// The second open resends 35 and only then sends 14; the third sends only 14, because the id
	// was already accepted.
	EXPECT_EQ(service.Codes(), (std::vector<int32_t> { 35, 35, 14 }));
	EXPECT_EQ(Open(*hal), S_OK);
	EXPECT_EQ(service.Codes(), (std::vector<int32_t> { 35, 35, 14, 14 }));
}

TEST_F(InProc, ForwardsCodesLockAndReadAndReturnsTheServicesResults)
{
	// The service's results come back unchanged, including 12, which is neither S_OK nor a failure
	// code.
	service.Set(Results({ { 6, { 12 } }, { static_cast<int32_t>(0x80000010), { S_OK } } }));
	ASSERT_EQ(Open(*hal), S_OK);
	EXPECT_EQ(Control(*hal, 6).hr, 12);
	EXPECT_EQ(Control(*hal, static_cast<int32_t>(0x80000010)).hr, S_OK);
	Bstr raster(u"R"), none(u"None");
	// Read is refused before any lock, whatever the level.
	EXPECT_EQ(hal->Read(raster.Get(), none.Get(), 3), kHalNotLocked);
	uint32_t status = 1;
	ASSERT_EQ(hal->LockScanner(::getpid(), &status, 1000), S_OK);
	// Levels 0 and 7 are refused inside the object, and nothing reaches the service; levels 3 and
	// 6 pass in the other tests.
	EXPECT_EQ(hal->Read(raster.Get(), none.Get(), 0), kHalBadLevel);
	EXPECT_EQ(hal->Read(raster.Get(), none.Get(), 7), kHalBadLevel);
	EXPECT_EQ(service.Reads(), 0);
	EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
	// A second unlock fails, because the first one released the lock.
	EXPECT_EQ(hal->UnlockScanner(&status), E_FAIL) << "unlocked";
}

TEST_F(InProc, CreateMMFileRegistersAClientMadeBufferUnderAnEscapedName)
{
	ASSERT_EQ(Open(*hal), S_OK);
	Bstr name(u"A&B<1>");
	// Code 20 carries the buffer's descriptor, and its name is escaped as XML text inside the
	// request.
	ASSERT_EQ(hal->CreateMMFile(name.Get(), 4096), S_OK);
	const auto calls = service.Controls();
	ASSERT_EQ(calls.back().code, 20);
	EXPECT_TRUE(calls.back().hadFd);
	EXPECT_EQ(calls.back().xmlIn,
		  u"<Parameters><MMFName>A&amp;B&lt;1&gt;</MMFName><ReqSize>4096</ReqSize></Parameters>");
	// The object keeps the buffer under the name as given, not the escaped one, until
	// ReleaseMMFile sends code 21 and drops it.
	const auto buffer = hal->Buffer(u"A&B<1>");
	ASSERT_TRUE(buffer);
	EXPECT_EQ(buffer->Size(), 4096u);
	ASSERT_EQ(hal->ReleaseMMFile(name.Get()), S_OK);
	EXPECT_EQ(service.Codes().back(), 21);
	EXPECT_FALSE(hal->Buffer(u"A&B<1>"));
}

TEST_F(InProc, ConfigureReturnsTheServicesRefusalOfTheSettings)
{
	service.Set(Results({ { 8, { 12 } } }));
	ASSERT_EQ(Open(*hal), S_OK);
	Bstr settings(u"<Settings/>");
	// Configure sends code 8 and returns its result unchanged.
	EXPECT_EQ(hal->Configure(nullptr, nullptr, nullptr, nullptr, settings.Get()), 12);
	EXPECT_EQ(service.Codes().back(), 8);
	// The metadata buffer was made all the same: Produce sends it.
	service.Set(Meta([](std::span<uint8_t> m) {
		uint64_t written = 0;
		lynpipe::WriteMetadata(m, u"<Operation/>", {}, lynpipe::SideKind::Front, &written);
		return written;
	}));
	uint32_t status = 0;
	ASSERT_EQ(hal->LockScanner(::getpid(), &status, 1000), S_OK);
	std::unique_ptr<lynpipe::RasterBlock> block;
	ASSERT_EQ(lynpipe::RasterBlock::Allocate("raster", 4096, 1024, 1 << 20, 8, 64, block), S_OK);
	// The object sends the metadata buffer it made during the refused Configure, and copies the
	// text into the block.
	EXPECT_EQ(hal->Produce(block.get()), S_OK);
	EXPECT_EQ(block->MetadataText(), u"<Operation/>");
	ASSERT_EQ(block->Results().size(), 4u);
	// The fake fills the first 64 bytes of each requested region with 0x5e, so this byte being set
	// shows a region began at offset 1024 of the caller's own buffer.
	EXPECT_EQ(block->Buffer().Bytes()[1024], 0x5e) << "the service wrote the caller's buffer";

	// A non-null second argument or null settings are refused as invalid.
	EXPECT_EQ(hal->Configure(nullptr, hal.get(), nullptr, nullptr, settings.Get()), E_INVALIDARG);
	EXPECT_EQ(hal->Configure(nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

// What the service may write into the metadata buffer, and what Produce
// makes of it.
struct MetaCase {
	const char *name;
	test::MetaWriter write;
	HRESULT hr;
	// Side data the block must hold after Produce: front and back, as the metadata's side kind
	// splits it.
	std::vector<uint8_t> front, back;
};

void PutU64(std::span<uint8_t> m, size_t at, uint64_t v)
{
	// Overwrites one 8-byte header field in host byte order after a valid write, so a single field
	// is wrong.
	std::memcpy(m.data() + at, &v, 8);
}

uint64_t Valid(std::span<uint8_t> m, std::vector<uint8_t> side, lynpipe::SideKind kind)
{
	uint64_t written = 0;
	lynpipe::WriteMetadata(m, u"<Operation/>", side, kind, &written);
	return written;
}

TEST_F(InProc, ProduceRefusesMetadataItCannotTrust)
{
	const std::vector<uint8_t> ten { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
	// Ten bytes as both sides split five and five; nine bytes cannot be split, so that case must
	// fail.
	const MetaCase cases[] = {
		{ "both sides split in halves",
		  [&](auto m) { return Valid(m, ten, lynpipe::SideKind::Both); },
		  S_OK,
		  { 0, 1, 2, 3, 4 },
		  { 5, 6, 7, 8, 9 } },
		{ "front only", [&](auto m) { return Valid(m, ten, lynpipe::SideKind::Front); }, S_OK, ten, {} },
		{ "back only", [&](auto m) { return Valid(m, ten, lynpipe::SideKind::Back); }, S_OK, {}, ten },
		{ "both sides of odd length",
		  [&](auto m) {
			  return Valid(m, { 0, 1, 2, 3, 4, 5, 6, 7, 8 }, lynpipe::SideKind::Both);
		  },
		  E_FAIL,
		  {},
		  {} },
		{ "text not at 40",
		  [&](auto m) {
			  const uint64_t n = Valid(m, ten, lynpipe::SideKind::Front);
			  // The text is expected to start at byte 40; moving the field to 48 must be refused.
			  PutU64(m, 0, 48);
			  return n;
		  },
		  E_FAIL,
		  {},
		  {} },
		{ "side data beyond the buffer",
		  [&](auto m) {
			  const uint64_t n = Valid(m, ten, lynpipe::SideKind::Front);
			  // Sets the field at byte 24 to the buffer size, so the side data would start or end
			  // past the buffer's end.
			  PutU64(m, 24, m.size());
			  return n;
		  },
		  E_FAIL,
		  {},
		  {} },
		{ "text length beyond the buffer",
		  [&](auto m) {
			  const uint64_t n = Valid(m, ten, lynpipe::SideKind::Front);
			  // A length this large wraps around when added to any offset, so a check that adds
			  // first would pass it; it must still be refused.
			  PutU64(m, 8, UINT64_MAX - 1);
			  return n;
		  },
		  E_FAIL,
		  {},
		  {} },
		{ "unknown side kind",
		  [&](auto m) {
			  const uint64_t n = Valid(m, ten, lynpipe::SideKind::Front);
			  // Changes the side kind field to 3, a value no case accepts.
			  PutU64(m, 32, 3);
			  return n;
		  },
		  E_FAIL,
		  {},
		  {} },
		// Says it wrote, wrote nothing: the last read's metadata must
		// not come back as this one's.
		{ "claimed but not written", [](auto) { return uint64_t { 200 }; }, E_FAIL, {}, {} },
	};
	ASSERT_EQ(Open(*hal), S_OK);
	Bstr settings(u"<Settings/>");
	// Configure runs first because it is what makes the metadata buffer Produce sends.
	ASSERT_EQ(hal->Configure(nullptr, nullptr, nullptr, nullptr, settings.Get()), S_OK);
	uint32_t status = 0;
	ASSERT_EQ(hal->LockScanner(::getpid(), &status, 1000), S_OK);
	for (const MetaCase &c : cases) {
		SCOPED_TRACE(c.name);
		// A good read first, so a stale header would be there to find.
		service.Set(Meta([&](auto m) { return Valid(m, ten, lynpipe::SideKind::Front); }));
		std::unique_ptr<lynpipe::RasterBlock> block;
		ASSERT_EQ(lynpipe::RasterBlock::Allocate("raster", 1024, 1024, 1 << 20, 8, 64, block), S_OK);
		ASSERT_EQ(hal->Produce(block.get()), S_OK);
		service.Set(Meta(c.write));
		ASSERT_EQ(lynpipe::RasterBlock::Allocate("raster", 1024, 1024, 1 << 20, 8, 64, block), S_OK);
		EXPECT_EQ(hal->Produce(block.get()), c.hr);
		EXPECT_EQ(block->FrontSideData(), c.front);
		EXPECT_EQ(block->BackSideData(), c.back);
		// The metadata text is empty exactly when Produce fails, so no part of a refused header
		// reaches the block.
		EXPECT_EQ(block->MetadataText().empty(), FAILED(c.hr));
	}
}

TEST_F(InProc, TheAbortSourceIsReplacedExactlyByEachConfigure)
{
	ASSERT_EQ(Open(*hal), S_OK);
	uint32_t status = 0;
	ASSERT_EQ(hal->LockScanner(::getpid(), &status, 1000), S_OK);
	auto requested = std::make_shared<lynpipe::AbortFlag>();
	requested->Request();
	Bstr settings(u"<Settings/>");
	std::unique_ptr<lynpipe::RasterBlock> block;
	ASSERT_EQ(lynpipe::RasterBlock::Allocate("raster", 1024, 1024, 1 << 20, 8, 64, block), S_OK);

	// Stored even by a Configure that fails for its other arguments.
	EXPECT_EQ(hal->Configure(nullptr, hal.get(), nullptr, requested, settings.Get()), E_INVALIDARG);
	EXPECT_EQ(hal->Produce(block.get()), E_ABORT);
	EXPECT_EQ(block->Status(), 6u);
	EXPECT_EQ(service.Codes().back(), 11) << "the scan is cancelled";

	// Null replaces it: the old source is no longer asked.
	ASSERT_EQ(hal->Configure(nullptr, nullptr, nullptr, nullptr, settings.Get()), S_OK);
	ASSERT_EQ(lynpipe::RasterBlock::Allocate("raster", 1024, 1024, 1 << 20, 8, 64, block), S_OK);
	EXPECT_EQ(hal->Produce(block.get()), S_OK);
	EXPECT_EQ(block->Status(), 0u);
	// A count of one means the object dropped its reference when the null flag replaced it.
	EXPECT_EQ(requested.use_count(), 1) << "the object let go of it";
}

TEST_F(InProc, AbortReadEndsAReadWaitingInTheService)
{
	ASSERT_EQ(Open(*hal), S_OK);
	uint32_t status = 0;
	ASSERT_EQ(hal->LockScanner(::getpid(), &status, 1000), S_OK);
	// With no read in flight, AbortRead has nothing to end and answers S_FALSE.
	EXPECT_EQ(hal->AbortRead(), S_FALSE);
	service.Set(Blocking());
	HRESULT hr = S_OK;
	std::thread reader([&] {
		Bstr raster(u"R"), none(u"None");
		hr = hal->Read(raster.Get(), none.Get(), 6);
	});
	ASSERT_TRUE(service.WaitForBlockedRead());
	HRESULT aborted = S_FALSE;
	// The service can show a blocked READ before the object marks the read as in flight, so the
	// abort is retried until it takes.
	while (aborted == S_FALSE) // the READ may still be on its way out
		aborted = hal->AbortRead();
	reader.join();
	EXPECT_EQ(aborted, S_OK);
	EXPECT_EQ(hr, E_ABORT);
}

TEST_F(InProc, AServiceThatWentAwayFailsEveryLaterCallAsDisconnected)
{
	ASSERT_EQ(Open(*hal), S_OK);
	service.Stop();
	uint32_t status = 0;
	// Once the service is gone, every call returns RPC_E_DISCONNECTED and opening again does not
	// reconnect.
	EXPECT_EQ(hal->LockScanner(::getpid(), &status, 1000), RPC_E_DISCONNECTED);
	EXPECT_EQ(Control(*hal, 6).hr, RPC_E_DISCONNECTED);
	EXPECT_EQ(Open(*hal), RPC_E_DISCONNECTED) << "never reconnects on its own";
}

// The deliverable itself: what it exports, and the C API through it.
TEST(InProcLibrary, ExportsTheTwoApisAndServesTheCApi)
{
	// The built library itself is loaded with local symbols, so each entry point is found through
	// dlsym and not through this test's own link.
	void *lib = ::dlopen(M71K_HAL_INPROC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
	ASSERT_TRUE(lib) << ::dlerror();
	// This is the mangled name of m71k::hal::CreateInProc().
	EXPECT_TRUE(::dlsym(lib, "_ZN4m71k3hal12CreateInProcEv"));
	EXPECT_FALSE(::dlsym(lib, "SysAllocString")) << "the support library stays inside";
	auto create = reinterpret_cast<decltype(&M71kHalCreate)>(::dlsym(lib, "M71kHalCreate"));
	auto release = reinterpret_cast<decltype(&M71kHalRelease)>(::dlsym(lib, "M71kHalRelease"));
	auto control = reinterpret_cast<decltype(&M71kHalControl)>(::dlsym(lib, "M71kHalControl"));
	auto freeString = reinterpret_cast<decltype(&M71kHalFreeString)>(::dlsym(lib, "M71kHalFreeString"));
	auto read = reinterpret_cast<decltype(&M71kHalRead)>(::dlsym(lib, "M71kHalRead"));
	ASSERT_TRUE(create && release && control && freeString && read);

	M71kHal *hal = nullptr;
	ASSERT_EQ(create(&hal), S_OK);
	M71kVariant in {}, out {};
	char *list = nullptr;
	ASSERT_EQ(control(hal, 0, nullptr, &list, &in, &out), S_OK);
	ASSERT_TRUE(list);
	EXPECT_EQ(std::string(list).substr(0, 31), "<HALIDList ScannerModel=\"M71k\">");
	freeString(list);
	// The byte 0xFF is not valid UTF-8, so the request is refused and the out string is set to
	// null.
	EXPECT_EQ(control(hal, 14, "<HAL_CLSID>\xff</HAL_CLSID>", &list, &in, &out), E_INVALIDARG) << "not UTF-8";
	EXPECT_EQ(list, nullptr);
	// Preset to a nonzero value, so the test sees that a failed Read resets the count to 0.
	uint32_t count = 7;
	EXPECT_EQ(read(hal, "R", nullptr, 3, 0, nullptr, 0, &count, nullptr), static_cast<int32_t>(kHalNotLocked));
	EXPECT_EQ(count, 0u);
	release(hal);
	// Never unloaded: the library's listener thread may run.
}

TEST(InProcCApi, ReadsIntoRegionsOfANamedBufferAndReturnsTheMetadata)
{
	// A local service, since this test drives the C API and not the fixture's object.
	FakeService service;
	service.Set(Meta([](auto m) { return Valid(m, {}, lynpipe::SideKind::Front); }));
	M71kHal *hal = nullptr;
	ASSERT_EQ(M71kHalCreate(&hal), S_OK);
	M71kVariant in {}, out {};
	char *text = nullptr;
	const std::string open = "<HAL_CLSID>" + ToUtf8Lossy(kInstance0) + "</HAL_CLSID>";
	ASSERT_EQ(M71kHalControl(hal, 14, open.c_str(), &text, &in, &out), S_OK);
	M71kHalFreeString(text);
	uint32_t status = 0;
	ASSERT_EQ(M71kHalLockScanner(hal, ::getpid(), 1000, &status), S_OK);
	uint8_t *bytes = nullptr;
	uint64_t size = 0;
	ASSERT_EQ(M71kHalCreateBuffer(hal, "Raster", 4096, &bytes, &size), S_OK);
	ASSERT_EQ(size, 4096u);
	// Null out pointers are allowed when the caller needs neither the buffer's address nor its
	// size.
	ASSERT_EQ(M71kHalCreateBuffer(hal, "Meta", 4096, nullptr, nullptr), S_OK);
	M71kHalBlock blocks[3];
	uint32_t count = 0;
	char *meta = nullptr;
	// Three regions of 1024 bytes start at 0, 1024 and 2048; the third region's offset is 2 × 1024
	// = 2048, and 64 is the block length the fake reports.
	ASSERT_EQ(M71kHalRead(hal, "Raster", "Meta", 3, 1024, blocks, 3, &count, &meta), S_OK);
	ASSERT_EQ(count, 3u);
	EXPECT_EQ(bytes[2048], 0x5e) << "the service wrote the third region";
	EXPECT_EQ(blocks[2].offset, 2048u);
	EXPECT_EQ(blocks[2].length, 64u);
	ASSERT_TRUE(meta);
	EXPECT_STREQ(meta, "<Operation/>");
	M71kHalFreeString(meta);
	EXPECT_EQ(M71kHalReleaseBuffer(hal, "Meta"), S_OK);
	M71kHalRelease(hal);
}

} // namespace
} // namespace m71k::hal
