// The scanner object over a scripted driver: every row of the control-code
// table, the type and policy checks that must stop a call before the
// driver, connection and lock rules, shared buffers and raster reads.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"
#include "halsvc/scanner_object.h"
#include "lynpipe/metadata_buffer.h"
#include "tests/halsvc/fake_driver.h"

namespace m71k::halsvc::test {
namespace {

using halrpc::ControlReply;
using halrpc::ControlRequest;
using halrpc::Var;

// Builds a client argument of type vt holding value; V(VT_I4) with no value is an empty output
// slot of that type.
Var V(VARTYPE vt, uint64_t value = 0)
{
	Var v;
	v.vt = vt;
	v.value = value;
	return v;
}
Var Bytes(std::vector<uint8_t> b)
{
	Var v;
	v.vt = VT_ARRAY | VT_UI1;
	v.bytes = std::move(b);
	return v;
}
Var Text(std::u16string t)
{
	Var v;
	v.vt = VT_BSTR;
	v.text = std::move(t);
	return v;
}
// The four bytes of v in host order, the form the fake driver records for 32-bit inputs.
std::vector<uint8_t> Le32(uint32_t v)
{
	std::vector<uint8_t> b(4);
	std::memcpy(b.data(), &v, 4);
	return b;
}

// Each test gets one scripted driver, console session "c1", a scan state and a counter store, all
// reached through env.
class ScannerObjectTest : public ::testing::Test
{
protected:
	ScannerObjectTest()
	{
		env.driver = &driver;
		env.console = &console;
		env.scan = &scan;
		env.counters = &counters;
		env.devicePath = u"/dev/bus/usb/001/004";
		env.openRetryMs = 1;
		// The lambda reads the member on every call, so a test can flip powerOffDisabled after the
		// object exists.
		env.powerOffDisabled = [this] { return powerOffDisabled; };
		FakeAnswer value;
		value.outBytes = Le32(42);
		// Status, sensor, button, calibration and cleaning queries answer the 4-byte value 42
		// unless a test scripts otherwise.
		for (uint32_t code : { lldcc::LLD_CC_GET_STATUS, lldcc::LLD_CC_POLL_SENSOR, lldcc::LLD_CC_POLL_BUTTON,
				       lldcc::LLD_CC_GET_CALIBRATION_STATUS, kLldGetCleaningStatus })
			driver.Answer(code, value);
	}

	// The object is made on first use with that call's level; later levels are ignored, so a User
	// test must call Object(User) first.
	CLYNHALScanner &Object(AccessLevel level = AccessLevel::Administrator)
	{
		if (!object)
			object = std::make_unique<CLYNHALScanner>(env, CallerInfo { ::getpid(), level });
		return *object;
	}

	HRESULT Control(uint32_t code, std::optional<std::u16string> xmlIn = std::nullopt, Var in = {}, Var out = {},
			ControlReply *replyOut = nullptr, UniqueFd fd = {})
	{
		ControlRequest request;
		request.code = static_cast<int32_t>(code);
		request.xmlIn = std::move(xmlIn);
		request.bufIn = std::move(in);
		request.bufOut = std::move(out);
		request.fd = std::move(fd);
		ControlReply reply;
		const HRESULT hr = Object().Control(request, reply, {});
		// The HRESULT returned and the one in the reply must always agree.
		EXPECT_EQ(reply.hr, hr);
		if (replyOut)
			*replyOut = std::move(reply);
		return hr;
	}
	void Open()
	{
		// The call log is cleared so later checks see only the test's own driver calls.
		ASSERT_EQ(Control(kCcOpenScanner), S_OK);
		driver.ClearCalls();
	}
	void OpenAndLock()
	{
		Open();
		// Code 35 with a UI4 records the caller's process and console session; Lock depends on it,
		// as LockNeedsTheConsoleSessionOfCode35 shows.
		ASSERT_EQ(Control(35, std::nullopt, V(VT_UI4, 1)), S_OK);
		uint32_t status = 0;
		ASSERT_EQ(Object().Lock(::getpid(), 1000, status), S_OK);
		driver.ClearCalls();
	}

	FakeDriver driver;
	FixedConsoleSession console { "c1" };
	ScanState scan;
	CounterStore counters;
	ScannerEnvironment env;
	bool powerOffDisabled = false;
	std::unique_ptr<CLYNHALScanner> object;
};

// The valid client arguments of a row, and the bytes the driver must get.
struct RowInput {
	Var in, out;
	std::vector<uint8_t> driverIn;
};
RowInput ValidInputFor(const HalCode &row)
{
	RowInput r;
	// Each input kind gets one valid client argument and the exact bytes the driver must receive.
	// The I8 0x0102030405060708 arrives as 8,7,...,1, lowest byte first. A Variant arrives as the
	// raw bytes of LynVariant::I4(5).
	switch (row.bufIn) {
	case BufIn::None:
		break;
	case BufIn::UI4:
	case BufIn::OptionalUI4:
		r.in = V(VT_UI4, 7);
		r.driverIn = Le32(7);
		break;
	case BufIn::I8:
		r.in = V(VT_I8, 0x0102030405060708ull);
		r.driverIn = { 8, 7, 6, 5, 4, 3, 2, 1 };
		break;
	case BufIn::ByteArray:
		r.in = Bytes({ 1, 2, 3 });
		r.driverIn = { 1, 2, 3 };
		break;
	case BufIn::Variant: {
		r.in = V(VT_I4, 5);
		LynVariant v = LynVariant::I4(5);
		r.driverIn.resize(sizeof v);
		std::memcpy(r.driverIn.data(), &v, sizeof v);
		break;
	}
	}
	if (row.bufOut == BufOut::Value32)
		r.out = V(VT_I4);
	return r;
}

// Only these handlings reach the driver; the other rows are answered by the object itself.
bool HasDriverCall(const HalCode &row)
{
	return row.handling == Handling::Driver || row.handling == Handling::Status ||
	       row.handling == Handling::PassThrough;
}

TEST_F(ScannerObjectTest, EveryDriverRowReachesItsDriverCodeWithItsBuffers)
{
	Open();
	// Every driver row is checked for its driver code and its handle (0 for kDeviceless rows). The
	// check also covers whether XML goes in and out, the input bytes, and for 32-bit outputs a
	// capacity of 4 with 42 returned as VT_I4 or VT_UI4.
	for (const HalCode &row : kHalCodes) {
		if (!HasDriverCall(row))
			continue;
		SCOPED_TRACE(std::string(row.name));
		driver.ClearCalls();
		RowInput input = ValidInputFor(row);
		// Pass-through rows take three hex numbers as their XML; the other rows take a document.
		std::u16string xml =
			row.handling == Handling::PassThrough ? u"0x00000000 0x00000000 0x00000000 " : u"<In/>";
		FakeAnswer answer;
		answer.out = u"<Out/>";
		if (row.bufOut == BufOut::Value32 || row.bufOut == BufOut::AnyValue32)
			answer.outBytes = Le32(42);
		driver.Answer(row.driverCode, answer);
		ControlReply reply;
		ASSERT_EQ(Control(row.cc, xml, input.in, input.out, &reply), S_OK);
		const auto calls = driver.Calls();
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].code, row.driverCode);
		EXPECT_EQ(calls[0].handle, (row.flags & kDeviceless) ? 0u : FakeDriver::kHandle);
		EXPECT_EQ(calls[0].in.has_value(), row.xmlIn);
		EXPECT_EQ(calls[0].inBytes, input.driverIn);
		EXPECT_EQ(calls[0].wantsOut, row.xmlOut);
		EXPECT_EQ(reply.xmlOut.has_value(), row.xmlOut);
		if (row.bufOut == BufOut::Value32 || row.bufOut == BufOut::AnyValue32) {
			EXPECT_EQ(calls[0].outCapacity, 4u);
			EXPECT_EQ(reply.bufOut.value, 42u);
			EXPECT_EQ(reply.bufOut.vt, row.bufOut == BufOut::Value32 ? VT_I4 : VT_UI4);
		}
	}
}

TEST_F(ScannerObjectTest, DriverFailuresAnswer12AndBusyOnMappedRowsAnswers170)
{
	Open();
	for (const HalCode &row : kHalCodes) {
		if (!HasDriverCall(row) || row.handling == Handling::PassThrough)
			continue;
		SCOPED_TRACE(std::string(row.name));
		RowInput input = ValidInputFor(row);
		driver.Fail(row.driverCode, kLldBusy);
		ControlReply reply;
		// kLldBusy becomes kHalBusy only on rows flagged kBusyMapping; every other row answers
		// kHalDriverFailed.
		const HRESULT expected = (row.flags & kBusyMapping) ? kHalBusy : kHalDriverFailed;
		EXPECT_EQ(Control(row.cc, u"<In/>", input.in, input.out, &reply), expected);
		// The hardware reset's 0x800A is no success either.
		driver.Fail(row.driverCode, 0x800A);
		EXPECT_EQ(Control(row.cc, u"<In/>", input.in, input.out, &reply), kHalDriverFailed);
		if (row.flags & kErrorToXmlOut) {
			ASSERT_TRUE(reply.xmlOut.has_value());
			// Rows flagged kErrorToXmlOut copy the failure document into xmlOut; 32778 is 0x800A
			// written in decimal.
			EXPECT_NE(reply.xmlOut->find(u"32778"), std::u16string::npos);
		}
	}
}

struct RefusedCase {
	const char *what;
	uint32_t code;
	std::optional<std::u16string> xml;
	Var in, out;
	HRESULT expected;
};

TEST_F(ScannerObjectTest, WrongArgumentsAreRefusedBeforeTheDriver)
{
	// Every case must end before the driver. An extended code gives E_NOTIMPL, and a wrong output
	// type gives E_INVALIDARG. A wrong input type gives E_FAIL or E_INVALIDARG, depending on the
	// row. A pass-through length of 0x00200000 (2 MiB) is refused, and so is one with only two
	// numbers.
	const RefusedCase cases[] = {
		{ "extended code", 0x80000004, std::nullopt, {}, {}, E_NOTIMPL },
		{ "poll sensor into a string", 5, u"<S/>", {}, Text(u"x"), E_INVALIDARG },
		{ "poll button into a byte", 31, u"<B/>", {}, V(VT_UI1), E_INVALIDARG },
		{ "status into a string", 3, std::nullopt, {}, Text(u"x"), E_INVALIDARG },
		{ "calibration status into a string", 24, std::nullopt, V(VT_UI4), Text(u"x"), E_INVALIDARG },
		{ "cleaning status into an array", 26, std::nullopt, V(VT_UI4), Bytes({ 1 }), E_INVALIDARG },
		{ "LCD colours as I4", 28, std::nullopt, V(VT_I4, 1), {}, E_FAIL },
		{ "LCD record as UI4", 29, std::nullopt, V(VT_UI4, 1), {}, E_FAIL },
		{ "control as I4", 18, u"<C/>", V(VT_I4, 1), {}, E_FAIL },
		{ "tray height as a string", 40, u"<T/>", Text(u"1"), {}, E_INVALIDARG },
		{ "disable buttons as I4", 33, std::nullopt, V(VT_I4, 1), {}, E_FAIL },
		{ "process id as I4", 35, std::nullopt, V(VT_I4, 1), {}, E_FAIL },
		{ "pass-through with two numbers", 30, u"0x00000001 0x00000000", Bytes({ 1 }), {}, kHalDriverFailed },
		{ "pass-through of 2 MiB", 30, u"0x00000001 0x00000000 0x00200000 ", Bytes({ 1 }), {}, E_INVALIDARG },
		{ "pass-through without an array", 30, u"0x00000001 0x00000000 0x00000010 ", V(VT_UI4), {}, E_FAIL },
	};
	Open();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(Control(c.code, c.xml, c.in, c.out), c.expected);
		EXPECT_TRUE(driver.Calls().empty());
	}
}

TEST_F(ScannerObjectTest, CodesWithoutWorkAnswerOkAndLeaveTheOutputAlone)
{
	Open();
	// These codes answer S_OK without a driver call and leave xmlOut unset.
	for (uint32_t code : { 1u, 2u, 41u, 255u, 0x00FF0002u }) {
		ControlReply reply;
		EXPECT_EQ(Control(code, u"<X/>", {}, {}, &reply), S_OK);
		EXPECT_FALSE(reply.xmlOut.has_value());
	}
	EXPECT_TRUE(driver.Calls().empty());
	// Flags and value bits are logged only: 0x01000004 is code 4.
	EXPECT_EQ(Control(0x01000004), S_OK);
	EXPECT_EQ(driver.Codes(), std::vector<uint32_t> { lldcc::LLD_CC_GET_INFO });
}

TEST_F(ScannerObjectTest, StatusWithoutAConnectionIsAFailureWithValueZero)
{
	ControlReply reply;
	// Without a connection, status fails and overwrites the client's 99 with 0.
	EXPECT_EQ(Control(3, std::nullopt, {}, V(VT_UI4, 99), &reply), E_FAIL);
	EXPECT_EQ(reply.bufOut.value, 0u);
	EXPECT_TRUE(driver.Calls().empty());
}

TEST_F(ScannerObjectTest, PassThroughMakesTheOutputArrayAndShrinksItToTheDriversLength)
{
	Open();
	FakeAnswer a;
	a.outBytes = { 9, 8, 7, 6, 5 };
	driver.Answer(kLldPassThrough, a);
	ControlReply reply;
	// The third number, 0x10, sets the output capacity offered to the driver (16). The reply array
	// is cut to the 5 bytes the driver reported.
	ASSERT_EQ(Control(30, u"0x00000001 0x00000000 0x00000010 ", Bytes({ 0xAA }), {}, &reply), S_OK);
	ASSERT_EQ(driver.Calls().size(), 1u);
	EXPECT_EQ(driver.Calls()[0].outCapacity, 16u);
	EXPECT_EQ(reply.bufOut.vt, VT_ARRAY | VT_UI1);
	EXPECT_EQ(reply.bufOut.bytes, (std::vector<uint8_t> { 9, 8, 7, 6, 5 }));
}

TEST_F(ScannerObjectTest, LcdLanguageFollowsCode38ExactlyAndTheReadyTextGoesOutOnCode33)
{
	struct Case {
		uint32_t code;
		std::optional<std::u16string> xml;
		Var in;
		uint16_t expected;
	};
	// Names are matched without case ("Zh_TW" gives 1028), and an unknown name falls back to 1033.
	// A non-zero UI4 input overrides the name (1049), while 0 does not.
	const Case cases[] = {
		{ 38, u"Zh_TW", {}, 1028 },	      { 38, u"zh_CN", {}, 2052 },
		{ 38, u"english", {}, 1033 },	      { 38, u"xfr", {}, 1033 },
		{ 38, u"de_DE", V(VT_UI4, 0), 1031 }, { 38, u"de", V(VT_UI4, 1049), 1049 },
		{ 0x00010026, u"fr", {}, 0 }, // reaches the driver, changes nothing
	};
	for (const auto &c : cases) {
		// A new object for each case, so every case starts from the default language.
		object.reset();
		Open();
		EXPECT_EQ(Control(c.code, c.xml, c.in), S_OK);
		EXPECT_EQ(Object().LcdLanguage(), c.expected);
		EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_SET_LCD_LANGUAGE), 1u);
	}
	object.reset();
	Open();
	ASSERT_EQ(Control(38, u"de"), S_OK);
	driver.ClearCalls();
	// With language "de", code 33 sends input 3 and the ready text: two tabs, then nine German
	// "TWAIN\tready\t\t" groups.
	ASSERT_EQ(Control(33, std::nullopt, V(VT_UI4, 1)), S_OK);
	const auto calls = driver.Calls();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].code, lldcc::LLD_CC_SEND_LCD_TEXT);
	EXPECT_EQ(calls[0].inBytes, Le32(3));
	std::u16string expected = u"\t\t";
	for (int i = 0; i < 9; ++i)
		expected += u"TWAIN\tBereit zum Scannen\t\t";
	EXPECT_EQ(calls[0].in, expected);
	// Code 34 sets the object's LCD language back to 0.
	ASSERT_EQ(Control(34), S_OK);
	EXPECT_EQ(Object().LcdLanguage(), 0);
}

TEST_F(ScannerObjectTest, OpenConnectsOnceAndNotWhileAnotherScanRuns)
{
	ASSERT_EQ(Control(kCcOpenScanner, u"ignored"), S_OK);
	ASSERT_EQ(Control(kCcOpenScanner), S_OK);
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_OPEN_DEVICE), 1u);
	// The device path goes to the driver as the open's XML input; the client's XML ("ignored")
	// does not.
	EXPECT_EQ(driver.Calls()[0].in, env.devicePath);

	object.reset();
	driver.ClearCalls();
	// While process 1 owns the scan, opening answers kHalBusy before any driver call.
	scan.Start(1);
	EXPECT_EQ(Control(kCcOpenScanner), kHalBusy);
	EXPECT_TRUE(driver.Calls().empty());
	scan.EndIfOwner(1);

	driver.Fail(lldcc::LLD_CC_OPEN_DEVICE, kLldBusy);
	EXPECT_EQ(Control(kCcOpenScanner), kHalBusy);
	// A busy open maps to kHalBusy; any other open failure maps to kHalDriverFailed and leaves the
	// object disconnected.
	driver.Fail(lldcc::LLD_CC_OPEN_DEVICE, 0x8003);
	EXPECT_EQ(Control(kCcOpenScanner), kHalDriverFailed);
	EXPECT_FALSE(Object().IsConnected());
}

TEST_F(ScannerObjectTest, CloseUnlocksThenDisconnectsAndDoesNothingWhenIdle)
{
	// Closing an idle object calls nothing; a locked one unlocks before it disconnects.
	EXPECT_EQ(Control(15), S_OK);
	EXPECT_TRUE(driver.Calls().empty());
	OpenAndLock();
	EXPECT_EQ(Control(15), S_OK);
	EXPECT_EQ(driver.Codes(), (std::vector<uint32_t> { lldcc::LLD_CC_UNLOCK, lldcc::LLD_CC_CLOSE_DEVICE }));
	EXPECT_FALSE(Object().IsConnected());
	EXPECT_FALSE(Object().IsLocked());
}

TEST_F(ScannerObjectTest, LockNeedsTheConsoleSessionOfCode35)
{
	Open();
	uint32_t status = 0;
	EXPECT_EQ(Object().Lock(::getpid(), 1000, status), kHalBusy); // no code 35 yet
	// Process id 0 is refused outright, and no code 35 yet means busy.
	EXPECT_EQ(Object().Lock(0, 1000, status), E_INVALIDARG);
	ASSERT_EQ(Control(35, std::nullopt, V(VT_UI4, 4242)), S_OK);
	// Lock also needs the current console session to be the one recorded by code 35; under "c2" it
	// answers busy.
	console.Set("c2");
	EXPECT_EQ(Object().Lock(::getpid(), 1000, status), kHalBusy);
	EXPECT_TRUE(driver.Calls().empty() || driver.CountOf(lldcc::LLD_CC_LOCK) == 0);
	console.Set("c1");
	// The time-out is capped: no client waits inside the driver for ever.
	EXPECT_EQ(Object().Lock(4242, 0xFFFFFFFF, status), S_OK);
	ASSERT_EQ(driver.CountOf(lldcc::LLD_CC_LOCK), 1u);
	// The caller's 0xFFFFFFFF time-out reaches the driver as 60000.
	EXPECT_EQ(driver.Calls().back().inBytes, Le32(60000));
	// The owner is the connection's process, not the number claimed.
	EXPECT_EQ(Object().OwnerProcess(), ::getpid());
	// Locked: a second lock is a take-over without a driver call.
	EXPECT_EQ(Object().Lock(7, 1000, status), S_OK);
	// The take-over made no second LOCK call.
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_LOCK), 1u);
	EXPECT_EQ(Object().Unlock(status), S_OK);
	// Unlocking twice succeeds, but only the first reaches the driver.
	EXPECT_EQ(Object().Unlock(status), S_OK);
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_UNLOCK), 1u);

	// A busy driver lock gives kHalBusy, other failures give E_FAIL, and both leave the object
	// unlocked.
	driver.Fail(lldcc::LLD_CC_LOCK, kLldBusy);
	EXPECT_EQ(Object().Lock(1, 1000, status), kHalBusy);
	driver.Fail(lldcc::LLD_CC_LOCK, 0x8003);
	EXPECT_EQ(Object().Lock(1, 1000, status), E_FAIL);
	EXPECT_FALSE(Object().IsLocked());
}

TEST_F(ScannerObjectTest, UsersMayOnlyMarkTheScannerCleaned)
{
	// Called before Open so the lazily made object gets the User level.
	Object(AccessLevel::User);
	Open();
	// A user may only set /LYNScanner/CleanCounter to 0. The path is matched whole, so
	// "NotCleanCounter" is refused, and firmware, reset and pass-through need a higher level.
	const RefusedCase refused[] = {
		{ "hardware reset", 10, std::nullopt, {}, {}, E_ACCESSDENIED },
		{ "firmware", 13, u"<F/>", {}, {}, E_ACCESSDENIED },
		{ "default firmware", 22, std::nullopt, {}, {}, E_ACCESSDENIED },
		{ "pass-through", 30, u"0x00000000 0x00000000 0x00000000 ", Bytes({ 1 }), {}, E_ACCESSDENIED },
		{ "other counter", 19, u"/LYNScanner/PadScanCount", V(VT_UI4, 0), {}, E_ACCESSDENIED },
		{ "clean counter to 5", 19, u"/LYNScanner/CleanCounter", V(VT_UI4, 5), {}, E_ACCESSDENIED },
		{ "counter by suffix", 19, u"/LYNScanner/NotCleanCounter", V(VT_UI4, 0), {}, E_ACCESSDENIED },
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(Control(c.code, c.xml, c.in, c.out), c.expected);
	}
	EXPECT_TRUE(driver.Calls().empty());
	EXPECT_EQ(Control(19, u"/LYNScanner/CleanCounter", V(VT_UI4, 0)), S_OK);
	EXPECT_EQ(driver.Codes(), std::vector<uint32_t> { lldcc::LLD_CC_RESET_SCANNER_COUNTER });
}

TEST_F(ScannerObjectTest, PowerOffTimesAreRefusedWhileTheMachineDisablesThem)
{
	Object(AccessLevel::Administrator);
	Open();
	powerOffDisabled = true;
	const std::u16string off =
		u"<Settings><HardwareSettings><OffTimeout><Range><Value>30</Value></Range></OffTimeout>"
		u"</HardwareSettings></Settings>";
	const std::u16string zero =
		u"<Settings><HardwareSettings><ERPTimeout><Range><Value>0</Value></Range></ERPTimeout>"
		u"</HardwareSettings></Settings>";
	// While power-off is disabled, a non-zero OffTimeout is refused before the driver.
	EXPECT_EQ(Control(8, off), E_ACCESSDENIED);
	EXPECT_TRUE(driver.Calls().empty());
	// A zero ERPTimeout still passes, so together with the later write two SET_CURRENT calls reach
	// the driver.
	EXPECT_EQ(Control(8, zero), S_OK);
	powerOffDisabled = false;
	EXPECT_EQ(Control(8, off), S_OK);
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_SET_CURRENT), 2u);
}

// A memfd of the given size with the given seals; by default only shrinking is sealed.
UniqueFd SealedMemfd(size_t size, unsigned seals = F_SEAL_SHRINK)
{
	const int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
	if (seals) {
		EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
	}
	return UniqueFd(fd);
}

// A negative size leaves out ReqSize, for the missing-size case.
std::u16string BufferXml(std::u16string_view name, int size = -1)
{
	std::u16string xml = u"<Parameters><MMFName>" + std::u16string(name) + u"</MMFName>";
	if (size >= 0)
		xml += u"<ReqSize>" + ToUtf16Lossy(std::to_string(size)) + u"</ReqSize>";
	return xml + u"</Parameters>";
}

TEST_F(ScannerObjectTest, SharedBuffersAreTheClientsOwnSealedMemfds)
{
	// Code 20 registers the client's memfd under its name; the same name a second time is refused
	// with ERROR_FILE_EXISTS.
	EXPECT_EQ(Control(20, BufferXml(u"Raster", 4096), {}, {}, nullptr, SealedMemfd(4096)), S_OK);
	EXPECT_EQ(Control(20, BufferXml(u"Raster", 4096), {}, {}, nullptr, SealedMemfd(4096)),
		  HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
	// Larger than the buffer: the service would write past its end.
	EXPECT_EQ(Control(20, BufferXml(u"Small", 8192), {}, {}, nullptr, SealedMemfd(4096)),
		  HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
	// Not sealed against shrinking: a client could pull pages from under us.
	EXPECT_EQ(Control(20, BufferXml(u"Loose", 4096), {}, {}, nullptr, SealedMemfd(4096, 0)),
		  HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
	// Both the fd and ReqSize are required.
	EXPECT_EQ(Control(20, BufferXml(u"NoFd", 4096)), E_INVALIDARG);
	EXPECT_EQ(Control(20, BufferXml(u"NoSize"), {}, {}, nullptr, SealedMemfd(4096)), E_INVALIDARG);
	// Code 21 releases by name; an unknown name, or a second release, gives ERROR_FILE_NOT_FOUND.
	EXPECT_EQ(Control(21, BufferXml(u"Unknown")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
	EXPECT_EQ(Control(21, BufferXml(u"Raster")), S_OK);
	EXPECT_EQ(Control(21, BufferXml(u"Raster")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ScannerObjectTest, AllocateBlocksHandsOutWholeBlocks)
{
	ControlReply reply;
	// Only whole blocks are handed out: 1100000 / 262144 is 4.19, so the memfd holds 4 * 262144 =
	// 1048576 bytes.
	ASSERT_EQ(Control(16, u"<Allocate><MemSize>1100000</MemSize><BlockSize>262144</BlockSize></Allocate>", {}, {},
			  &reply),
		  S_OK);
	ASSERT_TRUE(reply.fd);
	struct stat st {
	};
	ASSERT_EQ(::fstat(reply.fd.Get(), &st), 0);
	EXPECT_EQ(st.st_size, 4 * 262144);
	ASSERT_TRUE(reply.xmlOut);
	EXPECT_TRUE(reply.xmlOut->starts_with(u"<Buffer><Name>RBlocks-"));
	// A missing or zero BlockSize is refused.
	EXPECT_EQ(Control(16, u"<Allocate><MemSize>1048576</MemSize></Allocate>"), E_INVALIDARG);
	EXPECT_EQ(Control(16, u"<Allocate><MemSize>1048576</MemSize><BlockSize>0</BlockSize></Allocate>"),
		  E_INVALIDARG);
	EXPECT_EQ(Control(17), S_OK);
}

// A block's metadata as the driver writes it.
std::u16string Meta(const char16_t *mode, const char16_t *side, int lines, int bytesPerLine = 100)
{
	// LineOffset and NumberOfLines both take lines; -1 as bytesPerLine is the piece without line
	// size used below.
	return std::u16string(u"<Result><Format><Compression>None</Compression><Pixels>RGB</Pixels>"
			      u"<Interleave>Pixel</Interleave><LineOrder>TopDown</LineOrder>"
			      u"<PixelOrder>LeftRight</PixelOrder><PixelGender>BlackIsZero</PixelGender>"
			      u"<BitOrder>MSBFirst</BitOrder><BitsPerPixel>24</BitsPerPixel><BytesPerLine>") +
	       ToUtf16Lossy(std::to_string(bytesPerLine)) + u"</BytesPerLine></Format><Address><ScanMode>" + mode +
	       u"</ScanMode><Side>" + side + u"</Side><LineOffset>" + ToUtf16Lossy(std::to_string(lines)) +
	       u"</LineOffset><NumberOfLines>" + ToUtf16Lossy(std::to_string(lines)) +
	       u"</NumberOfLines><ImageFromTheStream>0</ImageFromTheStream></Address></Result>";
}

FakeBlock Block(uint8_t fill, size_t size, std::u16string meta, uint32_t boundary)
{
	FakeBlock b;
	b.bytes.assign(size, fill);
	b.meta = std::move(meta);
	b.boundary = boundary;
	return b;
}

// Holds the raster and metadata buffers so a test can read them after Read returns.
struct ReadSetup {
	std::shared_ptr<lynpipe::VBuffer> raster, meta;
};

class ReadTest : public ScannerObjectTest
{
protected:
	// The request gets dup'd fds, so the buffers stay open for inspection. Regions are
	// consecutive: region i starts at i * regionBytes and is regionBytes long.
	HRESULT DoRead(int32_t level, halrpc::ReadReply &reply, uint64_t regionBytes = 1000, size_t regions = 2,
		       uint64_t metaBytes = 1 << 16, std::stop_token stop = {})
	{
		EXPECT_EQ(lynpipe::VBuffer::Create("raster", regionBytes * regions, buffers.raster), S_OK);
		EXPECT_EQ(lynpipe::VBuffer::Create("meta", metaBytes, buffers.meta), S_OK);
		halrpc::ReadRequest request;
		request.rasterName = u"R";
		request.metaName = u"M";
		request.level = level;
		request.rasterFd = UniqueFd(::dup(buffers.raster->Fd()));
		request.metaFd = UniqueFd(::dup(buffers.meta->Fd()));
		for (size_t i = 0; i < regions; ++i)
			request.regions.push_back({ i * regionBytes, regionBytes });
		return Object().Read(request, reply, stop);
	}
	ReadSetup buffers;
};

TEST_F(ReadTest, ReadFillsRegionsWithDescriptorsAndWritesTheMetadataBuffer)
{
	OpenAndLock();
	driver.QueueBlock(Block(0x11, 600, Meta(u"Simplex", u"Back", 6), 1));
	driver.QueueBlock(Block(0x22, 300, Meta(u"Simplex", u"Back", 3), 3));
	driver.QueueBlock(Block(0x33, 500, Meta(u"Simplex", u"Back", 5), 6));
	halrpc::ReadReply reply;
	// 600 bytes fill region 0 and leave 400, enough for the 300-byte block. That leaves 100, too
	// few for 500 bytes, so the third block starts region 1 at offset 1000.
	ASSERT_EQ(DoRead(6, reply), S_OK);
	ASSERT_EQ(reply.blocks.size(), 2u);
	// Block 0: 600 then 300 bytes (400 left could hold lines); block 1: 500.
	EXPECT_EQ(reply.blocks[0].length, 900u);
	EXPECT_EQ(reply.blocks[0].boundary, 3u);
	ASSERT_EQ(reply.blocks[0].descriptors.size(), 2u);
	const auto &d0 = reply.blocks[0].descriptors[0];
	EXPECT_EQ(d0[lynpipe::Field::Side], lynpipe::kSideBack);
	EXPECT_EQ(d0[lynpipe::Field::Pixels], 0);
	EXPECT_EQ(d0[lynpipe::Field::Width], 0);
	EXPECT_EQ(d0[lynpipe::Field::Page], -1);
	// NumberOfLines adds up over the read; LineOffset is the first block's.
	EXPECT_EQ(reply.blocks[0].descriptors[1][lynpipe::Field::NumberOfLines], 9);
	EXPECT_EQ(reply.blocks[1].descriptors[0][lynpipe::Field::NumberOfLines], 14);
	EXPECT_EQ(reply.blocks[1].descriptors[0][lynpipe::Field::LineOffset], 6);
	EXPECT_EQ(reply.blocks[1].length, 500u);
	EXPECT_EQ(reply.blocks[1].boundary, 6u);
	const auto bytes = buffers.raster->Bytes();
	EXPECT_EQ(bytes[0], 0x11);
	EXPECT_EQ(bytes[599], 0x11);
	EXPECT_EQ(bytes[600], 0x22);
	EXPECT_EQ(bytes[1000], 0x33);

	lynpipe::Metadata meta;
	ASSERT_EQ(lynpipe::ReadMetadata(buffers.meta->Bytes(), meta), S_OK);
	EXPECT_EQ(meta.kind, lynpipe::SideKind::Back);
	// The metadata XML is wrapped in an Operation element.
	EXPECT_TRUE(meta.xml.starts_with(u"<Operation><Result>"));
	EXPECT_EQ(reply.metaBytes, lynpipe::MetadataBytes(meta.xml.size(), 0));
	uint64_t header[5];
	std::memcpy(header, buffers.meta->Bytes().data(), sizeof header);
	// The header is five uint64 words. Word 0 is the XML's offset (40), word 1 its UTF-16 byte
	// length plus a 2-byte terminator, and word 2 where it ends.
	EXPECT_EQ(header[0], 40u);
	EXPECT_EQ(header[1], 2 * meta.xml.size() + 2);
	EXPECT_EQ(header[2], 40 + header[1]);
}

TEST_F(ReadTest, ARestTooSmallForACompressedPieceIsLeftEmpty)
{
	// JPEG pieces have no line size: the driver fills whole 64-byte units
	// and refuses a region under 66 bytes (64 and its end marker).
	OpenAndLock();
	// rest is the space left in region 0 after the first block; 64 and 65 are under the 66-byte
	// minimum, so the next read is offered the whole next region instead.
	for (const size_t rest : { size_t(64), size_t(65), size_t(66) }) {
		driver.ClearCalls();
		driver.QueueBlock(Block(0x11, 1000 - rest, Meta(u"Simplex", u"Front", 1, -1), 1));
		driver.QueueBlock(Block(0x22, 64, Meta(u"Simplex", u"Front", 1, -1), 6));
		halrpc::ReadReply reply;
		ASSERT_EQ(DoRead(6, reply, 1000, 2), S_OK) << rest;
		std::vector<size_t> offered;
		for (const auto &c : driver.Calls())
			if (c.code == FakeDriver::kReadCode)
				offered.push_back(c.outCapacity.value_or(0));
		ASSERT_EQ(offered.size(), 2u) << rest;
		EXPECT_EQ(offered[1], rest == 66 ? 66u : 1000u) << rest; // the rest, or the next region
	}
}

TEST_F(ReadTest, ReadRefusesWithoutLockOrWithABadLevel)
{
	Open();
	halrpc::ReadReply reply;
	// Without a lock a read answers kHalNotLocked; levels 7 and 0 are outside the accepted range.
	// No driver read happens in any of these cases.
	EXPECT_EQ(DoRead(6, reply), kHalNotLocked);
	OpenAndLock();
	EXPECT_EQ(DoRead(7, reply), kHalBadLevel);
	EXPECT_EQ(DoRead(0, reply), kHalBadLevel);
	EXPECT_EQ(driver.CountOf(FakeDriver::kReadCode), 0u);
}

TEST_F(ReadTest, OfferOfALargerBufferIsAFailureOnlyWhenNothingCameThrough)
{
	OpenAndLock();
	halrpc::ReadReply reply;
	// With an empty queue the fake offers a larger buffer. With no data yet this is
	// ERROR_INSUFFICIENT_BUFFER, but after one block the same answer ends the read with S_OK.
	EXPECT_EQ(DoRead(6, reply), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
	driver.QueueBlock(Block(0x11, 100, Meta(u"Simplex", u"Front", 1), 1));
	EXPECT_EQ(DoRead(6, reply), S_OK);
	ASSERT_EQ(reply.blocks.size(), 1u);
	EXPECT_EQ(reply.blocks[0].length, 100u);
}

TEST_F(ReadTest, DriverErrorsAndMissingMetadataEndTheReadWithEFail)
{
	OpenAndLock();
	FakeBlock fail;
	fail.ok = false;
	fail.errorCode = 0x8010;
	fail.boundary = 0;
	driver.QueueBlock(fail);
	halrpc::ReadReply reply;
	// The failing block is still reported with its driver code.
	EXPECT_EQ(DoRead(6, reply), E_FAIL);
	ASSERT_EQ(reply.blocks.size(), 1u);
	EXPECT_EQ(reply.blocks[0].errorCode, 0x8010u);
	lynpipe::Metadata meta;
	ASSERT_EQ(lynpipe::ReadMetadata(buffers.meta->Bytes(), meta), S_OK);
	// 32784 is 0x8010 written in decimal; the failure document reaches the metadata buffer.
	EXPECT_NE(meta.xml.find(u"<ErrorCode>32784</ErrorCode>"), std::u16string::npos);

	// Metadata without an Address element, or text that is not XML, also ends the read with
	// E_FAIL.
	driver.QueueBlock(Block(1, 100, u"<Result><Format/></Result>", 1));
	EXPECT_EQ(DoRead(6, reply), E_FAIL);
	driver.QueueBlock(Block(1, 100, u"not xml", 1));
	EXPECT_EQ(DoRead(6, reply), E_FAIL);
}

TEST_F(ReadTest, TooSmallMetadataBufferIsRefusedAndLeftUntouched)
{
	OpenAndLock();
	driver.QueueBlock(Block(0x11, 100, Meta(u"Duplex", u"Both", 1), 6));
	halrpc::ReadReply reply;
	// A 64-byte metadata buffer is too small, and the size is checked before any byte is written,
	// so it stays all zero.
	EXPECT_EQ(DoRead(6, reply, 1000, 1, 64), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
	for (uint8_t b : buffers.meta->Bytes())
		ASSERT_EQ(b, 0);
}

TEST_F(ReadTest, AbortBetweenDriverReadsCancelsTheDriverAndAnswersEAbort)
{
	OpenAndLock();
	driver.QueueBlock(Block(0x11, 100, Meta(u"Simplex", u"Front", 1), 1));
	driver.QueueBlock(Block(0x11, 100, Meta(u"Simplex", u"Front", 1), 1));
	// The first read parks in the fake until Release. WaitHeld makes sure it started, so the stop
	// request falls between the first driver read and a second one.
	driver.HoldReads();
	std::stop_source stop;
	HRESULT hr = S_OK;
	std::thread reader([&] {
		halrpc::ReadReply reply;
		hr = DoRead(6, reply, 1000, 1, 1 << 16, stop.get_token());
	});
	driver.WaitHeld();
	stop.request_stop();
	driver.Release();
	reader.join();
	// The stop is seen before a second driver read. The object cancels the driver operation once
	// and answers E_ABORT.
	EXPECT_EQ(hr, E_ABORT);
	EXPECT_EQ(driver.CountOf(FakeDriver::kReadCode), 1u);
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_CANCEL_OPERATION), 1u);
}

TEST_F(ReadTest, CountersReachTheRegistryWhenTheJobEnds)
{
	env.updateCountersInRegistry = true;
	FakeAnswer info;
	// The serial "A\\B" becomes key "A%5CB". 4294967295 is stored as is, an absent ADFJamCount is
	// stored as 0, and 99999999999 does not fit in 32 bits.
	info.out = u"<LYNScanner><SerialNumber>A\\B</SerialNumber><SeparationRollerScanCount>5"
		   u"</SeparationRollerScanCount><RollerScanCount>7</RollerScanCount>"
		   u"<ADFCount>4294967295</ADFCount><PadScanCount>99999999999</PadScanCount></LYNScanner>";
	driver.Answer(lldcc::LLD_CC_GET_INFO, info);
	OpenAndLock();
	driver.QueueBlock(Block(0x11, 100, Meta(u"Simplex", u"Front", 1), 6));
	halrpc::ReadReply reply;
	ASSERT_EQ(DoRead(6, reply), S_OK);
	const std::u16string key = std::u16string(halrpc::kCounterKey) + u"\\A%5CB";
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"SeparationRollerScanCount"), 5u);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"RollerScanCount"), 7u);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"ADFCount"), 4294967295u);
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"ADFJamCount"), 0u);
	// Out of range: nothing stored.
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"PadScanCount"), std::nullopt);
}

TEST_F(ScannerObjectTest, ClosingTheLastReferenceUnlocksDisconnectsAndEndsTheScan)
{
	OpenAndLock();
	scan.Start(::getpid());
	// Close unlocks, disconnects and ends the scan this process owns. A second Close makes no
	// driver call.
	Object().Close();
	EXPECT_EQ(driver.Codes(), (std::vector<uint32_t> { lldcc::LLD_CC_UNLOCK, lldcc::LLD_CC_CLOSE_DEVICE }));
	EXPECT_FALSE(scan.InProgress());
	Object().Close();
	EXPECT_EQ(driver.Calls().size(), 2u);
}

TEST_F(ScannerObjectTest, SessionEventsGoToTheDriverWithTheObjectsHandle)
{
	// Before Open a session event succeeds without a driver call. After Open it is sent as 4 bytes
	// on the object's own handle, and a driver failure gives kHalDriverFailed.
	EXPECT_EQ(Object().SessionStateChanged(0x4004), S_OK);
	EXPECT_TRUE(driver.Calls().empty());
	Open();
	EXPECT_EQ(Object().SessionStateChanged(0x4004), S_OK);
	ASSERT_EQ(driver.Calls().size(), 1u);
	EXPECT_EQ(driver.Calls()[0].code, lldcc::LLD_CC_SESSION_STATE_CHANGED);
	EXPECT_EQ(driver.Calls()[0].inBytes, Le32(0x4004));
	driver.Fail(lldcc::LLD_CC_SESSION_STATE_CHANGED, 0x8003);
	EXPECT_EQ(Object().SessionStateChanged(1), kHalDriverFailed);
}

TEST_F(ScannerObjectTest, MonitorStopsItsDeviceThreadOnSuspendAndRestartsItOnResume)
{
	env.deviceThreadTickMs = 5;
	// The third argument makes a monitor object; its device thread opens a connection of its own
	// next to the object's.
	CLYNHALScanner monitor(env, CallerInfo { ::getpid(), AccessLevel::Administrator }, true);
	ASSERT_TRUE(monitor.StartDeviceThread());
	EXPECT_TRUE(monitor.DeviceThreadRunning());
	// The object's connection and the thread's own.
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_OPEN_DEVICE), 2u);
	driver.ClearCalls();

	// Suspend stops the thread and disconnects the object.
	EXPECT_EQ(monitor.SessionStateChanged(session_event::kSuspend), S_OK);
	EXPECT_FALSE(monitor.DeviceThreadRunning());
	EXPECT_FALSE(monitor.IsConnected());
	// The thread's close, then the object's: told first that it closes.
	EXPECT_EQ(driver.Codes(),
		  (std::vector<uint32_t> { lldcc::LLD_CC_CLOSE_DEVICE, lldcc::LLD_CC_SESSION_STATE_CHANGED,
					   lldcc::LLD_CC_CLOSE_DEVICE }));
	EXPECT_EQ(driver.Calls()[1].inBytes, Le32(kSessionClosing));
	driver.ClearCalls();

	// Resume brings both connections back: two new opens, and the last call tells the driver
	// kSessionResumed.
	EXPECT_EQ(monitor.SessionStateChanged(session_event::kResumeAutomatic), S_OK);
	EXPECT_TRUE(monitor.DeviceThreadRunning());
	const auto calls = driver.Calls();
	ASSERT_FALSE(calls.empty());
	EXPECT_EQ(calls.back().code, lldcc::LLD_CC_SESSION_STATE_CHANGED);
	EXPECT_EQ(calls.back().inBytes, Le32(kSessionResumed));
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_OPEN_DEVICE), 2u);
	monitor.StopDeviceThread();
	// After the thread stops, every open in the log has its close.
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_OPEN_DEVICE), driver.CountOf(lldcc::LLD_CC_CLOSE_DEVICE));
}

TEST_F(ScannerObjectTest, OpenScannerRetriesUntilStopped)
{
	driver.Fail(lldcc::LLD_CC_OPEN_DEVICE, 0x8003);
	// A failing open is tried env.openAttempts times before OpenScanner gives up; a stop requested
	// beforehand means no attempt at all.
	EXPECT_FALSE(Object().OpenScanner());
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_OPEN_DEVICE), env.openAttempts);
	driver.ClearCalls();
	std::stop_source stop;
	stop.request_stop();
	EXPECT_FALSE(Object().OpenScanner(stop.get_token()));
	EXPECT_EQ(driver.CountOf(lldcc::LLD_CC_OPEN_DEVICE), 0u);
}

} // namespace
} // namespace m71k::halsvc::test
