// The emulator's command engine on its own, at the transfer level: the raw
// bytes it answers, checked against the documented layouts rather than
// against the driver's decoders.
#include <gtest/gtest.h>
#include <vector>

#include "emulator/firmware/command_engine.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "tests/support/testenv.h"

using namespace m71k::emu;

namespace {

// Runs a Firmware with a ScannerEngine as its command handler and nothing in between. Run plays
// one whole command as a host would: command block, data and status. Transfer sends single
// transfers, so a test can stop part-way through a command.
class EngineAlone : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fw.SetCommandHandler(&engine);
		// Power-on raises a unit attention. SetUp uses it up with one sense request, then clears
		// the log, so that index 0 of the log is each test's first command.
		engine.OnPowerOn(fw);
		// A host's first sense request after power-on reports the unit
		// attention; the cases below start after it.
		Run({ 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0 }, 44);
		engine.ClearCommandLog();
	}

	// Sends a command block (and out data); returns the data-in bytes and
	// sets status.
	std::vector<uint8_t> Run(std::vector<uint8_t> cdb, uint32_t inLength = 0, std::vector<uint8_t> out = {})
	{
		// Every block is padded to 12 bytes, so short blocks such as { 0xFF } can be written.
		cdb.resize(12, 0);
		TransferRequest c;
		c.kind = TransferKind::Control;
		c.bmRequestType = kCommandRequestType;
		c.bRequest = kCommandRequest;
		c.data = cdb;
		// The command block goes out as a control transfer. Any out data follows as a single
		// bulk-out transfer.
		EXPECT_EQ(fw.Submit(c).status, UsbStatus::Ok);
		if (!out.empty()) {
			TransferRequest o;
			o.kind = TransferKind::BulkOut;
			o.data = out;
			EXPECT_EQ(fw.Submit(o).status, UsbStatus::Ok);
		}
		std::vector<uint8_t> data;
		if (inLength) {
			// The buffer is trimmed to the bytes that actually arrived, so a short answer shows up
			// as a smaller vector.
			data.resize(inLength);
			TransferRequest i;
			i.kind = TransferKind::BulkIn;
			i.length = inLength;
			const TransferResult r = fw.Submit(i, data);
			data.resize(r.bytes);
		}
		// A 3-byte status read always ends the command, even after a data-in phase. Its third byte
		// becomes status, which the tests compare with 0 for good and 2 for refused.
		uint8_t st[3] = {};
		TransferRequest s;
		s.kind = TransferKind::BulkIn;
		s.length = 3;
		const TransferResult r = fw.Submit(s, st);
		EXPECT_EQ(r.bytes, 3u);
		status = st[2];
		return data;
	}

	// One transfer with no status read afterwards, used to leave a command unfinished.
	// bmRequestType and bRequest are set for every kind, and the in buffer is sized to inLength.
	TransferResult Transfer(TransferKind kind, uint8_t endpoint = 0, std::span<const uint8_t> out = {},
				uint32_t inLength = 0)
	{
		std::vector<uint8_t> in(inLength);
		TransferRequest t;
		t.kind = kind;
		t.endpoint = endpoint;
		t.bmRequestType = kCommandRequestType;
		t.bRequest = kCommandRequest;
		t.data = out;
		t.length = inLength;
		return fw.Submit(t, in);
	}

	Firmware fw;
	ScannerEngine engine { "ENG0001" };
	// Starts at 0xFF, so a check made before any Run sees neither 0 nor 2.
	uint8_t status = 0xFF;
};

TEST_F(EngineAlone, APipeResetAbandonsTheCommandInProgress)
{
	// A READ whose data the host took but whose status it did not: the
	// reset drops the status, and the next command is answered as usual.
	const uint8_t nvram[12] = { 0xA8, 0, 0, 0x00, 0x69, 0, 0, 0, 0, 172 };
	ASSERT_EQ(Transfer(TransferKind::Control, 0, nvram).status, UsbStatus::Ok);
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 172).bytes, 172u);
	EXPECT_EQ(Transfer(TransferKind::ClearHalt, kEpBulkIn).status, UsbStatus::Ok);
	// A NAK on the 3-byte read means no status is waiting after the halt was cleared.
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 3).status, UsbStatus::Nak);

	// A SEND cut off in its data phase gets no status either, and the
	// bytes of the next transfer are not taken for its data.
	const uint8_t ip[12] = { 0xAA, 0, 0, 0x00, 0x98, 0, 0, 0, 0, 68 };
	ASSERT_EQ(Transfer(TransferKind::Control, 0, ip).status, UsbStatus::Ok);
	const std::vector<uint8_t> half(34, 0x11);
	ASSERT_EQ(Transfer(TransferKind::BulkOut, 0, half).status, UsbStatus::Ok);
	EXPECT_EQ(Transfer(TransferKind::ClearHalt, kEpBulkOut).status, UsbStatus::Ok);
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 3).status, UsbStatus::Nak);
	// 68 zero bytes: the 34 bytes of 0x11 that arrived were not stored.
	EXPECT_EQ(engine.ImageProcessing(), std::vector<uint8_t>(68, 0)) << "the half block was not applied";

	Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 });
	EXPECT_EQ(status, 0);
	const auto &log = engine.CommandLog();
	// Three entries: the read, the cut-off send, and the command after them. Only the last one
	// completed.
	ASSERT_EQ(log.size(), 3u);
	EXPECT_TRUE(log[0].abandoned);
	EXPECT_TRUE(log[1].abandoned);
	EXPECT_FALSE(log[2].abandoned);
}

// After power-on and after a reset command the first command other than
// identification meets one unit attention: a sense request reports it, any
// other command is refused and not executed; the next one runs.
TEST_F(EngineAlone, PowerOnAndResetRaiseOneUnitAttention)
{
	const std::vector<uint8_t> reserve { 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
	const std::vector<uint8_t> senseRequest { 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0 };
	for (const bool byReset : { false, true }) {
		SCOPED_TRACE(byReset ? "reset command" : "power-on");
		if (byReset) {
			// Padded by Run to a 12-byte block of 0xFF followed by zeros.
			Run({ 0xFF });
			ASSERT_EQ(status, 0);
		} else {
			engine.OnPowerOn(fw);
		}
		// Identification is sent first on purpose: it must not use up the attention.
		Run({ 0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5 }, 5);
		EXPECT_EQ(status, 0) << "identification is answered through a unit attention";
		Run(reserve);
		EXPECT_EQ(status, 2);
		const auto sense = Run(senseRequest, 44);
		ASSERT_EQ(sense.size(), 44u);
		// The sense key is the low nibble of byte 5. Bytes 7 and 8 hold the codes that
		// SenseReplyLayout sets through a fault.
		EXPECT_EQ(sense[5] & 0x0F, 6);
		EXPECT_EQ(sense[7], 0x29);
		EXPECT_EQ(sense[8], 0x00);
		// The reserve was refused with status 2, and it must also have had no effect.
		EXPECT_FALSE(engine.JobReserved()) << "the refused command was executed";
		Run(reserve);
		EXPECT_EQ(status, 0);
		EXPECT_TRUE(engine.JobReserved());
	}
	// This time a sense request, rather than another command, meets the attention. It reports the
	// attention with good status and clears it.
	engine.OnPowerOn(fw);
	const auto pending = Run(senseRequest, 44);
	EXPECT_EQ(status, 0);
	ASSERT_EQ(pending.size(), 44u);
	EXPECT_EQ(pending[5] & 0x0F, 6) << "a sense request reports the pending unit attention";
	EXPECT_EQ(pending[7], 0x29);
	Run(reserve);
	EXPECT_EQ(status, 0) << "the sense request cleared it";
}

TEST_F(EngineAlone, IdentificationAnswersTheTwoStepRead)
{
	const auto head = Run({ 0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5 }, 5);
	ASSERT_EQ(head.size(), 5u);
	// The first 5-byte read gives the full length, big-endian in bytes 3-4. It must fit the
	// one-byte allocation length at byte 10, which is why the limit is 255.
	const uint32_t total = (head[3] << 8) | head[4];
	EXPECT_GT(total, 5u);
	EXPECT_LE(total, 255u);
	const auto block = Run({ 0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(total) }, total);
	ASSERT_EQ(block.size(), total);
	EXPECT_EQ(block[5], 6) << "peripheral device type: scanner";
	// Bytes 8-9 hold the offset of the vendor string inside the block. The assertion keeps the
	// 5-byte compare inside what was read.
	const uint32_t vendor = (block[8] << 8) | block[9];
	ASSERT_LT(vendor + 8, total);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&block[vendor]), 5), "KOVAN");
	EXPECT_EQ(status, 0);
}

TEST_F(EngineAlone, SenseReplyLayout)
{
	// Parse returns an optional, and the * assumes this text parses.
	engine.AddFault(*EngineFault::Parse("check key=3 asc=0x80 ascq=0x05 opcode=0xE6"));
	Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 });
	EXPECT_EQ(status, 2);
	const auto sense = Run({ 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0 }, 44);
	ASSERT_EQ(sense.size(), 44u);
	EXPECT_EQ(sense[5] & 0x0F, 3);
	EXPECT_EQ(sense[7], 0x80);
	EXPECT_EQ(sense[8], 0x05);
	// Read once, the sense is gone.
	const auto again = Run({ 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0 }, 44);
	EXPECT_EQ(again[5], 0);
	// The log holds the refused command and both sense requests. Entry 0 keeps status 2 and the
	// ascq that the fault gave it.
	ASSERT_EQ(engine.CommandLog().size(), 3u);
	EXPECT_EQ(engine.CommandLog()[0].status, 2);
	EXPECT_EQ(engine.CommandLog()[0].ascq, 0x05);
}

// A sense fault answers a sense request with its sense and good status:
// the ready test reports it as the scanner's condition, and only once.
TEST_F(EngineAlone, ASenseFaultAnswersTheReadyTest)
{
	engine.AddFault(*EngineFault::Parse("sense key=2 asc=0x80 ascq=3 opcode=0xE3"));
	// The last block byte is 1 here, not 0; the fault rule matches this sense request by its
	// opcode.
	const auto ready = Run({ 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1 }, 44);
	EXPECT_EQ(status, 0);
	ASSERT_EQ(ready.size(), 44u);
	EXPECT_EQ(ready[5] & 0x0F, 2);
	EXPECT_EQ(ready[7], 0x80);
	EXPECT_EQ(ready[8], 3);
	const auto again = Run({ 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1 }, 44);
	ASSERT_EQ(again.size(), 44u);
	EXPECT_EQ(again[5] & 0x0F, 0);
	EXPECT_EQ(again[7], 0);
}

TEST_F(EngineAlone, NvramReplyAndWriteUseTheirHeaders)
{
	EngineCounters c;
	c.adfDuplex = 0x01020304;
	engine.SetCounters(c);
	// The reply has a 5-byte header and then the record. Byte 2 is 2, and bytes 3-4 give the whole
	// length, 172, so the record is 167 bytes. The counter 0x01020304 lies big-endian at record
	// offsets 8-11.
	const auto r = Run({ 0xA8, 0, 0, 0x00, 0x69, 0, 0, 0, 0, 172 }, 172);
	ASSERT_EQ(r.size(), 172u);
	EXPECT_EQ(r[2], 2);
	EXPECT_EQ((r[3] << 8) | r[4], 172);
	EXPECT_EQ(r[5 + 8], 0x01);
	EXPECT_EQ(r[5 + 11], 0x04);

	// A write block is 174 bytes: a 7-byte header, with its length 174 in bytes 3-4, followed by
	// the same 167-byte record at offset 7.
	std::vector<uint8_t> write(174, 0);
	write[2] = 2;
	write[3] = 0;
	write[4] = 174;
	write[6] = 0x12;
	std::copy(r.begin() + 5, r.end(), write.begin() + 7);
	// Changes only the low byte of the roller counter, which ends at record offset 76. The other
	// counters copied from the read come back unchanged.
	write[7 + 73 + 3] = 42; // roller count
	Run({ 0xAA, 0, 0, 0x00, 0x85, 0, 0, 0, 0, 174 }, 0, write);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(engine.Counters().roller, 42u);
	EXPECT_EQ(engine.Counters().adfDuplex, 0x01020304u);

	// The header now says 170 while the block and the command's length say 174, so the write is
	// refused with status 2.
	write[4] = 170; // a header that does not match the block
	Run({ 0xAA, 0, 0, 0x00, 0x85, 0, 0, 0, 0, 174 }, 0, write);
	EXPECT_EQ(status, 2);
}

TEST_F(EngineAlone, GeneratedLinesVerifyAndDetectDamage)
{
	// Gray, colour, line art and halftone, each at its own resolutions, plus one colour format
	// with blank set.
	const LineFormat formats[] = {
		{ Composition::Gray, 200, 200, false },	   { Composition::Color, 300, 300, false },
		{ Composition::LineArt, 600, 300, false }, { Composition::Halftone, 100, 100, false },
		{ Composition::Color, 150, 150, true },
	};
	// Lines from the top margin, the heading, the body and the photograph.
	for (const LineFormat &f : formats)
		for (uint32_t lineNo : { 3u, 120u, 400u, 560u, 3000u })
			for (size_t bytes : { 1u, 8u, 21u, 22u, 100u, 7650u }) {
				std::vector<uint8_t> line(bytes);
				// Each line is built for sheet 3, side 1. VerifyLine must then accept only that
				// exact sheet, side and line number, so line + 1 or side 0 fails.
				ScannerEngine::GenerateLine(f, 3, 1, lineNo, line.data(), bytes);
				const std::string where = std::to_string(int(f.composition)) + "/" +
							  std::to_string(lineNo) + "/" + std::to_string(bytes);
				EXPECT_TRUE(ScannerEngine::VerifyLine(line.data(), bytes, 3, 1, lineNo)) << where;
				EXPECT_FALSE(ScannerEngine::VerifyLine(line.data(), bytes, 3, 1, lineNo + 1)) << where;
				EXPECT_FALSE(ScannerEngine::VerifyLine(line.data(), bytes, 3, 0, lineNo)) << where;
				// Only lines of at least kMinStampedLine bytes carry a stamp that can be read
				// back. A one-byte line must still verify.
				if (bytes >= PageRenderer::kMinStampedLine) {
					const auto stamp = ScannerEngine::ReadStamp(line.data(), bytes);
					ASSERT_TRUE(stamp) << where;
					EXPECT_EQ(stamp->format, f) << where;
				}
				// Any byte changed, wherever it lies, fails the check.
				for (size_t at : { size_t(0), bytes / 3, bytes / 2, bytes - 1 }) {
					std::vector<uint8_t> damaged = line;
					damaged[at] ^= 0x40;
					EXPECT_FALSE(ScannerEngine::VerifyLine(damaged.data(), bytes, 3, 1, lineNo))
						<< where << " byte " << at;
				}
			}
}

TEST_F(EngineAlone, TheFeederTakesABoundedStack)
{
	// Adds 10000 sheets per call while the count is below kFeederLimit. Once the feeder is at the
	// limit, even one more sheet is refused with ERR and the count stays as it was.
	for (size_t loaded = 0; loaded < ScannerEngine::kFeederLimit; loaded += 10000)
		ASSERT_EQ(engine.OnControl(fw, "sheets 10000")->rfind("OK", 0), 0u) << loaded;
	EXPECT_EQ(engine.OnControl(fw, "sheets 1")->rfind("ERR", 0), 0u);
	EXPECT_EQ(engine.SheetsInFeeder(), ScannerEngine::kFeederLimit);
}

// The media check reports paper and, with it, the tray the sheets sit in;
// an open cover hides them.
TEST_F(EngineAlone, MediaCheckTellsWhereThePaperIs)
{
	// The media answer is byte 4 of a 5-byte reply. From the table, bit 0x01 means paper is
	// present and 0x10 or 0x20 names the rear or front tray.
	auto media = [&] { return Run({ 0xE8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5 }, 5).at(4); };
	const struct {
		const char *line;
		uint8_t answer;
	} steps[] = {
		{ "cover closed", 0x00 },      { "sheets 1", 0x01 },   { "media-tray rear", 0x11 },
		{ "media-tray front", 0x21 },  { "cover open", 0x00 }, { "cover closed", 0x21 },
		{ "media-tray feeder", 0x01 },
	};
	for (const auto &step : steps) {
		EXPECT_EQ(engine.OnControl(fw, step.line)->rfind("OK", 0), 0u) << step.line;
		EXPECT_EQ(media(), step.answer) << step.line;
	}
	EXPECT_EQ(engine.OnControl(fw, "media-tray left")->rfind("ERR", 0), 0u);
}

TEST_F(EngineAlone, PowerTimeoutsLiveInTheNvramRecord)
{
	// Each 6-byte send carries its minutes big-endian in the last two bytes, here 240 and 60.
	Run({ 0xAA, 0, 0, 0x01, 0x06, 0, 0, 0, 0, 6 }, 0, { 0, 0, 0, 6, 0, 240 }); // power-off
	Run({ 0xAA, 0, 0, 0x01, 0x0F, 0, 0, 0, 0, 6 }, 0, { 0, 0, 0, 6, 0, 60 });  // ERP
	auto r = Run({ 0xA8, 0, 0, 0x00, 0x69, 0, 0, 0, 0, 172 }, 172);
	ASSERT_EQ(r.size(), 172u);
	// The record starts after the 5-byte header. Power-off minutes sit at record offsets 122-123
	// and ERP minutes at 148-149.
	const uint8_t *rec = &r[5];
	EXPECT_EQ((rec[122] << 8) | rec[123], 240);
	EXPECT_EQ((rec[148] << 8) | rec[149], 60);

	// A host that writes the record back sets them too.
	std::vector<uint8_t> write(174, 0);
	write[2] = 2;
	write[4] = 174;
	write[6] = 0x12;
	std::copy(r.begin() + 5, r.end(), write.begin() + 7);
	// Only the low bytes are set: 240 and 60 are both below 256, so the high bytes copied from the
	// read are already 0, which gives 30 and 45.
	write[7 + 123] = 30;
	write[7 + 149] = 45;
	Run({ 0xAA, 0, 0, 0x00, 0x85, 0, 0, 0, 0, 174 }, 0, write);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(engine.PowerOffMinutes(), 30);
	EXPECT_EQ(engine.ErpMinutes(), 45);

	// The control channel writes into the record the same way.
	EXPECT_EQ(engine.OnControl(fw, "nvram-set 122 01E0"), "OK\n");
	EXPECT_EQ(engine.OnControl(fw, "nvram-set 0xA3 0000000E"), "OK\n");
	EXPECT_EQ(engine.PowerOffMinutes(), 480);
	EXPECT_EQ(engine.NvramRecord()[166], 14);
	// The record is 167 bytes, offsets 0-166. Three bytes at 165 and one byte at 167 both run past
	// its end, and zz is not hex.
	for (const char *bad : { "nvram-set 165 000000", "nvram-set 0 0", "nvram-set 0 zz", "nvram-set 167 00" })
		EXPECT_EQ(engine.OnControl(fw, bad)->rfind("ERR", 0), 0u) << bad;
}

TEST_F(EngineAlone, AbilitiesShowInTheIdentificationAndTheSerialNumber)
{
	// A 152-byte identification. Bit 0x40 of byte 89 follows the power-off ability, and bit 0x02
	// of byte 90 follows the dfd-buttons ability.
	auto identification = [&] { return Run({ 0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 152 }, 152); };
	auto serial = [&] {
		const auto r = engine.NvramRecord();
		// The serial is read as a NUL-terminated string starting at record offset 46.
		return std::string(reinterpret_cast<const char *>(&r[46]));
	};
	EXPECT_EQ(identification()[89] & 0x40, 0);
	EXPECT_EQ(identification()[90] & 0x02, 0);
	EXPECT_EQ(serial(), "ENG0001") << "a serial after 0BE: the unit has an ERP time-out";
	const struct {
		const char *line;
		bool powerOff;
		bool dfdButtons;
		const char *serial;
	} steps[] = {
		{ "ability power-off on", true, false, "ENG0001" },
		{ "ability erp off", true, false, "0BEENG0001" },
		{ "ability dfd-buttons on", true, true, "0BEENG0001" },
		{ "ability power-off off", false, true, "0BEENG0001" },
		{ "ability erp on", false, true, "ENG0001" },
		{ "ability dfd-buttons off", false, false, "ENG0001" },
	};
	// Traced through the table: turning ERP off puts "0BE" in front of the serial, and turning it
	// on again takes it away. Power-off and dfd-buttons change only their own bits.
	for (const auto &step : steps) {
		EXPECT_EQ(engine.OnControl(fw, step.line), "OK\n") << step.line;
		const auto id = identification();
		EXPECT_EQ((id[89] & 0x40) != 0, step.powerOff) << step.line;
		EXPECT_EQ((id[90] & 0x02) != 0, step.dfdButtons) << step.line;
		EXPECT_EQ(serial(), step.serial) << step.line;
	}
	EXPECT_EQ(engine.OnControl(fw, "ability warp on")->rfind("ERR", 0), 0u);

	ScannerEngine old("0AB1234");
	// The Firmware sends commands to old for a while. The fixture's engine is restored before old
	// goes out of scope.
	fw.SetCommandHandler(&old);
	const auto r = old.NvramRecord();
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[46])), "0AB1234") << "before 0BE: no ERP";
	old.OnControl(fw, "ability erp on");
	const auto on = old.NvramRecord();
	// Once ERP is turned on, the first three characters of the old serial must sort after "0BE".
	EXPECT_GT(std::string(reinterpret_cast<const char *>(&on[46])).compare(0, 3, "0BE"), 0);
	fw.SetCommandHandler(&engine);
}

// The fields of a window block that its geometry comes from.
struct WindowSpec {
	// Defaults form a letter-size gray window at 200 dpi: 10200 / 1200 × 200 = 1700 pixels and
	// bytes per line, and 13200 / 1200 × 200 = 2200 lines. The cases use 1 for line art, 128 for
	// colour, and source 4 for duplex.
	uint16_t unit = 1200;
	uint32_t left = 0, top = 0, width = 10200, length = 13200; // 8.5 x 11 inch
	uint16_t xres = 200, yres = 200;
	uint32_t pixels = 1700, lines = 2200, bpl = 1700, composition = 16;
	uint16_t source = 1;
	uint8_t compression = 0;
	uint8_t doubleFeed = 0; // byte 62: detection and action
};

// Builds the 96-byte block with big-endian fields. The offsets used by put are the numbers that
// refusedField expects back in the sense information.
std::vector<uint8_t> WindowBlock(const WindowSpec &w)
{
	std::vector<uint8_t> b(96, 0);
	auto put = [&](size_t at, uint32_t v, int width) {
		for (int i = 0; i < width; i++)
			b[at + i] = uint8_t(v >> (8 * (width - 1 - i)));
	};
	// Byte 2 is 2 and bytes 3-4 hold the block length, 96, the same header shape as the other
	// blocks in this file.
	b[2] = 2;
	put(3, 96, 2);
	put(5, w.unit, 2);
	put(7, w.left, 4);
	put(11, w.top, 4);
	put(15, w.width, 4);
	put(19, w.length, 4);
	put(23, w.xres, 2);
	put(25, w.yres, 2);
	put(27, w.pixels, 4);
	put(31, w.lines, 4);
	put(35, w.bpl, 4);
	put(39, w.composition, 4);
	put(43, w.source, 2);
	b[45] = w.compression;
	b[62] = w.doubleFeed;
	return b;
}

struct WindowCase {
	const char *name;
	void (*edit)(WindowSpec &);
	// The block offset of the field the scanner must name in the sense information, bytes 9-12.
	int refusedField; // -1: taken
};

// gtest prints a case by its name in failure messages.
void PrintTo(const WindowCase &c, std::ostream *os)
{
	*os << c.name;
}

class WindowGeometryTest : public EngineAlone, public ::testing::WithParamInterface<WindowCase>
{
};

TEST_P(WindowGeometryTest, TakesAConsistentWindowAndRefusesTheFirstWrongField)
{
	WindowSpec window;
	GetParam().edit(window);
	// One sheet is loaded before the window is sent.
	engine.LoadSheets(std::vector<SheetSpec>(1));
	Run({ 0xE4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60 }, 0, WindowBlock(window));
	if (GetParam().refusedField < 0) {
		EXPECT_EQ(status, 0) << engine.WindowRefusalReason();
		ASSERT_TRUE(engine.Geometry());
		return;
	}
	EXPECT_EQ(status, 2);
	EXPECT_FALSE(engine.WindowSet());
	EXPECT_FALSE(engine.WindowRefusalReason().empty());
	const auto sense = Run({ 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0 }, 44);
	ASSERT_EQ(sense.size(), 44u);
	EXPECT_EQ(sense[5] & 0x0F, 5) << "illegal request";
	EXPECT_EQ(sense[7], 0x26) << "invalid field in parameter list";
	EXPECT_EQ(sense[8], 0x00);
	// The information field is big-endian in sense bytes 9-12. For GrayBytesPerLineOffByOne, 1701
	// bytes against 1700 pixels must give 35, the offset of the bytes-per-line field.
	EXPECT_EQ((sense[9] << 24) | (sense[10] << 16) | (sense[11] << 8) | sense[12], GetParam().refusedField)
		<< engine.WindowRefusalReason();
	// Without a window the scanner will not start.
	Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
	EXPECT_EQ(status, 2);
}

INSTANTIATE_TEST_SUITE_P(
	Engine, WindowGeometryTest,
	::testing::Values(WindowCase { "Letter", [](WindowSpec &) {}, -1 },
			  WindowCase { "PixelsRoundedUpToTheBound", [](WindowSpec &w) { w.pixels = w.bpl = 1712; },
				       -1 },
			  WindowCase { "OverscanToTheSensorsEdge",
				       [](WindowSpec &w) {
					       w.width = 10599;
					       // 10599 units is about 1766 pixels at 200 dpi; 1776 pixels are taken,
					       // which leaves room above the width.
					       w.pixels = w.bpl = 1776;
				       },
				       -1 },
			  WindowCase { "LineArtInWholeBytes",
				       [](WindowSpec &w) {
					       w.composition = 1;
					       w.pixels = 1704;
					       // 1704 one-bit pixels need 1704 / 8 = 213 bytes.
					       w.bpl = 213;
				       },
				       -1 },
			  WindowCase { "DuplexTwiceTheLines",
				       [](WindowSpec &w) {
					       w.source = 4;
					       w.lines = 4400;
				       },
				       -1 },
			  WindowCase { "JpegLinesInWholeBlocks",
				       [](WindowSpec &w) {
					       w.compression = 3;
					       // 13190 units is slightly less than 2200 lines at 200 dpi, yet 2200
					       // lines are taken when JPEG compression is set.
					       w.length = 13190;
					       w.lines = 2200;
				       },
				       -1 },
			  // A colour window 1 inch wide at 200 dpi with 7777 bytes per line
			  // and Y resolution 0: the resolution is checked first.
			  WindowCase { "TheBadColourWindow",
				       [](WindowSpec &w) {
					       w.composition = 128;
					       w.width = 1200;
					       w.pixels = 200;
					       w.bpl = 7777;
					       // Both yres and bpl are wrong. The refusal names 25, the resolution
					       // field, rather than 35.
					       w.yres = 0;
				       },
				       25 },
			  WindowCase { "BytesPerLineNotThreePerColourPixel",
				       [](WindowSpec &w) {
					       w.composition = 128;
					       w.width = 1200;
					       w.pixels = 200;
					       // 200 colour pixels need 600 bytes, so 7777 is refused at 35.
					       w.bpl = 7777;
				       },
				       35 },
			  WindowCase { "GrayBytesPerLineOffByOne", [](WindowSpec &w) { w.bpl = 1701; }, 35 },
			  WindowCase { "UnitsOtherThan1200", [](WindowSpec &w) { w.unit = 1000; }, 5 },
			  WindowCase { "XResolutionAboveTheOptics", [](WindowSpec &w) { w.xres = 1200; }, 23 },
			  WindowCase { "UnknownComposition", [](WindowSpec &w) { w.composition = 5; }, 39 },
			  WindowCase { "UnknownCompression", [](WindowSpec &w) { w.compression = 2; }, 45 },
			  WindowCase { "JpegOfLineArt",
				       [](WindowSpec &w) {
					       w.composition = 1;
					       w.bpl = 213;
					       w.compression = 3;
				       },
				       45 },
			  WindowCase { "UnknownSource", [](WindowSpec &w) { w.source = 2; }, 43 },
			  WindowCase { "NoWidth", [](WindowSpec &w) { w.width = 0; }, 15 },
			  WindowCase { "WiderThanTheSensor", [](WindowSpec &w) { w.left = 1000; }, 15 },
			  WindowCase { "NoLength", [](WindowSpec &w) { w.length = 0; }, 19 },
			  WindowCase { "PixelsForAnotherWidth", [](WindowSpec &w) { w.pixels = w.bpl = 1800; }, 27 },
			  WindowCase { "FewerPixelsThanTheWidth", [](WindowSpec &w) { w.pixels = w.bpl = 1600; }, 27 },
			  WindowCase { "OddLinesForTwoSides",
				       [](WindowSpec &w) {
					       w.source = 4;
					       w.lines = 4401;
				       },
				       31 },
			  WindowCase { "LinesOfOneSideCountedForTwo", [](WindowSpec &w) { w.source = 4; }, 31 },
			  WindowCase { "LinesBeyondTheLength", [](WindowSpec &w) { w.lines = 2300; }, 31 }),
	[](const auto &info) { return std::string(info.param.name); });

// One sheet through a small window, front then back, as the host reads
// it: what arrived and what the scanner reported on the way.
struct SheetOutcome {
	uint32_t lines[2] = {};
	// Set when any arriving line's stamp has blank set, i.e. bare paper was sent.
	bool blankLines = false;   // lines whose stamp says bare paper arrived
	uint32_t blankReports = 0; // sides reported blank and dropped
	bool stoppedByDoubleFeed = false;
	bool ejectReportsDoubleFeed = false;
	uint32_t multifeeds = 0;
};

struct SettingsCase {
	const char *name;
	uint8_t doubleFeed;	// window byte 62
	uint8_t blankThreshold; // image-processing block byte 10
	SheetSpec sheet;
	bool duplex;
	SheetOutcome expect;
};

void PrintTo(const SettingsCase &c, std::ostream *os)
{
	*os << c.name;
}

class SettingsTest : public EngineAlone, public ::testing::WithParamInterface<SettingsCase>
{
protected:
	// Returns sense byte 8, the ascq in SenseReplyLayout's terms. It also hands back bytes 9-12 as
	// one big-endian number.
	uint8_t Sense(uint32_t &information)
	{
		const auto s = Run({ 0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0 }, 44);
		information = (s[9] << 24) | (s[10] << 16) | (s[11] << 8) | s[12];
		return s[8];
	}

	SheetOutcome ScanSheet(const SettingsCase &c)
	{
		constexpr uint32_t kLines = 40, kBpl = 64;
		engine.SetDuplexTransferMode(5); // the whole front, then the back
		engine.LoadSheets(std::vector<SheetSpec>(1, c.sheet));
		WindowSpec w;
		// 384 units at 1200 per inch at 200 dpi is 64 pixels, and 240 units is 40 lines. Gray uses
		// one byte per pixel, so each line is 64 bytes.
		w.width = kBpl * 6; // 200 dpi
		w.length = kLines * 6;
		w.pixels = w.bpl = kBpl;
		w.lines = c.duplex ? 2 * kLines : kLines;
		w.source = c.duplex ? 4 : 1;
		w.doubleFeed = c.doubleFeed;
		Run({ 0xE4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60 }, 0, WindowBlock(w));
		EXPECT_EQ(status, 0) << engine.WindowRefusalReason();
		std::vector<uint8_t> ip(68, 0);
		ip[2] = 0x02;
		ip[3] = 0x44;
		// The blank threshold goes in byte 10 of the 68-byte block. Its header has 2 in byte 2 and
		// the length 0x44 = 68 in byte 3.
		ip[10] = c.blankThreshold;
		Run({ 0xAA, 0, 0, 0x00, 0x98, 0, 0, 0, 0, 68 }, 0, ip);
		// A reserve (ending in 2) then a start (ending in 0), the order that
		// PowerOnAndResetRaiseOneUnitAttention and the window test also show.
		Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 });
		Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
		EXPECT_EQ(status, 0);

		SheetOutcome out;
		// Each read asks for 0x0200 = 512 bytes, which is 8 lines of 64 bytes. A duplex sheet of
		// 80 lines needs at least 10 reads. The guard of 100 reads keeps a scanner that never ends
		// the sheet from looping forever.
		for (int guard = 0; guard < 100; guard++) {
			const auto data = Run({ 0xA8, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00 }, 512);
			for (size_t at = 0; at + kBpl <= data.size(); at += kBpl) {
				const auto stamp = ScannerEngine::ReadStamp(&data[at], kBpl);
				// A line must carry the next number for its own side. Counting per side makes any
				// line that is skipped, repeated or out of order within a side fail the check.
				EXPECT_TRUE(stamp && ScannerEngine::VerifyLine(&data[at], kBpl, 1, stamp->side,
									       out.lines[stamp->side]));
				if (stamp) {
					out.blankLines = out.blankLines || stamp->format.blank;
					out.lines[stamp->side]++;
				}
			}
			// Only a read that ends with status 2 is followed by a sense request.
			if (status != 2)
				continue;
			uint32_t information = 0;
			const uint8_t ascq = Sense(information);
			// Ascq 0x21 marks a side that was reported blank and dropped. It does not end the
			// loop; reading goes on.
			out.blankReports += ascq == 0x21;
			if (ascq == 0x05) {
				out.stoppedByDoubleFeed = true;
				break;
			}
			// Ascq 0x04 ends the loop only when the read brought no data. A read that ends the
			// sheet but still brings lines goes round once more.
			if (ascq == 0x04 && data.empty())
				break; // read past the end of the sheet
		}
		// The eject command. A double feed that is reported here shows up as status 2 with ascq
		// 0x05.
		Run({ 0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
		if (status == 2) {
			uint32_t information = 0;
			out.ejectReportsDoubleFeed = Sense(information) == 0x05;
		}
		// The multifeed counter counts double feeds that were detected, whatever action followed.
		out.multifeeds = engine.Counters().multifeed;
		return out;
	}
};

TEST_P(SettingsTest, TheScannerDoesWhatTheSettingsAsk)
{
	const SettingsCase &c = GetParam();
	const SheetOutcome got = ScanSheet(c);
	EXPECT_EQ(got.lines[0], c.expect.lines[0]);
	EXPECT_EQ(got.lines[1], c.expect.lines[1]);
	EXPECT_EQ(got.blankLines, c.expect.blankLines);
	EXPECT_EQ(got.blankReports, c.expect.blankReports);
	EXPECT_EQ(got.stoppedByDoubleFeed, c.expect.stoppedByDoubleFeed);
	EXPECT_EQ(got.ejectReportsDoubleFeed, c.expect.ejectReportsDoubleFeed);
	EXPECT_EQ(got.multifeeds, c.expect.multifeeds);
}

SheetSpec OneSided()
{
	SheetSpec s;
	s.duplex = false;
	return s;
}

SheetSpec DoubleFed(bool atEject)
{
	SheetSpec s;
	s.duplex = false;
	if (atEject)
		s.doubleFeedAtEject = true;
	else
		s.doubleFeedAtLine = 20;
	return s;
}

INSTANTIATE_TEST_SUITE_P(Engine, SettingsTest,
			 ::testing::Values(
				 // A one-sided sheet scanned on both sides: its blank back arrives
				 // unless blank-page removal is on.
				 SettingsCase { "BlankBackKeptWithoutRemoval",
						0,
						0,
						OneSided(),
						true,
						{ { 40, 40 }, true, 0, false, false, 0 } },
				 SettingsCase { "BlankBackDroppedWithRemoval",
						0,
						128,
						OneSided(),
						true,
						{ { 40, 0 }, false, 1, false, false, 0 } },
				 SettingsCase { "DetectionOffSeesNoDoubleFeedOnTheWay",
						0x00,
						0,
						DoubleFed(false),
						false,
						{ { 40, 0 }, false, 0, false, false, 0 } },
				 SettingsCase { "DetectionOffSeesNoDoubleFeedAtEject",
						0x00,
						0,
						DoubleFed(true),
						false,
						{ { 40, 0 }, false, 0, false, false, 0 } },
				 SettingsCase { "ActionNoneScansThrough",
						0x10,
						0,
						DoubleFed(false),
						false,
						{ { 40, 0 }, false, 0, false, false, 1 } },
				 SettingsCase { "ActionNoneEjectsQuietly",
						0x10,
						0,
						DoubleFed(true),
						false,
						{ { 40, 0 }, false, 0, false, false, 1 } },
				 SettingsCase { "StopEndsTheSheetAtTheLine",
						0x18,
						0,
						DoubleFed(false),
						false,
						{ { 20, 0 }, false, 0, true, false, 1 } },
				 SettingsCase { "StopReportsItAtEject",
						0x18,
						0,
						DoubleFed(true),
						false,
						{ { 40, 0 }, false, 0, false, true, 1 } },
				 SettingsCase { "StopAndContinueReportsItAtEject",
						0x1C,
						0,
						DoubleFed(true),
						false,
						{ { 40, 0 }, false, 0, false, true, 1 } }),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineAlone, TheFirstScanWritesTheDateOnce)
{
	auto firstScan = [&] {
		const auto r = engine.NvramRecord();
		// The record holds the date as big-endian pairs: year at 38-39, month at 34-35, day at
		// 36-37. It is printed year-month-day without zero padding, so a zeroed date prints
		// "0-0-0".
		return std::to_string((r[38] << 8) | r[39]) + "-" + std::to_string((r[34] << 8) | r[35]) + "-" +
		       std::to_string((r[36] << 8) | r[37]);
	};
	auto scanASheet = [&] {
		engine.LoadSheets(std::vector<SheetSpec>(1));
		Run({ 0xE4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60 }, 0, WindowBlock(WindowSpec {}));
		Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
		EXPECT_EQ(status, 0);
		Run({ 0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
	};
	EXPECT_EQ(firstScan(), "0-0-0");
	// A day that does not exist in that month is refused with ERR.
	EXPECT_EQ(engine.OnControl(fw, "date 2027-02-30")->rfind("ERR", 0), 0u);
	EXPECT_EQ(engine.OnControl(fw, "date 2027-03-04"), "OK 2027-03-04\n");
	// The clock counts milliseconds, so this moves it on by two days and five seconds.
	fw.AdvanceClock(2 * 86400000ull + 5000);
	EXPECT_EQ(engine.OnControl(fw, "date"), "OK 2027-03-06\n") << "the calendar runs with the clock";
	scanASheet();
	EXPECT_EQ(firstScan(), "2027-3-6");
	fw.AdvanceClock(40 * 86400000ull);
	// Forty days later the second scan leaves the stored date as it was.
	scanASheet();
	EXPECT_EQ(firstScan(), "2027-3-6") << "only the first scan writes it";
}

// The page content between a line's stamp and its checksum.
std::vector<uint8_t> Content(const LineFormat &f, uint32_t sheet, uint8_t side, uint32_t line, size_t bytes)
{
	std::vector<uint8_t> l(bytes);
	ScannerEngine::GenerateLine(f, sheet, side, line, l.data(), bytes);
	// Drops the first kStampBytes bytes and the last kChecksumBytes bytes of the generated line.
	return { l.begin() + PageRenderer::kStampBytes, l.end() - PageRenderer::kChecksumBytes };
}

TEST(PageImage, EachSideHasItsOwnHeadingAndABlankSideIsBarePaper)
{
	const LineFormat color { Composition::Color, 200, 200, false };
	const size_t bytes = 1700 * 3; // 8.5 inch at 200 dpi
	// The heading lies half an inch down; its rows name sheet and side.
	size_t differing = 0;
	for (uint32_t line = 100; line < 140; line++) {
		const auto front1 = Content(color, 1, 0, line, bytes);
		// Counts lines where sheet 1's front differs both from its own back and from sheet 2's
		// front. More than 10 of the 40 lines must do so.
		differing += front1 != Content(color, 1, 1, line, bytes) && front1 != Content(color, 2, 0, line, bytes);
	}
	EXPECT_GT(differing, 10u);
	// A blank side is paper all the way down, where a page has text.
	LineFormat blank = color;
	blank.blank = true;
	const auto paper = Content(blank, 1, 1, 0, bytes);
	size_t text = 0;
	for (uint32_t line = 0; line < 2200; line += 7) {
		EXPECT_EQ(Content(blank, 1, 1, line, bytes), paper) << line;
		text += Content(color, 1, 1, line, bytes) != paper;
	}
	EXPECT_GT(text, 100u);
}

TEST_F(EngineAlone, FaultRulesParseAndRefuseBadText)
{
	auto f = EngineFault::Parse("status status=8 opcode=0xE6 nth=2 count=0");
	ASSERT_TRUE(f);
	EXPECT_EQ(f->action, EngineFault::Action::Status);
	EXPECT_EQ(f->status, 8);
	EXPECT_EQ(f->opcode, 0xE6);
	EXPECT_EQ(f->nth, 2u);
	EXPECT_EQ(f->count, 0u);
	// An empty text, an unknown action, an out-of-range key, nth = 0, a value that is not a
	// number, and a negative opcode are all refused.
	for (const char *bad : { "", "explode", "check key=300", "check nth=0", "short bytes=x", "check opcode=-1" })
		EXPECT_FALSE(EngineFault::Parse(bad)) << bad;

	engine.AddFault(*f);
	Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 });
	// nth counts matching commands from 1.
	EXPECT_EQ(status, 0) << "nth=2: the first command passes";
	for (int i = 0; i < 3; i++) {
		Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 });
		EXPECT_EQ(status, 8) << "count=0: every one from the second on";
	}
}

// A held command gets no answer until it is released: the host's bulk-in
// transfers wait (NAK) for its data and status, the command runs only at
// the release, and commands the rule does not match pass. A release given
// ahead lets the next held command through at once; a pipe reset abandons
// the held one.
TEST_F(EngineAlone, HeldCommandsWaitForTheirRelease)
{
	auto f = EngineFault::Parse("hold opcode=0xA8 type=0x69 count=0");
	ASSERT_TRUE(f);
	engine.AddFault(*f);
	const uint8_t nvram[12] = { 0xA8, 0, 0, 0x00, 0x69, 0, 0, 0, 0, 172 };
	ASSERT_EQ(Transfer(TransferKind::Control, 0, nvram).status, UsbStatus::Ok);
	// The data-in read of the held command is NAKed, and nothing has run yet. entered counts
	// commands that reached the gate, and during counts commands sent while one is held.
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 172).status, UsbStatus::Nak);
	EXPECT_TRUE(engine.Gate().holding);
	EXPECT_EQ(engine.Gate().entered, 1u);
	EXPECT_EQ(engine.Gate().during, 0u);

	engine.Release(fw);
	EXPECT_FALSE(engine.Gate().holding);
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 172).bytes, 172u);
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 3).bytes, 3u);

	Run({ 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 });
	EXPECT_EQ(status, 0) << "a command the rule does not match is answered";

	// A release with nothing held is stored, so the next matching read passes at once. That makes
	// entered and released both 2.
	engine.Release(fw); // ahead of the command
	EXPECT_EQ(Run({ 0xA8, 0, 0, 0x00, 0x69, 0, 0, 0, 0, 172 }, 172).size(), 172u);
	EXPECT_EQ(engine.Gate().entered, 2u);
	EXPECT_EQ(engine.Gate().released, 2u);

	ASSERT_EQ(Transfer(TransferKind::Control, 0, nvram).status, UsbStatus::Ok);
	EXPECT_TRUE(engine.Gate().holding);
	EXPECT_EQ(engine.Gate().during, 0u);
	const uint8_t unitReady[12] = { 0xE6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
	ASSERT_EQ(Transfer(TransferKind::Control, 0, unitReady).status, UsbStatus::Ok);
	EXPECT_EQ(engine.Gate().during, 1u) << "a command sent while another waits for its answer";
	// Clearing the halt drops the held read, and the log marks it as abandoned.
	EXPECT_EQ(Transfer(TransferKind::ClearHalt, kEpBulkIn).status, UsbStatus::Ok);
	EXPECT_FALSE(engine.Gate().holding);
	EXPECT_TRUE(engine.CommandLog().back().abandoned);
	engine.Release(fw); // nothing held: kept for the next one
	// The release stored above lets this fourth matching read through.
	EXPECT_EQ(Run({ 0xA8, 0, 0, 0x00, 0x69, 0, 0, 0, 0, 172 }, 172).size(), 172u);

	// A held command with a data-out phase takes its data and runs them
	// at the release.
	engine.AddFault(*EngineFault::Parse("hold opcode=0xAA type=0x98"));
	const uint8_t ip[12] = { 0xAA, 0, 0, 0x00, 0x98, 0, 0, 0, 0, 68 };
	ASSERT_EQ(Transfer(TransferKind::Control, 0, ip).status, UsbStatus::Ok);
	const std::vector<uint8_t> block(68, 0x11);
	ASSERT_EQ(Transfer(TransferKind::BulkOut, 0, block).status, UsbStatus::Ok);
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 3).status, UsbStatus::Nak);
	EXPECT_EQ(engine.ImageProcessing(), std::vector<uint8_t>(68, 0)) << "not run before the release";
	EXPECT_EQ(engine.Gate().during, 1u) << "no more since";
	// OpenGate lets the held send through: its status arrives and the stored block equals the 68
	// bytes that were sent.
	engine.OpenGate(fw);
	EXPECT_EQ(Transfer(TransferKind::BulkIn, 0, {}, 3).bytes, 3u);
	EXPECT_EQ(engine.ImageProcessing(), block);
	Run({ 0xA8, 0, 0, 0x00, 0x69, 0, 0, 0, 0, 172 }, 172);
	EXPECT_EQ(status, 0) << "the open gate holds nothing more";
	// Five: the four matching reads and the send. The read made after the gate opened did not
	// enter the gate.
	EXPECT_EQ(engine.Gate().entered, 5u);
}

} // namespace

namespace {

TEST(EngineProfile, RunsControlLinesAndReportsTheBadOne)
{
	const std::string dir = m71k::test::MakeTempDir("profile");
	// A profile is a file of control lines. A line starting with # is skipped.
	m71k::test::WriteFile(dir + "/good.txt", "# a test scanner\nsheets 3 simplex\nduplex-mode 3 group=8\n");
	m71k::test::WriteFile(dir + "/bad.txt", "sheets 1\nsheets many\n");
	std::string error;
	EngineOptions o;
	o.serial = "PRF0001";
	o.profileFile = dir + "/good.txt";
	auto engine = CreateCommandEngine(o, &error);
	ASSERT_TRUE(engine) << error;
	// CreateCommandEngine returns the base handler type; here the object is a ScannerEngine, so
	// the cast can reach SheetsInFeeder.
	EXPECT_EQ(static_cast<ScannerEngine &>(*engine).SheetsInFeeder(), 3u);

	o.profileFile = dir + "/bad.txt";
	EXPECT_FALSE(CreateCommandEngine(o, &error));
	EXPECT_NE(error.find("bad.txt:2"), std::string::npos) << error;
	o.profileFile = dir + "/missing.txt";
	// A profile file that does not exist also fails creation.
	EXPECT_FALSE(CreateCommandEngine(o, &error));
}

} // namespace
