// Every current-generation command through the transport, CUSBDevice and
// the emulator socket to the emulator's command engine, checking the
// engine's parsed state or the decoded reply.
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "common/platform/utf.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "lld/device/usb_device.h"
#include "lld/velant/velant_interface.h"
#include "tests/support/testenv.h"

using namespace m71k;
using emu::ScannerEngine;

namespace {

// Each test gets its own emulator server in a fresh temporary directory, a USB device opened on
// the server's device path, and an interface on the current command set. Tests start with an empty
// command log.
class Emulated : public ::testing::Test
{
protected:
	void SetUp() override
	{
		const std::string dir = m71k::test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", dir.c_str(), 1);
		emu::EmulatorOptions o;
		o.dir = dir;
		// The factory stores a raw pointer to the engine before handing ownership to the server.
		// Every later Engine() call relies on that pointer.
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<ScannerEngine>("EMU0001");
			engine = e.get();
			return std::unique_ptr<emu::CommandHandler>(std::move(e));
		};
		server = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(server->Start(&error)) << error;
		device.SetUniqueName(ToUtf16Lossy(server->DevicePath()));
		ASSERT_TRUE(device.Open());
		v.SetNewCommandSet(true);
		// The generation is chosen before the device is bound, and the open must succeed before
		// any test body runs.
		ASSERT_TRUE(v.SetDevice(&device, nullptr, 0)) << v.LastError();
		// The scanner's power-on unit attention, met by the first ready
		// test as the driver's open meets it; the cases start after it.
		ASSERT_TRUE(v.TestUnitReady()) << v.LastError();
		// Clears the log so LogCount in each test sees only that test's own commands, not those
		// from SetUp.
		Control("log clear");
	}
	void TearDown() override
	{
		// The device is closed while the server still runs. Destroying the server afterwards also
		// destroys the engine that the raw pointer refers to.
		device.Close();
		server.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	// Runs fn(engine, firmware) under the emulator's firmware lock.
	template <class Fn> auto Engine(Fn fn)
	{
		// Whatever fn returns is passed back. Checks that only use EXPECT inside return 0 just to
		// give the lambda a value.
		return server->WithFirmware([&](emu::Firmware &fw) { return fn(*engine, fw); });
	}
	std::string Control(const std::string &line) { return server->Control(line); }

	// A gray feeder window: bpl bytes per line, lines per side.
	std::vector<uint8_t> Window(uint32_t bpl, uint32_t lines, bool duplex)
	{
		// Resolutions and sizes are copied in the host's own representation. The line and byte
		// counts are stored byte by byte as 24-bit values split across two places in the record.
		std::vector<uint8_t> rec(kWindowRecordSize, 0);
		const uint16_t res = 200;
		std::memcpy(&rec[wr::kXResolution], &res, 2);
		std::memcpy(&rec[wr::kYResolution], &res, 2);
		// The area those pixels and lines cover, in 1/1200 inch.
		const uint32_t width = bpl * 1200 / res, length = lines * 1200 / res;
		std::memcpy(&rec[wr::kWidth], &width, 4);
		std::memcpy(&rec[wr::kLength], &length, 4);
		rec[wr::kImageMode] = 2;
		rec[wr::kFilter] = 0xC0;
		rec[wr::kSourceFlags] = duplex ? 0x10 : 0;
		// The line count covers both sides, so 37 lines duplex are stored as 74.
		const uint32_t total = duplex ? lines * 2 : lines;
		// The low two bytes go at kBytesPerLine and the top byte at kBytesPerLineHigh. For bpl 319
		// that is 0x3F, 0x01, then 0x00.
		rec[wr::kBytesPerLine] = uint8_t(bpl);
		rec[wr::kBytesPerLine + 1] = uint8_t(bpl >> 8);
		rec[wr::kBytesPerLineHigh] = uint8_t(bpl >> 16);
		rec[wr::kNumberOfLines] = uint8_t(total);
		rec[wr::kNumberOfLines + 1] = uint8_t(total >> 8);
		rec[wr::kNumberOfLinesHigh] = uint8_t(total >> 16);
		return rec;
	}

	// Counts logged commands with the given opcode. byte11, when not -1, must also match byte 11.
	// For 0xE3, the golden table shows byte 11 as 1 for TestUnitReady and 0 for RequestSense.
	size_t LogCount(uint8_t opcode, int byte11 = -1)
	{
		return Engine([&](ScannerEngine &e, emu::Firmware &) {
			size_t n = 0;
			for (const auto &c : e.CommandLog())
				if (c.cdb[0] == opcode && (byte11 < 0 || c.cdb[11] == byte11))
					n++;
			return n;
		});
	}

	ScannerEngine *engine = nullptr; // owned by the server, lives while it does
	std::unique_ptr<emu::EmulatorServer> server;
	lld::CUSBDevice device;
	CVelantInterface v;
};

TEST_F(Emulated, IdentificationBecomesTheInquiryBlock)
{
	// Nothing here calls Inquiry: the block checked was already filled during SetUp.
	const InquiryBlock &q = v.InquiryData();
	EXPECT_EQ(q[inquiry::kDeviceType], 6);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&q[inquiry::kVendor]), 8), "KOVAN   ");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&q[inquiry::kProduct]), 16), "M71k Scanner    ");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&q[inquiry::kRevision]), 4), "1.00");
	EXPECT_EQ(InquiryGet16(q, inquiry::kAdfMaxWidth), 2550);
	EXPECT_EQ(q[inquiry::kOpticalResolution], 6);
	EXPECT_EQ(q[inquiry::kButtonNumber], 2);
	EXPECT_TRUE(v.Abilities().option1);
	EXPECT_EQ(v.Abilities().backgroundLevels[0], 0xE0);
}

TEST_F(Emulated, ReadyTestsAgainstAScannerThatNeverBecomesReady)
{
	EXPECT_TRUE(v.TestUnitReady());
	Control("cover open");
	Control("log clear");
	v.SetCommandTimeout(777);
	// With the cover open, WaitUnitReady gives 4 after ten ready tests. The two equal counts show
	// that no sense request went out in between, and the timeout set before the wait is unchanged
	// afterwards.
	EXPECT_EQ(v.WaitUnitReady(), 4);
	EXPECT_EQ(LogCount(0xE3, 1), 10u);
	EXPECT_EQ(LogCount(0xE3), 10u);
	EXPECT_EQ(v.CommandTimeout(), 777u);
}

// rule is the cmdfault text; code and text are the LastError and message it must map to.
struct InjectedSense {
	const char *rule;
	int32_t code;
	const char16_t *text;
};

class InjectedSenseTable : public Emulated, public ::testing::WithParamInterface<InjectedSense>
{
};

TEST_P(InjectedSenseTable, MapsToScannerErrorWithOneSenseRequest)
{
	// Control replies that start with "OK" mean the fault rule was accepted. rfind(..., 0) checks
	// only the start of the reply.
	ASSERT_EQ(Control(std::string("cmdfault ") + GetParam().rule + " opcode=0xE6").rfind("OK", 0), 0u);
	Control("log clear");
	EXPECT_FALSE(v.ReserveUnit(2));
	EXPECT_EQ(v.LastError(), GetParam().code);
	EXPECT_EQ(std::u16string(GetScannerErrorText(v.LastError())), GetParam().text);
	// Exactly one sense request follows the failed command, and no ready test is sent.
	EXPECT_EQ(LogCount(0xE3, 0), 1u);
	EXPECT_EQ(LogCount(0xE3, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Velant, InjectedSenseTable,
	::testing::Values(InjectedSense { "check key=3 asc=0x80 ascq=0x01", 8, u"An item is jammed in the scanner." },
			  InjectedSense { "check key=2 asc=0x80 ascq=0x03", 7,
					  u"No documents are loaded in the scanner. Place a document in the scanner. "
					  u"Click on Retry to continue scanning." },
			  InjectedSense { "check key=3 asc=0x80 ascq=0x05", 10,
					  u"Multiple pages were fed through the ADF at one time." },
			  InjectedSense { "check key=4 asc=0x60 ascq=0x01", 41,
					  u"The scanner lamp cannot be turned on." },
			  InjectedSense { "check key=5 asc=0x24", 57, u"Invalid CDB Field" },
			  InjectedSense { "failsense", 1, u"Unknown Error" }));

TEST_F(Emulated, CheckConditionRecordsTheBytesTheFailedCommandMoved)
{
	// The fault fires after the data phase of a background raster read. The 300 bytes already
	// moved are recorded in the cached sense, and they still reach the caller's buffer.
	Control("cmdfault check key=3 asc=0x44 ascq=0 after opcode=0xA8 type=0x9B");
	uint8_t raster[300];
	EXPECT_FALSE(v.ReadBackgroundRaster(raster, sizeof(raster)));
	EXPECT_EQ(v.LastError(), 37);
	EXPECT_EQ(v.SenseCache().CommandInfo(), 300u);
	EXPECT_EQ(raster[299], 0xE0);
}

TEST_F(Emulated, StatusByteAndShortDataFaults)
{
	// Only the first reservation after the rule is refused: the second call must succeed.
	Control("cmdfault status status=8 opcode=0xE6");
	EXPECT_FALSE(v.ReserveUnit(2)) << "a busy scanner did not take the command";
	EXPECT_EQ(v.LastError(), 54);
	EXPECT_TRUE(v.ReserveUnit(2));
	// Only 3 bytes of the button status reply arrive. The interface still reports success, zeroes
	// the remaining bytes and records 3 transferred.
	Control("cmdfault short bytes=3 type=0xA1");
	ButtonStatus st;
	st.status = 0x55;
	EXPECT_TRUE(v.ReadButtonStatus(st));
	EXPECT_EQ(st.status, 0) << "bytes the device did not send are zero";
	EXPECT_EQ(v.LastTransferred(), 3u);
}

// A unit attention refuses one command, whichever it is, without running
// it; the command goes again and does its work. Two in a row fail with the
// reset's own error, never "OK".
struct AttentionCase {
	// name becomes the test name, and match is appended to the cmdfault rule to pick which command
	// is refused.
	const char *name;
	const char *match;
	uint8_t opcode;
	size_t commands; // command blocks of that opcode the operation sends
};

class UnitAttention : public Emulated, public ::testing::WithParamInterface<AttentionCase>
{
protected:
	bool Run()
	{
		v.SetNewCommandSet(true);
		switch (GetParam().opcode) {
		case 0xE2:
			return v.Inquiry() && v.InquiryData()[inquiry::kDeviceType] == 6;
		case 0xE4: {
			const auto window = Window(200, 100, false);
			return v.SetWindow(window.data()) && Engine([](ScannerEngine &e, emu::Firmware &) {
				       const auto &w = e.Window();
				       // Bytes 35-38 of the engine's window, read most significant first, must
				       // equal the 200 bytes per line that were sent.
				       return ((w[35] << 24) | (w[36] << 16) | (w[37] << 8) | w[38]) == 200;
			       });
		}
		case 0xE6:
			return v.ReserveUnit(2) &&
			       Engine([](ScannerEngine &e, emu::Firmware &) { return e.JobReserved(); });
		default: {
			NvramRecord rec {};
			return v.ReadNVRAM(rec) && rec[nvram::kSerial] == 'E';
		}
		}
	}
};

TEST_P(UnitAttention, RefusesOneCommandThatThenGoesAgain)
{
	const AttentionCase c = GetParam();
	ASSERT_EQ(Control(std::string("cmdfault check key=6 asc=0x29 ascq=0 ") + c.match).rfind("OK", 0), 0u);
	Control("log clear");
	EXPECT_TRUE(Run()) << v.LastError();
	// The refused block is logged too, so the count is one more than the operation's own blocks.
	// Inquiry, for example, sends two E2 blocks and so logs 3.
	EXPECT_EQ(LogCount(c.opcode), c.commands + 1) << Control("log");
}

TEST_P(UnitAttention, TwiceInARowIsAResetError)
{
	const AttentionCase c = GetParam();
	// count=2 refuses both the command and its retry, which surfaces as error 32.
	ASSERT_EQ(Control(std::string("cmdfault check key=6 asc=0x28 ascq=0 count=2 ") + c.match).rfind("OK", 0), 0u);
	EXPECT_FALSE(Run());
	EXPECT_EQ(v.LastError(), 32);
}

INSTANTIATE_TEST_SUITE_P(Velant, UnitAttention,
			 ::testing::Values(AttentionCase { "Inquiry", "opcode=0xE2", 0xE2, 2 },
					   AttentionCase { "WindowWithData", "opcode=0xE4", 0xE4, 1 },
					   AttentionCase { "Reservation", "opcode=0xE6", 0xE6, 1 },
					   AttentionCase { "NvramRead", "opcode=0xA8 type=0x69", 0xA8, 2 }),
			 [](const auto &info) { return std::string(info.param.name); });

// A reply that comes too late stays queued in the scanner: after the time-out
// the transport brings the pipes back in step, so every later command reads
// its own answer and nothing of the late one.
class LateReply : public Emulated, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(LateReply, NextCommandsReadTheirOwnAnswers)
{
	// The duplex mode and button function are set up front so the reads after the time-out have
	// known answers to check.
	ASSERT_EQ(Control("duplex-mode 3 group=24").rfind("OK", 0), 0u);
	Control("button 2 function=7");
	v.SetCommandTimeout(300);
	// nth=1 and nth=2 are named DataPhase and StatusPhase below. The 300 timeout is set first so
	// the stalled read gives up.
	ASSERT_EQ(Control(std::string("fault bulkin timeout opcode=0xA8 type=0xA0 ") + GetParam()).rfind("OK", 0), 0u);
	uint8_t lamp = 0;
	EXPECT_FALSE(v.ReadLampStatus(lamp));
	EXPECT_EQ(v.LastError(), 0x8001);

	uint8_t mode = 0;
	uint16_t group = 0;
	EXPECT_TRUE(v.ReadDuplexTransferMode(mode, group));
	EXPECT_EQ(mode, 3);
	EXPECT_EQ(group, 24);
	ButtonStatus st;
	EXPECT_TRUE(v.ReadButtonStatus(st));
	EXPECT_EQ(st.functionNumber, 7);
	lamp = 0xFF;
	EXPECT_TRUE(v.ReadLampStatus(lamp));
	EXPECT_EQ(lamp, 1);
	// No bulk-in units are left queued, so nothing of the late reply remains in the pipe.
	EXPECT_EQ(server->WithFirmware([](emu::Firmware &fw) { return fw.BulkInUnits(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Velant, LateReply, ::testing::Values("nth=1", "nth=2"),
			 [](const auto &info) { return std::string(info.index == 0 ? "DataPhase" : "StatusPhase"); });

// Reads every line of a sheet and checks it against the generator.
struct ScanResult {
	// frontLines and backLines count verified lines per side. error holds LastError from the read
	// that failed, or 0.
	uint32_t frontLines = 0, backLines = 0;
	bool allValid = true;
	int32_t error = 0;
};

class Scan : public Emulated
{
protected:
	ScanResult ReadSheet(uint32_t bpl, uint32_t lines, bool duplex, uint32_t request, uint32_t sheet = 1)
	{
		ScanResult r;
		std::vector<uint8_t> buf(request);
		uint32_t next[2] = { 0, 0 };
		for (int guard = 0; guard < 100000; guard++) {
			bool eop = false;
			ImageReadResult out;
			const bool ok = v.ReadImageData(buf.data(), request, eop, out);
			if (!ok) {
				r.error = v.LastError();
				break;
			}
			// Which side each line belongs to comes from its stamp.
			for (uint32_t off = 0; off + bpl <= out.validBytes; off += bpl) {
				const uint8_t side = buf[off + 1];
				// Byte 1 of each line stamps its side. A line must match the next expected index
				// on that side, so a gap or repeat marks the result invalid.
				if (side > 1 || !ScannerEngine::VerifyLine(&buf[off], bpl, sheet, side, next[side]))
					r.allValid = false;
				else
					next[side]++;
			}
			// Every read must end on a line boundary. A request of 192 with 64-byte lines, for
			// example, holds exactly three lines.
			if (out.validBytes % bpl)
				r.allValid = false;
			if (next[0] >= lines && (!duplex || next[1] >= lines))
				break;
			if (eop && out.validBytes == 0)
				break; // past the end of the sheet
		}
		r.frontLines = next[0];
		r.backLines = next[1];
		return r;
	}

	// The sheets go in before the window. ReserveUnit(2) reserves the job, as Run's 0xE6 case
	// checks, and ReserveUnit(0) then starts the sheet: with an empty feeder it fails with 7.
	void StartJob(uint32_t bpl, uint32_t lines, bool duplex, const std::string &sheets)
	{
		ASSERT_EQ(Control("sheets " + sheets).rfind("OK", 0), 0u);
		const auto window = Window(bpl, lines, duplex);
		ASSERT_TRUE(v.SetWindow(window.data()));
		ASSERT_TRUE(v.ReserveUnit(2));
		ASSERT_TRUE(v.ReserveUnit(0)) << v.LastError();
	}
};

TEST_F(Scan, SimplexSheetArrivesWholeAndIsCounted)
{
	// Two sheets are loaded and one is scanned, so one stays in the feeder afterwards.
	StartJob(100, 50, false, "2");
	const ScanResult r = ReadSheet(100, 50, false, 1000);
	EXPECT_TRUE(r.allValid);
	EXPECT_EQ(r.frontLines, 50u);
	EXPECT_TRUE(v.ReleaseUnit(0));
	EXPECT_TRUE(v.ReleaseUnit(2));
	Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_EQ(e.Counters().adfSimplex, 1u);
		EXPECT_EQ(e.Counters().roller, 1u);
		EXPECT_FALSE(e.JobReserved());
		EXPECT_EQ(e.SheetsInFeeder(), 1u);
		return 0;
	});
}

struct DuplexCase {
	const char *name;
	const char *mode;
	uint32_t request;
};

class DuplexModes : public Scan, public ::testing::WithParamInterface<DuplexCase>
{
};

TEST_P(DuplexModes, EveryLineOfBothSidesArrives)
{
	ASSERT_EQ(Control(std::string("duplex-mode ") + GetParam().mode).rfind("OK", 0), 0u);
	StartJob(64, 37, true, "1");
	const ScanResult r = ReadSheet(64, 37, true, GetParam().request);
	EXPECT_TRUE(r.allValid);
	EXPECT_EQ(r.frontLines, 37u);
	EXPECT_EQ(r.backLines, 37u);
	uint8_t mode = 0xFF;
	uint16_t group = 0;
	EXPECT_TRUE(v.ReadDuplexTransferMode(mode, group));
	// ReadDuplexTransferMode must report the digit that starts the mode string, so "3 group=4"
	// reads back as 3.
	EXPECT_EQ(std::to_string(mode), std::string(GetParam().mode).substr(0, 1));
	EXPECT_TRUE(v.ReleaseUnit(0));
	Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_EQ(e.Counters().adfDuplex, 1u);
		return 0;
	});
}

// Requests of 640, 960 and 512 are 10, 15 and 8 lines of 64 bytes. Requests of 192 hold 3 lines,
// so groups of 5 lines cross request boundaries.
INSTANTIATE_TEST_SUITE_P(Velant, DuplexModes,
			 ::testing::Values(DuplexCase { "AlternateByBlock", "0", 640 },
					   DuplexCase { "Sequential", "5", 960 }, DuplexCase { "OneStream", "6", 4096 },
					   DuplexCase { "LineGroups", "3 group=4", 512 },
					   DuplexCase { "GroupsAcrossRequests", "3 group=5", 192 }),
			 [](const auto &info) { return std::string(info.param.name); });

struct SheetFault {
	const char *name;
	const char *sheet;
	int32_t error;
	// failsAtStart means the error comes from ReserveUnit(0) rather than from the image reads.
	bool failsAtStart;
};

class SheetFaults : public Scan, public ::testing::WithParamInterface<SheetFault>
{
};

TEST_P(SheetFaults, ReportTheirScannerError)
{
	const SheetFault &c = GetParam();
	ASSERT_EQ(Control(std::string("sheets ") + c.sheet).rfind("OK", 0), 0u);
	auto window = Window(50, 40, false);
	window[wr::kDoubleFeedFlags] = 0x10; // ultrasonic detection on
	ASSERT_TRUE(v.SetWindow(window.data()));
	uint8_t ip[68] = {};
	ip[10] = 128; // blank-page removal on
	ASSERT_TRUE(v.SendIPNew(ip));
	ASSERT_TRUE(v.ReserveUnit(2));
	if (c.failsAtStart) {
		EXPECT_FALSE(v.ReserveUnit(0));
		EXPECT_EQ(v.LastError(), c.error);
		return;
	}
	ASSERT_TRUE(v.ReserveUnit(0)) << v.LastError();
	const ScanResult r = ReadSheet(50, 40, false, 500);
	EXPECT_TRUE(r.allValid);
	EXPECT_EQ(r.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Velant, SheetFaults,
			 ::testing::Values(SheetFault { "Jam", "1 simplex jam=12", 8, false },
					   SheetFault { "DoubleFeed", "1 simplex doublefeed=20", 10, false },
					   SheetFault { "Blank", "1 simplex blank=front", 68, false },
					   SheetFault { "Misfeed", "1 misfeed", 78, true }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Scan, EmptyFeederCoverAndDoubleFeedAtEject)
{
	// No sheets are loaded yet, so the media check reports 0 and starting the sheet fails with 7.
	auto window = Window(50, 10, false);
	window[wr::kDoubleFeedFlags] = 0x10; // ultrasonic detection on
	ASSERT_TRUE(v.SetWindow(window.data()));
	uint8_t status = 0xFF;
	EXPECT_TRUE(v.MediaCheck(0, status));
	EXPECT_EQ(status, 0);
	EXPECT_FALSE(v.ReserveUnit(0));
	EXPECT_EQ(v.LastError(), 7);

	Control("sheets 1 simplex doublefeed-eject");
	EXPECT_TRUE(v.MediaCheck(0, status));
	EXPECT_EQ(status, 1);
	Control("cover open");
	// With the cover open, the media check itself fails with 4.
	EXPECT_FALSE(v.MediaCheck(0, status));
	EXPECT_EQ(v.LastError(), 4);
	Control("cover closed");

	ASSERT_TRUE(v.ReserveUnit(0));
	ReadSheet(50, 10, false, 500);
	// The double feed is reported at the release after the sheet was read, not during the reads.
	EXPECT_FALSE(v.ReleaseUnit(0));
	EXPECT_EQ(v.LastError(), 10);
	Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_EQ(e.Counters().multifeed, 1u);
		return 0;
	});
}

TEST_F(Emulated, SettingsArriveAsSent)
{
	uint8_t gamma[3][256];
	for (int c = 0; c < 3; c++)
		for (int i = 0; i < 256; i++)
			gamma[c][i] = uint8_t(i + c);
	EXPECT_TRUE(v.SendGammaTables(gamma[0], gamma[1], gamma[2], 256));
	uint8_t matrix[18];
	for (int i = 0; i < 18; i++)
		matrix[i] = uint8_t(0x30 + i);
	EXPECT_TRUE(v.SendMatrix(matrix));
	uint8_t quant[128];
	for (int i = 0; i < 128; i++)
		quant[i] = uint8_t(i * 2);
	EXPECT_TRUE(v.SendJPEGQuantizationTables(quant));
	uint8_t ip[68] = {};
	ip[10] = 0x77;
	EXPECT_TRUE(v.SendIPNew(ip));
	EXPECT_TRUE(v.SendTruncLen(true, 120));
	EXPECT_TRUE(v.SendTruncLen(false, 340));
	const uint8_t sensors[3] = { 1, 0, 1 };
	EXPECT_TRUE(v.SendControlIndividualUltrasonicSensorNew(sensors));
	EXPECT_TRUE(v.SendLEDNum(7));
	EXPECT_TRUE(v.SendTrayHeight(300));
	EXPECT_TRUE(v.SendPowerSavingTime(30));
	EXPECT_TRUE(v.SendPowerOffTime(240));
	EXPECT_TRUE(v.SendERPTimeNew(120));
	EXPECT_TRUE(v.ObjectPositionNew(2));
	EXPECT_TRUE(v.SendResetDFDSelectionNew());
	// Two LCD entries are sent; their engine-side checks are not shown in this test.
	std::vector<uint8_t> lcd(2 * velant::kLcdEntrySize, 0x33);
	EXPECT_TRUE(v.SendLCDDisplayData(4002, lcd));
	EXPECT_TRUE(v.SendLCDStringInfoHeaderNew(1049));
	std::vector<uint8_t> record(10 + 40, 0x44);
	record[7] = 0xA2; // caller's layout from byte 7 on is kept
	EXPECT_TRUE(v.SendLCDDisplayRecord(record.data(), record.size()));

	Engine([&](ScannerEngine &e, emu::Firmware &) {
		for (int c = 0; c < 3; c++)
			EXPECT_EQ(e.GammaTables()[size_t(c)], std::vector<uint8_t>(gamma[c], gamma[c] + 256));
		EXPECT_EQ(e.Matrix(), std::vector<uint8_t>(matrix, matrix + 18));
		EXPECT_EQ(e.JpegTables(), std::vector<uint8_t>(quant, quant + 128));
		EXPECT_EQ(e.ImageProcessing()[10], 0x77);
		EXPECT_EQ(e.TruncHead(), 120);
		EXPECT_EQ(e.TruncTail(), 340);
		EXPECT_EQ(e.UltrasonicSetting()[2], 1);
		EXPECT_EQ(e.LedNumber(), 7);
		EXPECT_EQ(e.TrayHeight(), 300);
		EXPECT_EQ(e.PowerSavingMinutes(), 30);
		EXPECT_EQ(e.PowerOffMinutes(), 240);
		EXPECT_EQ(e.ErpMinutes(), 120);
		EXPECT_EQ(e.ObjectPosition(), 2);
		EXPECT_EQ(e.DfdResets(), 1u);
		EXPECT_EQ(e.LcdDisplayData().size(), 50u);
		// The size is checked first so the indexing below stays in range if it is wrong.
		if (e.LcdDisplayData().size() == 50) {
			// Byte 6 holds the record length the interface wrote into the header, 50, while byte 7
			// keeps the caller's 0xA2.
			EXPECT_EQ(e.LcdDisplayData()[6], 50);
			EXPECT_EQ(e.LcdDisplayData()[7], 0xA2);
		}
		EXPECT_EQ(e.LcdLanguage(), 1049u);
		return 0;
	});

	std::array<uint16_t, 14> tray;
	EXPECT_TRUE(v.ReadInputTrayAbility(tray));
	// The last tray value reflects the SendTrayHeight(300) sent above.
	EXPECT_EQ(tray[13], 300);
	LcdStringHeader header;
	EXPECT_TRUE(v.ReadLCDStringInfoHeaderNew(header));
	EXPECT_EQ(header.totalLength, 1049u);
}

TEST_F(Emulated, WindowArrivesAsBuilt)
{
	auto window = Window(319, 100, true);
	window[wr::kImageMode] = 0;
	// 2552 line-art pixels fit the scanner's width at 300 dpi.
	const uint16_t res = 300;
	// At 300 dpi each pixel covers 1200/300 = 4 units, so 2552 pixels need a width of 10208. This
	// replaces the width Window() derived from 319 bytes per line.
	const uint32_t width = 2552 * 4, length = 100 * 4;
	std::memcpy(&window[wr::kXResolution], &res, 2);
	std::memcpy(&window[wr::kYResolution], &res, 2);
	std::memcpy(&window[wr::kWidth], &width, 4);
	std::memcpy(&window[wr::kLength], &length, 4);
	ASSERT_TRUE(v.SetWindow(window.data()));
	Engine([](ScannerEngine &e, emu::Firmware &) {
		const auto &w = e.Window();
		// The engine's window stores the pixel width in bytes 27-30, read most significant first.
		EXPECT_EQ((w[27] << 24) | (w[28] << 16) | (w[29] << 8) | w[30], 2552);
		EXPECT_EQ(w[42], 1) << "line-art composition";
		EXPECT_EQ((w[43] << 8) | w[44], 4) << "duplex feeder source";
		return 0;
	});
}

TEST_F(Emulated, LcdStringsRoundTrip)
{
	// Bytes 5-6 carry the identifier, and the text starts at byte 11, two bytes per character.
	uint8_t rec[velant::kLcdStringBlockSize] = {};
	rec[5] = 0x0F;
	rec[6] = 0xA2; // identifier 4002
	rec[11] = 0;
	rec[12] = 'O';
	rec[13] = 0;
	rec[14] = 'K';
	EXPECT_TRUE(v.SendLCDSpecifyStringDataNew(rec));
	std::vector<uint8_t> table(7 + 260);
	EXPECT_TRUE(v.ReadLCDSpecifyStringDataAllNew(table.data(), uint32_t(table.size())));
	uint16_t id;
	// In the table that comes back, the identifier starts at byte 7. The 'O' is 7 bytes further
	// on.
	std::memcpy(&id, &table[7], 2);
	EXPECT_EQ(id, 4002);
	EXPECT_EQ(table[7 + 6 + 1], 'O');
}

TEST_F(Emulated, NvramCountersReadAndWritten)
{
	emu::EngineCounters c;
	c.adfSimplex = 1234;
	c.adfDuplex = 56;
	c.roller = 99999;
	c.jam = 3;
	Engine([&](ScannerEngine &e, emu::Firmware &) {
		e.SetCounters(c);
		return 0;
	});
	NvramRecord rec;
	ASSERT_TRUE(v.ReadNVRAM(rec));
	EXPECT_EQ(NvramGet32(rec, nvram::kAdfSimplexCount), 1234u);
	EXPECT_EQ(NvramGet32(rec, nvram::kAdfDuplexCount), 56u);
	EXPECT_EQ(NvramGet32(rec, nvram::kRollerCount), 99999u);
	EXPECT_EQ(NvramGet32(rec, nvram::kJamCount), 3u);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rec[nvram::kSerial]), 7), "EMU0001");

	// After the write, the engine shows roller 0 while the other counters are kept, and a fresh
	// read returns exactly the record that was written.
	NvramPut32(rec, nvram::kRollerCount, 0); // the maintenance page resets the roller counter
	ASSERT_TRUE(v.WriteNVRAM(rec));
	Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_EQ(e.Counters().roller, 0u);
		EXPECT_EQ(e.Counters().adfSimplex, 1234u);
		return 0;
	});
	NvramRecord back;
	ASSERT_TRUE(v.ReadNVRAM(back));
	EXPECT_EQ(back, rec);
}

TEST_F(Emulated, FirmwareWritesAreRefusedAndCounted)
{
	const uint8_t image[16] = {};
	EXPECT_FALSE(v.SendFlashRAM(image, sizeof(image)));
	// The flash write is refused with 57, and the engine counts one refused write.
	EXPECT_EQ(v.LastError(), 57);
	Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_EQ(e.FirmwareWritesRefused(), 1u);
		return 0;
	});
}

TEST_F(Emulated, LampWarmsUpOnTheVirtualClock)
{
	Control("lamp-warmup 5000");
	uint8_t lamp = 0;
	// Lamp status is 2 while warming. Once the virtual clock has advanced by the full warm-up, it
	// reads 1.
	EXPECT_TRUE(v.ReadLampStatus(lamp));
	EXPECT_EQ(lamp, 2);
	Control("clock advance 5000");
	EXPECT_TRUE(v.ReadLampStatus(lamp));
	EXPECT_EQ(lamp, 1);
}

TEST_F(Emulated, CalibrationRunsItsSteps)
{
	Control("calibration-steps 4");
	uint32_t steps = 0;
	EXPECT_TRUE(v.ReadCalibrationSteps(steps));
	EXPECT_EQ(steps, 4u);
	CalibrationFormat format;
	EXPECT_TRUE(v.ReadCalibrationFormat(format));
	EXPECT_EQ(CalibrationGet16(format, 0), 600);
	bool finished = false;
	int calls = 0;
	// The loop is bounded at 10 calls. Four configured steps must finish on exactly the fourth
	// call.
	while (!finished && calls < 10) {
		ASSERT_TRUE(v.CalibrationStep(finished));
		calls++;
	}
	EXPECT_EQ(calls, 4);
}

TEST_F(Emulated, ButtonsAndDoubleFeedDecision)
{
	Control("button 1 long function=3");
	ButtonStatus st;
	EXPECT_TRUE(v.ReadButtonStatus(st));
	// A long press reports status 2, the pressed button's index and its function.
	EXPECT_EQ(st.status, 2);
	EXPECT_EQ(st.index[0], 1);
	EXPECT_EQ(st.functionNumber, 3);
	Control("dfd-button 3");
	uint8_t dfd = 0;
	EXPECT_TRUE(v.GetDFDButtonNew(dfd));
	EXPECT_EQ(dfd, 3);
	// Resetting the selection clears the double-feed button value back to 0.
	EXPECT_TRUE(v.SendResetDFDSelectionNew());
	EXPECT_TRUE(v.GetDFDButtonNew(dfd));
	EXPECT_EQ(dfd, 0);
}

TEST_F(Emulated, ResetEndsTheJob)
{
	Control("sheets 1");
	const auto window = Window(50, 10, false);
	ASSERT_TRUE(v.SetWindow(window.data()));
	ASSERT_TRUE(v.ReserveUnit(2));
	ASSERT_TRUE(v.ReserveUnit(0));
	// Both resets run while a sheet is in the path. The job ends, the sheet returns to the feeder,
	// and later commands still succeed.
	EXPECT_TRUE(v.ResetUnit());
	EXPECT_TRUE(v.ResetFWNew());
	Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_FALSE(e.JobReserved());
		EXPECT_FALSE(e.Scanning());
		EXPECT_EQ(e.SheetsInFeeder(), 1u) << "the sheet in the path went back";
		return 0;
	});
	EXPECT_TRUE(v.ObjectPosition());
	EXPECT_TRUE(v.ReleaseUnit(1));
}

TEST_F(Emulated, UnknownCommandsAndDataTypesAreRefused)
{
	// An unknown opcode fails with 56. A read whose data type (bytes 3-4) is unknown fails with
	// 57. A normal command afterwards must still succeed.
	const uint8_t cdb[12] = { 0xC1 };
	EXPECT_FALSE(v.DoSCSICommand(cdb, 12, nullptr, 0, kDirNone));
	EXPECT_EQ(v.LastError(), 56);
	uint8_t reply[8];
	const uint8_t read[12] = { 0xA8, 0, 0, 0x01, 0x23, 0, 0, 0, 0, 8 };
	EXPECT_FALSE(v.DoSCSICommand(read, 12, reply, sizeof(reply), kDirIn));
	EXPECT_EQ(v.LastError(), 57);
	EXPECT_TRUE(v.ReserveUnit(2)) << "the protocol stays in step";
}

} // namespace

namespace {

TEST_F(Scan, JpegWindowDeliversOneJpegPerSide)
{
	// Mode 5 sends the whole front, then the whole back, so each end-of-page read closes one
	// side's JPEG.
	Control("duplex-mode 5"); // front, then back
	ASSERT_EQ(Control("sheets 1").rfind("OK", 0), 0u);
	auto window = Window(300, 64, true);
	window[wr::kCompression] = 2;
	window[wr::kJpegQuality] = 80;
	ASSERT_TRUE(v.SetWindow(window.data()));
	ASSERT_TRUE(v.ReserveUnit(2));
	ASSERT_TRUE(v.ReserveUnit(0));
	std::vector<uint8_t> image[2];
	std::vector<uint8_t> buf(4096);
	for (int side = 0, guard = 0; side < 2 && guard < 1000; guard++) {
		bool eop = false;
		ImageReadResult out;
		ASSERT_TRUE(v.ReadImageData(buf.data(), uint32_t(buf.size()), eop, out)) << v.LastError();
		image[side].insert(image[side].end(), buf.begin(), buf.begin() + out.validBytes);
		if (eop) {
			// On the read that ends a side, extension32 must equal the byte count gathered for
			// that side.
			EXPECT_EQ(out.extension32, image[side].size()) << "the JPEG size for the metadata";
			side++;
		}
	}
	for (const auto &img : image) {
		ASSERT_GE(img.size(), 4u);
		// Each side must begin with the JPEG start-of-image marker FF D8 and end with the
		// end-of-image marker FF D9.
		EXPECT_EQ(img[0], 0xFF);
		EXPECT_EQ(img[1], 0xD8);
		EXPECT_EQ(img[img.size() - 2], 0xFF);
		EXPECT_EQ(img[img.size() - 1], 0xD9);
	}
}

TEST_F(Emulated, PowerTimeoutsRunOnTheVirtualClock)
{
	// The lamp is warmed up first, so the warming status after waking comes from the wake-up
	// itself.
	Control("lamp-warmup 1000");
	Control("clock advance 1000");
	ASSERT_TRUE(v.SendPowerSavingTime(1));
	ASSERT_TRUE(v.SendPowerOffTime(3));
	Control("clock advance 60000");
	// Advancing the clock puts the engine to sleep. A lamp read then wakes it and reports the lamp
	// warming again.
	EXPECT_TRUE(Engine([](ScannerEngine &e, emu::Firmware &) { return e.Asleep(); }));
	uint8_t lamp = 0;
	EXPECT_TRUE(v.ReadLampStatus(lamp));
	EXPECT_EQ(lamp, 2) << "waking up warms the lamp again";
	EXPECT_FALSE(Engine([](ScannerEngine &e, emu::Firmware &) { return e.Asleep(); }));
	Control("clock advance 180000");
	EXPECT_TRUE(Engine([](ScannerEngine &e, emu::Firmware &) { return e.PoweredOff(); }));
	// Once powered off, a ready test fails with 0x8000.
	EXPECT_FALSE(v.TestUnitReady());
	EXPECT_EQ(v.LastError(), 0x8000);
}

TEST_F(Emulated, ButtonPressArrivesAsInterruptEvent)
{
	Control("button 2 function=5");
	uint8_t event[16] = {};
	DWORD got = 0;
	// The 1000 timeout bounds the wait for the interrupt event.
	device.SetTimeout(1000);
	ASSERT_TRUE(
		device.DeviceIoControl(lld::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, event, sizeof(event), &got, false));
	EXPECT_EQ(got, 16u);
	// Byte 1 is the button number and byte 6 its function, matching the "button 2 function=5"
	// control line.
	EXPECT_EQ(event[0], 0x81) << "a short press of one button";
	EXPECT_EQ(event[1], 2);
	EXPECT_EQ(event[6], 5);
}

TEST_F(Emulated, CommandLogIsReadableThroughTheControlChannel)
{
	Control("log clear");
	ASSERT_TRUE(v.ReserveUnit(2));
	ASSERT_TRUE(v.SendLEDNum(9));
	const std::string log = Control("log");
	// The log shows each block as unbroken hex with its status. The out data "0000020C09" is the
	// SendLEDNum prefix from the golden table with 9 in place of 5.
	EXPECT_NE(log.find("cdb=E60000000000000000000002 status=0"), std::string::npos) << log;
	EXPECT_NE(log.find("out=0000020C09"), std::string::npos) << log;
	EXPECT_NE(log.find("OK 2"), std::string::npos) << log;
	// Control lines the emulator rejects answer with a reply starting "ERR", including zero
	// sheets.
	EXPECT_EQ(Control("cmdfault bogus").rfind("ERR", 0), 0u);
	EXPECT_EQ(Control("sheets 0").rfind("ERR", 0), 0u);
}

} // namespace
