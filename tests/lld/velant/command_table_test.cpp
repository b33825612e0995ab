// The golden command table: for every operation of both command
// generations, the command blocks it sends, their direction, length and
// data. A new operation without a row here fails the coverage test.
#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

#include "lld/velant/velant_interface.h"
#include "tests/lld/velant/fake_scanner.h"

using namespace m71k;
using m71k::test::FakeScanner;
using m71k::test::Reply;

namespace {

// Splits the text on whitespace and reads each token as a hex byte, so "E3 2C" gives {0xE3, 0x2C}.
// An empty string gives an empty vector. A token above FF is cut to its low byte by the uint8_t
// cast.
std::vector<uint8_t> Hex(const std::string &text)
{
	std::vector<uint8_t> out;
	std::istringstream in(text);
	std::string tok;
	while (in >> tok)
		out.push_back(uint8_t(std::stoul(tok, nullptr, 16)));
	return out;
}

// Formats at most max bytes as upper-case two-digit hex, separated by single spaces. Comparisons
// made through this helper therefore only see the first 64 bytes of longer data. buf holds two
// digits plus the terminator that snprintf writes.
std::string ToHex(const std::vector<uint8_t> &v, size_t max = 64)
{
	std::string s;
	char buf[4];
	for (size_t i = 0; i < v.size() && i < max; i++) {
		snprintf(buf, sizeof(buf), "%02X", v[i]);
		s += (i ? " " : "") + std::string(buf);
	}
	return s;
}

// Kind of data phase. The test derives it from each recorded command: out bytes present means
// kOut, the fake's dataIn flag means kIn, and neither means kNone.
enum Dir { kNone, kIn, kOut };

// One expected command block, written as hex text. length is the number of bytes sent for kOut,
// and the number of bytes asked for otherwise. An empty data string checks no out bytes at all.
struct Expected {
	const char *cdb;
	Dir dir;
	uint32_t length;
	const char *data = ""; // expected first bytes of the out data
};

// name must match the operation names listed by CVelantInterface, or the coverage test fails.
// current selects the command generation for both the fake and the interface. run passes only if
// the operation succeeds and any extra check it adds also holds.
struct Row {
	const char *name;
	bool current;
	std::function<bool(CVelantInterface &)> run;
	std::vector<Expected> commands;
	FakeScanner::Responder responder = FakeScanner::DefaultReply;
};

// The same four-entry table is sent as all three gamma channels. For the current generation, the
// expected blocks differ only in the channel byte, 00, 01 or 02.
const uint8_t kTable[4] = { 0x10, 0x20, 0x30, 0x40 };

// Rows() is called twice, once to instantiate the suite and once by the coverage test. The buffers
// are statics so the captureless run lambdas can reach them. The statics are built once, and the
// fill loops below rewrite the same values on each call.
std::vector<Row> Rows()
{
	// The 0x01020304 count is what shows up as "01 02 03 04" in the expected data of both
	// SendNVRAMNew and legacy SendNVRAM.
	static NvramRecord nvram = [] {
		NvramRecord r {};
		NvramPut32(r, nvram::kPadScanCount, 0x01020304);
		return r;
	}();
	static std::vector<uint8_t> window(kWindowRecordSize, 0);
	static uint8_t ip[68];
	static uint8_t matrix[18];
	static uint8_t quant[128];
	static uint8_t lcdString[265];
	static std::vector<uint8_t> lcdEntries(1086, 0xAB);
	static uint8_t flash[3] = { 7, 8, 9 };
	static uint8_t buffer[4096];
	for (int i = 0; i < 68; i++)
		ip[i] = uint8_t(0x80 + i);
	for (int i = 0; i < 18; i++)
		matrix[i] = uint8_t(i + 1);
	for (int i = 0; i < 128; i++)
		quant[i] = uint8_t(i);
	for (int i = 0; i < 265; i++)
		lcdString[i] = uint8_t(0x40 + i);
	// Only these two fields of the otherwise all-zero window record are set by the caller.
	window[wr::kImageMode] = 2;
	window[wr::kBytesPerLine] = 0x10;

	// An identification block announcing 0x0123 bytes: the second step
	// asks for the low byte only.
	auto inquiryResponder = [](const std::vector<uint8_t> &cdb) {
		// The reply is as long as byte 10 of the block, the length byte in the current-generation
		// blocks. The first request is 5 bytes and announces 0x0123 in bytes 3 and 4. The second
		// request asks for 0x23 = 35 bytes, and that longer reply gets byte 5 set to 6.
		Reply r;
		r.data = std::vector<uint8_t>(cdb[10], 0);
		if (cdb[10] == 5) {
			(*r.data)[3] = 0x01;
			(*r.data)[4] = 0x23;
		} else {
			(*r.data)[5] = 6;
		}
		return r;
	};
	auto nvramResponder = [](const std::vector<uint8_t> &cdb) {
		// Sets bytes 2 and 4 of the short reply. The row expects a second read of 0xAC = 172
		// bytes, so the interface sizes its second block from this header.
		Reply r = FakeScanner::DefaultReply(cdb);
		if (r.data && r.data->size() >= 5) {
			(*r.data)[2] = 2;
			(*r.data)[4] = 172;
		}
		return r;
	};
	auto legacyInquiry = [](const std::vector<uint8_t> &cdb) {
		// Legacy blocks carry the allocation length in byte 4, so each reply matches the length
		// asked for. The first request gets 5 bytes and the follow-up gets 0x9F.
		Reply r;
		r.data = std::vector<uint8_t>(cdb[4], 0);
		(*r.data)[0] = 6;
		(*r.data)[4] = 200; // more than the block holds: capped at 159
		return r;
	};
	auto paperPresent = [](const std::vector<uint8_t> &cdb) {
		// Only the E8 reply gets byte 4 set to 1. The MediaCheck row requires that value to come
		// back as its status.
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xE8)
			(*r.data)[4] = 1;
		return r;
	};

	// Current-generation blocks are 12 bytes long and legacy blocks are 10. Expected data prefixes
	// compare only the start of each out block.
	return {
		// ---- current generation ----
		{ "TestUnitReady",
		  true,
		  [](CVelantInterface &v) { return v.TestUnitReady(); },
		  { { "E3 00 00 00 00 00 00 00 00 00 2C 01", kIn, 44 } } },
		{ "RequestSense",
		  true,
		  [](CVelantInterface &v) {
			  SenseRecord s;
			  return v.RequestSense(s);
		  },
		  { { "E3 00 00 00 00 00 00 00 00 00 2C 00", kIn, 44 } } },
		{ "Inquiry",
		  true,
		  [](CVelantInterface &v) { return v.Inquiry(); },
		  { { "E2 00 00 00 00 00 00 00 00 00 05 00", kIn, 5 },
		    { "E2 00 00 00 00 00 00 00 00 00 23 00", kIn, 0x23 } },
		  inquiryResponder },
		{ "ReserveUnit",
		  true,
		  [](CVelantInterface &v) { return v.ReserveUnit(2); },
		  { { "E6 00 00 00 00 00 00 00 00 00 00 02", kNone, 0 } } },
		{ "ReleaseUnit",
		  true,
		  [](CVelantInterface &v) { return v.ReleaseUnit(1); },
		  { { "E7 00 00 00 00 00 00 00 00 00 00 01", kNone, 0 },
		    { "E7 00 00 00 00 00 00 00 00 00 00 02", kNone, 0 } } },
		{ "MediaCheck",
		  true,
		  [](CVelantInterface &v) {
			  uint8_t s;
			  // Passing also requires the status to be 1, which comes from the paperPresent
			  // responder.
			  return v.MediaCheck(0, s) && s == 1;
		  },
		  { { "E8 00 00 00 00 00 00 00 00 00 05 00", kIn, 5 } },
		  paperPresent },
		{ "GetDFDButtonNew",
		  true,
		  [](CVelantInterface &v) {
			  uint8_t s;
			  return v.GetDFDButtonNew(s);
		  },
		  { { "E8 00 00 00 00 00 00 00 00 03 24 00", kIn, 36 } } },
		{ "SetWindow",
		  true,
		  [](CVelantInterface &v) { return v.SetWindow(window.data()); },
		  { { "E4 00 00 00 00 00 00 00 00 00 60 00", kOut, 96,
		      "00 00 02 00 60 04 B0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 "
		      "00 00 00 00 00 00 00 10 00 00 00 10" } } },
		{ "ResetFWNew",
		  true,
		  [](CVelantInterface &v) { return v.ResetFWNew(); },
		  { { "FF 00 00 00 00 00 00 00 00 00 00 00", kNone, 0 } } },
		{ "ResetUnit",
		  true,
		  [](CVelantInterface &v) { return v.ResetUnit(); },
		  { { "FF 00 00 00 00 00 00 00 00 00 00 00", kNone, 0 } } },
		{ "Scan",
		  true,
		  [](CVelantInterface &v) { return v.Scan(); },
		  { { "E6 00 00 00 00 00 00 00 00 00 00 00", kNone, 0 } } },
		{ "LampControl", true, [](CVelantInterface &v) { return v.LampControl(true); }, {} },
		{ "ObjectPosition", true, [](CVelantInterface &v) { return v.ObjectPosition(); }, {} },
		{ "ReadImageData",
		  true,
		  [](CVelantInterface &v) {
			  bool eop = false;
			  ImageReadResult r;
			  // The request of 4096 shows up as "10 00" in bytes 8 and 9 of the block. The row
			  // also requires that the whole request was reported as valid.
			  return v.ReadImageData(buffer, 4096, eop, r) && r.validBytes == 4096;
		  },
		  { { "A8 00 00 00 00 00 00 00 10 00 00 00", kIn, 4096 } } },
		{ "SendIPNew",
		  true,
		  [](CVelantInterface &v) { return v.SendIPNew(ip); },
		  { { "AA 00 00 00 98 00 00 00 00 44 00 00", kOut, 68, "80 81 02 44 00 85 86" } } },
		{ "SendGammaTables",
		  true,
		  [](CVelantInterface &v) { return v.SendGammaTables(kTable, kTable, kTable, 4); },
		  { { "AA 00 00 00 81 00 00 00 00 0C 00 00", kOut, 12, "00 00 00 00 0C 00 00 10 10 20 30 40" },
		    { "AA 00 00 00 81 00 00 00 00 0C 00 00", kOut, 12, "00 00 00 00 0C 00 01 10 10 20 30 40" },
		    { "AA 00 00 00 81 00 00 00 00 0C 00 00", kOut, 12, "00 00 00 00 0C 00 02 10 10 20 30 40" } } },
		{ "SendMatrix",
		  true,
		  [](CVelantInterface &v) { return v.SendMatrix(matrix); },
		  { { "AA 00 00 00 83 00 00 00 00 16 00 00", kOut, 22, "00 00 02 16 01 02 03" } } },
		{ "SendNVRAMNew",
		  true,
		  [](CVelantInterface &v) { return v.SendNVRAMNew(nvram); },
		  { { "AA 00 00 00 85 00 00 00 00 AE 00 00", kOut, 174, "00 00 02 00 AE 00 12 01 02 03 04" } } },
		{ "ObjectPositionNew",
		  true,
		  [](CVelantInterface &v) { return v.ObjectPositionNew(2); },
		  { { "AA 00 00 00 99 00 00 00 00 07 00 00", kOut, 7, "00 00 02 02 00 00 00" } } },
		{ "SendLCDDisplayData",
		  true,
		  [](CVelantInterface &v) {
			  // The caller's own record keeps its bytes from 7 on.
			  const uint8_t record[12] = { 9, 9, 9, 9, 9, 9, 9, 0xA2, 0x0F, 0x03, 0x55, 0x66 };
			  // Both calls share one row. The first block is 0x448 = 1096 bytes: a 10-byte header
			  // carrying 0x1234 at bytes 7-8, then the 1086 entries of 0xAB. In the second block,
			  // the record's first seven bytes are replaced by a header ending in its length 0x0C.
			  return v.SendLCDDisplayData(0x1234, lcdEntries) && v.SendLCDDisplayRecord(record, 12);
		  },
		  { { "AA 00 00 00 F0 00 00 00 04 48 00 00", kOut, 1096, "00 00 02 00 00 04 48 12 34 01 AB" },
		    { "AA 00 00 00 F0 00 00 00 00 0C 00 00", kOut, 12, "00 00 02 00 00 00 0C A2 0F 03 55 66" } } },
		{ "SendLCDSpecifyStringDataNew",
		  true,
		  [](CVelantInterface &v) { return v.SendLCDSpecifyStringDataNew(lcdString); },
		  { { "AA 00 00 00 E2 00 00 00 01 09 00 00", kOut, 265, "40 41 02 01 09 45 46 47" } } },
		{ "SendLCDStringInfoHeaderNew",
		  true,
		  [](CVelantInterface &v) { return v.SendLCDStringInfoHeaderNew(1049); },
		  { { "AA 00 00 00 E0 00 00 00 00 14 00 00", kOut, 20, "00 00 02 14 00 00 04 19 00 00" } } },
		{ "ReadLCDStringInfoHeaderNew",
		  true,
		  [](CVelantInterface &v) {
			  LcdStringHeader h;
			  return v.ReadLCDStringInfoHeaderNew(h);
		  },
		  { { "A8 00 00 00 E0 00 00 00 00 14 00 00", kIn, 20 } } },
		{ "ReadLCDSpecifyStringDataAllNew",
		  true,
		  [](CVelantInterface &v) { return v.ReadLCDSpecifyStringDataAllNew(buffer, 600); },
		  { { "A8 00 00 00 E2 00 00 00 02 58 00 00", kIn, 600 } } },
		{ "SendResetDFDSelectionNew",
		  true,
		  [](CVelantInterface &v) { return v.SendResetDFDSelectionNew(); },
		  { { "AA 00 00 00 FF 00 00 00 00 0C 00 00", kOut, 12, "00 00 01 0C 01 00 00 00 00 00 00 00" } } },
		{ "SendTruncLen",
		  true,
		  [](CVelantInterface &v) { return v.SendTruncLen(true, 0x0102) && v.SendTruncLen(false, 3); },
		  { { "AA 00 00 00 96 00 00 00 00 0A 00 00", kOut, 10, "00 00 64 0A 00 01 01 02 00 00" },
		    { "AA 00 00 00 95 00 00 00 00 0A 00 00", kOut, 10, "00 00 64 0A 00 01 00 03 00 00" } } },
		{ "SendControlIndividualUltrasonicSensorNew",
		  true,
		  [](CVelantInterface &v) {
			  // These three setting bytes appear unchanged as the last three bytes of the 7-byte
			  // block.
			  const uint8_t setting[3] = { 1, 0, 1 };
			  return v.SendControlIndividualUltrasonicSensorNew(setting);
		  },
		  { { "AA 00 00 00 8E 00 00 00 00 07 00 00", kOut, 7, "00 00 01 07 01 00 01" } } },
		{ "ReadInputTrayAbility",
		  true,
		  [](CVelantInterface &v) {
			  std::array<uint16_t, 14> values;
			  return v.ReadInputTrayAbility(values);
		  },
		  { { "A8 00 00 00 D5 00 00 00 00 20 00 00", kIn, 32 } } },
		{ "SendTrayHeight",
		  true,
		  [](CVelantInterface &v) { return v.SendTrayHeight(300); },
		  { { "AA 00 00 00 D5 00 00 00 00 06 00 00", kOut, 6, "00 00 00 06 01 2C" } } },
		{ "SendPowerSavingTime",
		  true,
		  [](CVelantInterface &v) { return v.SendPowerSavingTime(15); },
		  { { "AA 00 00 01 05 00 00 00 00 06 00 00", kOut, 6, "00 00 00 06 00 0F" } } },
		{ "SendERPTimeNew",
		  true,
		  [](CVelantInterface &v) { return v.SendERPTimeNew(240); },
		  { { "AA 00 00 01 0F 00 00 00 00 06 00 00", kOut, 6, "00 00 00 06 00 F0" } } },
		{ "SendPowerOffTime",
		  true,
		  [](CVelantInterface &v) { return v.SendPowerOffTime(0x1234); },
		  { { "AA 00 00 01 06 00 00 00 00 06 00 00", kOut, 6, "00 00 00 06 12 34" } } },
		{ "ReadLampStatus",
		  true,
		  [](CVelantInterface &v) {
			  uint8_t s;
			  return v.ReadLampStatus(s);
		  },
		  { { "A8 00 00 00 A0 00 00 00 00 05 00 00", kIn, 5 } } },
		{ "ReadCalibrationFormat",
		  true,
		  [](CVelantInterface &v) {
			  CalibrationFormat f;
			  return v.ReadCalibrationFormat(f);
		  },
		  { { "A8 00 00 00 60 00 00 00 00 24 00 00", kIn, 36 } } },
		{ "ReadNVRAM",
		  true,
		  [](CVelantInterface &v) {
			  NvramRecord r;
			  return v.ReadNVRAM(r);
		  },
		  { { "A8 00 00 00 69 00 00 00 00 05 00 00", kIn, 5 },
		    { "A8 00 00 00 69 00 00 00 00 AC 00 00", kIn, 172 } },
		  nvramResponder },
		{ "ReadDuplexTransferMode",
		  true,
		  [](CVelantInterface &v) {
			  uint8_t m;
			  uint16_t g;
			  return v.ReadDuplexTransferMode(m, g);
		  },
		  { { "A8 00 00 00 B2 00 00 00 00 07 00 00", kIn, 7 } } },
		{ "ReadBackgroundRaster",
		  true,
		  [](CVelantInterface &v) { return v.ReadBackgroundRaster(buffer, 300); },
		  { { "A8 00 00 00 9B 00 00 00 01 2C 00 00", kIn, 300 } } },
		{ "SendJPEGQuantizationTables",
		  true,
		  [](CVelantInterface &v) { return v.SendJPEGQuantizationTables(quant); },
		  { { "AA 00 00 00 8B 00 00 00 00 84 00 00", kOut, 132, "00 00 64 84 00 01 02 03" } } },
		{ "SendLEDNum",
		  true,
		  [](CVelantInterface &v) { return v.SendLEDNum(5); },
		  { { "AA 00 00 00 A4 00 00 00 00 0C 00 00", kOut, 12, "00 00 02 0C 05 00 00 00 00 00 00 00" } } },
		{ "SendFlashRAM",
		  true,
		  [](CVelantInterface &v) { return v.SendFlashRAM(flash, 3); },
		  { { "AA 00 00 00 86 00 00 00 00 0C 00 00", kOut, 12, "00 00 02 00 00 00 03 00 02 07 08 09" } } },
		{ "ReadButtonStatus",
		  true,
		  [](CVelantInterface &v) {
			  ButtonStatus s;
			  return v.ReadButtonStatus(s);
		  },
		  { { "A8 00 00 00 A1 00 00 00 00 14 00 00", kIn, 20 } } },
		{ "ReadCalibrationSteps",
		  true,
		  [](CVelantInterface &v) {
			  uint32_t n;
			  return v.ReadCalibrationSteps(n);
		  },
		  { { "A8 00 00 00 6F 00 00 00 00 08 00 00", kIn, 8 } } },
		{ "CalibrationStep",
		  true,
		  [](CVelantInterface &v) {
			  bool done;
			  // The row sends one out block, then reads 8 bytes, and passes only if the step
			  // reports itself done.
			  return v.CalibrationStep(done) && done;
		  },
		  { { "AA 00 00 00 60 00 00 00 00 08 00 00", kOut, 8, "00 00 00 08 00 00 00 00" },
		    { "A8 00 00 00 6D 00 00 00 00 08 00 00", kIn, 8 } } },

		// ---- legacy generation ----
		{ "TestUnitReady",
		  false,
		  [](CVelantInterface &v) { return v.TestUnitReady(); },
		  { { "00 00 00 00 00 00 00 00 00 00", kNone, 0 } } },
		{ "RequestSense",
		  false,
		  [](CVelantInterface &v) {
			  SenseRecord s;
			  return v.RequestSense(s);
		  },
		  { { "03 00 00 00 16 00 00 00 00 00", kIn, 22 } } },
		{ "Inquiry",
		  false,
		  [](CVelantInterface &v) { return v.Inquiry(); },
		  { { "12 00 00 00 05 00 00 00 00 00", kIn, 5 }, { "12 00 00 00 9F 00 00 00 00 00", kIn, 159 } },
		  legacyInquiry },
		{ "MediaCheck",
		  false,
		  [](CVelantInterface &v) {
			  uint8_t s;
			  // The argument 3 appears in byte 3 of the legacy block, and a single status byte is
			  // read.
			  return v.MediaCheck(3, s);
		  },
		  { { "08 00 00 03 01 00 00 00 00 00", kIn, 1 } } },
		{ "ReserveUnit",
		  false,
		  [](CVelantInterface &v) { return v.ReserveUnit(1); },
		  { { "16 00 00 00 00 01 00 00 00 00", kNone, 0 } } },
		{ "ReleaseUnit",
		  false,
		  [](CVelantInterface &v) { return v.ReleaseUnit(1); },
		  { { "17 00 00 00 00 01 00 00 00 00", kNone, 0 } } },
		{ "Scan",
		  false,
		  [](CVelantInterface &v) { return v.Scan(); },
		  { { "1B 00 00 00 00 80 00 00 00 00", kNone, 0 } } },
		{ "SetWindow",
		  false,
		  [](CVelantInterface &v) { return v.SetWindow(window.data()); },
		  { { "24 00 00 00 00 00 00 00 60 00", kOut, 96, "00 00 02 00 60 04 B0" } } },
		{ "ObjectPosition",
		  false,
		  [](CVelantInterface &v) { return v.ObjectPosition(); },
		  { { "31 00 00 00 00 00 00 00 00 00", kNone, 0 } } },
		{ "ResetUnit",
		  false,
		  [](CVelantInterface &v) { return v.ResetUnit(); },
		  { { "00 00 00 00 00 01 00 00 00 00", kNone, 0 } } },
		{ "SendGammaTables",
		  false,
		  [](CVelantInterface &v) { return v.SendGammaTables(kTable, kTable, kTable, 4); },
		  { { "2A 00 81 00 00 00 00 00 04 00", kOut, 4, "10 20 30 40" },
		    { "2A 00 81 00 00 01 00 00 04 00", kOut, 4, "10 20 30 40" },
		    { "2A 00 81 00 00 02 00 00 04 00", kOut, 4, "10 20 30 40" } } },
		{ "SendMatrix",
		  false,
		  [](CVelantInterface &v) { return v.SendMatrix(matrix); },
		  { { "2A 00 83 00 0D 0A 00 00 12 00", kOut, 18, "01 02 03" } } },
		{ "SendNVRAM",
		  false,
		  [](CVelantInterface &v) { return v.SendNVRAM(nvram); },
		  { { "2A 00 85 00 00 12 00 00 A7 00", kOut, 167, "01 02 03 04" } } },
		{ "SendFlashRAM",
		  false,
		  [](CVelantInterface &v) { return v.SendFlashRAM(flash, 3); },
		  { { "2A 00 86 00 00 02 00 00 03 00", kOut, 3, "07 08 09" } } },
		{ "SendTruncLen",
		  false,
		  [](CVelantInterface &v) { return v.SendTruncLen(false, 0x0102); },
		  { { "2A 00 95 00 00 01 00 00 02 00", kOut, 2, "01 02" } } },
		{ "LampControl",
		  false,
		  [](CVelantInterface &v) { return v.LampControl(true); },
		  { { "2A 00 A0 00 00 00 00 00 01 00", kOut, 1, "01" } } },
		{ "SendPowerSavingTime",
		  false,
		  [](CVelantInterface &v) { return v.SendPowerSavingTime(15); },
		  { { "2A 00 A2 00 00 00 00 00 02 00", kOut, 2, "00 0F" } } },
		{ "SendPowerOffTime",
		  false,
		  [](CVelantInterface &v) { return v.SendPowerOffTime(60); },
		  { { "2A 00 A9 00 00 00 00 00 02 00", kOut, 2, "00 3C" } } },
		{ "SendLEDNum",
		  false,
		  [](CVelantInterface &v) { return v.SendLEDNum(3); },
		  { { "2A 00 A4 00 0A 0D 00 00 08 00", kOut, 8, "03 00 00 00 00 00 00 00" } } },
		{ "SendJPEGQuantizationTables",
		  false,
		  [](CVelantInterface &v) { return v.SendJPEGQuantizationTables(quant); },
		  { { "2A 00 8B 00 0A 0D 00 00 80 00", kOut, 128, "00 01 02" } } },
		{ "ReadImageData",
		  false,
		  [](CVelantInterface &v) {
			  bool eop = false;
			  ImageReadResult r;
			  // The 1000-byte request appears as "03 E8" in bytes 7 and 8 of the legacy read
			  // block.
			  return v.ReadImageData(buffer, 1000, eop, r);
		  },
		  { { "28 00 00 00 0A 0D 00 03 E8 00", kIn, 1000 } } },
		{ "ReadLampStatus",
		  false,
		  [](CVelantInterface &v) {
			  uint8_t s;
			  return v.ReadLampStatus(s);
		  },
		  { { "28 00 A0 00 0A 0D 00 00 01 00", kIn, 1 } } },
		{ "ReadCalibrationFormat",
		  false,
		  [](CVelantInterface &v) {
			  CalibrationFormat f;
			  return v.ReadCalibrationFormat(f);
		  },
		  { { "28 00 60 00 0A 0D 00 00 20 00", kIn, 32 } } },
		{ "ReadNVRAM",
		  false,
		  [](CVelantInterface &v) {
			  NvramRecord r;
			  return v.ReadNVRAM(r);
		  },
		  { { "28 00 69 00 0A 0D 00 00 A7 00", kIn, 167 } } },
		{ "ReadBackgroundRaster",
		  false,
		  [](CVelantInterface &v) { return v.ReadBackgroundRaster(buffer, 64); },
		  { { "28 00 9B 00 0A 0D 00 00 40 00", kIn, 64 } } },
		{ "ReadButtonStatus",
		  false,
		  [](CVelantInterface &v) {
			  ButtonStatus s;
			  return v.ReadButtonStatus(s);
		  },
		  { { "28 00 A1 00 0A 0D 00 00 10 00", kIn, 16 } } },
	};
}

// Parameterized on Row, so each golden row becomes its own test case.
class CommandTable : public ::testing::TestWithParam<Row>
{
};

TEST_P(CommandTable, SendsTheGoldenBlocks)
{
	const Row &row = GetParam();
	// The fake and the interface are set to the same generation before the fake is bound as the
	// interface's device.
	FakeScanner fake(row.current);
	fake.responder = row.responder;
	CVelantInterface v;
	v.SetNewCommandSet(row.current);
	v.BindDeviceIo(&fake);

	// EXPECT rather than ASSERT, so the recorded blocks are still compared when the operation
	// reports failure.
	EXPECT_TRUE(row.run(v)) << "last error " << v.LastError();
	// Stops the test here if the counts differ, so fake.commands[i] below stays in range.
	ASSERT_EQ(fake.commands.size(), row.commands.size());
	for (size_t i = 0; i < row.commands.size(); i++) {
		const Expected &e = row.commands[i];
		const test::RecordedCommand &got = fake.commands[i];
		SCOPED_TRACE("command " + std::to_string(i));
		EXPECT_EQ(ToHex(got.cdb), ToHex(Hex(e.cdb)));
		// A command whose out phase carried zero bytes would be read as kIn or kNone here.
		const Dir dir = !got.out.empty() ? kOut : got.dataIn ? kIn : kNone;
		EXPECT_EQ(dir, e.dir);
		// For kIn and kNone, the length checked is the one the interface asked for, not the number
		// of bytes the fake returned.
		const uint32_t length = dir == kOut ? uint32_t(got.out.size()) : got.inLength;
		EXPECT_EQ(length, e.length);
		const std::vector<uint8_t> prefix = Hex(e.data);
		// Guards the iterator arithmetic below. For kIn and kNone rows the prefix is empty, so
		// this always passes.
		ASSERT_GE(got.out.size(), prefix.size());
		// ToHex stops at 64 bytes, so any prefix longer than that would only be checked up to its
		// 64th byte. The longest prefix here, SetWindow's, is 43 bytes.
		EXPECT_EQ(ToHex(std::vector<uint8_t>(got.out.begin(), got.out.begin() + long(prefix.size()))),
			  ToHex(prefix));
	}
}

std::string RowName(const ::testing::TestParamInfo<Row> &info)
{
	// Produces names such as Current_Inquiry and Legacy_Inquiry, so one operation can have a row
	// in each generation.
	return std::string(info.param.current ? "Current_" : "Legacy_") + info.param.name;
}

// ValuesIn copies the rows once, when the suite is instantiated.
INSTANTIATE_TEST_SUITE_P(Velant, CommandTable, ::testing::ValuesIn(Rows()), RowName);

TEST(CommandTableCoverage, EveryOperationOfBothGenerationsHasARow)
{
	std::set<std::string> current, legacy;
	for (const Row &r : Rows())
		(r.current ? current : legacy).insert(r.name);
	for (const char *op : CVelantInterface::CurrentGenerationOperations())
		EXPECT_TRUE(current.count(op)) << "no golden row for current-generation " << op;
	for (const char *op : CVelantInterface::LegacyOperations())
		EXPECT_TRUE(legacy.count(op)) << "no golden row for legacy " << op;
}

} // namespace
