// The scan pipeline against the emulated scanner: every line of every page
// side arrives byte-exact (the emulator's line stamps check), with the
// boundaries the caller relies on, in every duplex transfer mode; the
// faults a user meets end the job cleanly; commands go out in the order
// the scanner needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/platform/utf.h"
#include <cstdio>
#include <jpeglib.h>
#include <memory>

#include "tests/lld/pipeline/emu_host.h"

namespace m71k::pipeline::test {
namespace {

using emu::ScannerEngine;
using emu::SheetSpec;

std::string Element(const std::u16string &doc, const std::string &name)
{
	const std::string s = ToUtf8Lossy(doc);
	const auto a = s.find("<" + name + ">");
	if (a == std::string::npos)
		return "";
	const auto b = s.find("</" + name + ">", a);
	return s.substr(a + name.size() + 2, b - a - name.size() - 2);
}

struct Block {
	uint32_t rc = 0;
	uint32_t boundary = 0;
	std::vector<uint8_t> data;
	std::u16string meta;
};

class PipelineTest : public ::testing::Test
{
protected:
	void Start(const JobSpec &job, std::vector<SheetSpec> sheets, uint8_t transferMode = 0)
	{
		std::string error;
		ASSERT_TRUE(host.Start(&error)) << error;
		host.Configure(job);
		host.Engine([&](ScannerEngine &e, emu::Firmware &) {
			e.SetDuplexTransferMode(transferMode, 16);
			e.LoadSheets(sheets);
			return 0;
		});
	}
	Block ReadOne(size_t capacity)
	{
		Block b;
		size_t size = capacity;
		if (exactBuffers) {
			// No slack after the caller's bytes, so that AddressSanitizer
			// sees any write past them.
			auto exact = std::make_unique<uint8_t[]>(capacity);
			b.rc = pipe.Read(exact.get(), size, b.meta, b.boundary);
			EXPECT_LE(size, capacity);
			b.data.assign(exact.get(), exact.get() + std::min(size, capacity));
			return b;
		}
		buffer.assign(capacity + 64, 0xA5);
		b.rc = pipe.Read(buffer.data(), size, b.meta, b.boundary);
		EXPECT_LE(size, capacity);
		EXPECT_EQ(buffer[capacity], 0xA5) << "wrote past the caller's buffer";
		b.data.assign(buffer.begin(), buffer.begin() + static_cast<long>(std::min(size, capacity)));
		return b;
	}
	bool exactBuffers = false;
	// Reads blocks until the job ends (boundary 6) or a failure.
	std::vector<Block> ReadJob(size_t capacity, size_t maxBlocks = 10000)
	{
		std::vector<Block> blocks;
		for (size_t i = 0; i < maxBlocks; i++) {
			blocks.push_back(ReadOne(capacity));
			if (blocks.back().rc != 0 || blocks.back().boundary == kBoundaryJob)
				break;
		}
		return blocks;
	}
	// Reads blocks until the end of a sheet, of the job, or a failure.
	std::vector<Block> ReadSheet(size_t capacity)
	{
		std::vector<Block> blocks;
		for (int i = 0; i < 10000; i++) {
			blocks.push_back(ReadOne(capacity));
			if (blocks.back().rc != 0 || blocks.back().boundary >= kBoundarySheet)
				break;
		}
		return blocks;
	}
	size_t Count(uint8_t opcode)
	{
		return host.Engine([&](ScannerEngine &e, emu::Firmware &) {
			size_t n = 0;
			for (const auto &c : e.CommandLog())
				n += c.cdb[0] == opcode;
			return n;
		});
	}

	EmuHost host;
	CScanPipeline pipe { host.Pipeline() };
	std::vector<uint8_t> buffer;
};

size_t CountCommands(EmuHost &host, uint8_t opcode)
{
	return host.Engine([&](ScannerEngine &e, emu::Firmware &) {
		size_t n = 0;
		for (const auto &c : e.CommandLog())
			n += c.cdb[0] == opcode;
		return n;
	});
}

// Splits a job's blocks into page sides and checks every line's stamp.
void VerifyJob(const std::vector<Block> &blocks, const JobSpec &job, uint32_t sheets)
{
	const uint32_t bpl = BytesPerLine(job);
	std::map<std::pair<uint32_t, int>, std::vector<uint8_t>> sides;
	uint32_t sheet = 1;
	std::vector<uint32_t> ends;
	for (const auto &b : blocks) {
		ASSERT_EQ(b.rc, 0u) << ToUtf8Lossy(b.meta);
		const std::string side = Element(b.meta, "Side");
		if (side == "Both") {
			// Groups of 16 lines, front then back.
			const size_t group = 16ull * bpl;
			auto &stream = sides[{ sheet, 2 }];
			stream.insert(stream.end(), b.data.begin(), b.data.end());
			(void)group;
		} else {
			auto &img = sides[{ sheet, side == "Back" ? 1 : 0 }];
			img.insert(img.end(), b.data.begin(), b.data.end());
		}
		if (b.boundary != kBoundaryImage)
			ends.push_back(b.boundary);
		if (b.boundary == kBoundarySheet || b.boundary == kBoundaryJob)
			sheet++;
	}
	// Boundaries: (2,) 3 per sheet, the last one 6.
	std::vector<uint32_t> want;
	for (uint32_t s = 1; s <= sheets; s++) {
		if (job.duplex)
			want.push_back(kBoundarySide);
		want.push_back(s == sheets ? kBoundaryJob : kBoundarySheet);
	}
	bool interleaved = sides.count({ 1, 2 }) != 0;
	if (interleaved) {
		// One stream per sheet: no side boundary.
		want.erase(std::remove(want.begin(), want.end(), kBoundarySide), want.end());
	}
	EXPECT_EQ(ends, want);
	for (uint32_t s = 1; s <= sheets; s++) {
		for (int d = 0; d < (job.duplex ? 2 : 1); d++) {
			std::vector<uint8_t> img;
			if (interleaved) {
				const auto &stream = sides[{ s, 2 }];
				ASSERT_EQ(stream.size(), 2ull * job.lines * bpl) << "sheet " << s;
				for (uint32_t l = 0; l < job.lines; l++) {
					// The last group holds what is left of each side.
					const uint32_t g = l / 16, glen = std::min(16u, job.lines - g * 16);
					const size_t pos = (size_t(g) * 32 + d * glen + l % 16) * bpl;
					img.insert(img.end(), stream.begin() + long(pos),
						   stream.begin() + long(pos + bpl));
				}
			} else {
				img = sides[{ s, d }];
			}
			ASSERT_EQ(img.size(), size_t(job.lines) * bpl) << "sheet " << s << " side " << d;
			for (uint32_t l = 0; l < job.lines; l++)
				ASSERT_TRUE(
					ScannerEngine::VerifyLine(img.data() + size_t(l) * bpl, bpl, s, uint8_t(d), l))
					<< "sheet " << s << " side " << d << " line " << l;
		}
	}
}

struct MatrixRow {
	Mode mode;
	bool duplex;
	uint8_t transferMode;
	uint32_t sheets;
	bool crop = false;
};

std::string RowName(const ::testing::TestParamInfo<MatrixRow> &i)
{
	const char *modes[] = { "LineArt", "Gray", "Color" };
	return std::string(i.param.crop ? "Crop" : "") + modes[int(i.param.mode)] +
	       (i.param.duplex ? "DuplexMode" + std::to_string(i.param.transferMode) : std::string("Simplex")) + "_" +
	       std::to_string(i.param.sheets) + "Sheets";
}

class PipelineMatrix : public PipelineTest, public ::testing::WithParamInterface<MatrixRow>
{
};

TEST_P(PipelineMatrix, DeliversEveryLineWithTheExpectedBoundaries)
{
	const MatrixRow row = GetParam();
	JobSpec job;
	job.mode = row.mode;
	job.duplex = row.duplex;
	job.crop = row.crop;
	job.pixels = 96;
	job.lines = 45; // the last block of a side is a short one
	Start(job, std::vector<SheetSpec>(row.sheets), row.transferMode);
	// A capacity of 10 line pairs: several blocks per side.
	const auto blocks = ReadJob(size_t(BytesPerLine(job)) * 20);
	VerifyJob(blocks, job, row.sheets);
	EXPECT_EQ(host.status, 2);
	EXPECT_EQ(host.jobState.lastBoundary, kBoundaryJob);
	EXPECT_FALSE(host.jobState.reserved);
	host.Engine([&](ScannerEngine &e, emu::Firmware &) {
		EXPECT_EQ(e.SheetsInFeeder(), 0u);
		EXPECT_FALSE(e.JobReserved());
		return 0;
	});
}

std::vector<MatrixRow> MatrixRows()
{
	std::vector<MatrixRow> rows;
	for (Mode m : { Mode::LineArt, Mode::Gray, Mode::Color })
		for (uint32_t sheets : { 1u, 3u }) {
			rows.push_back({ m, false, 0, sheets });
			for (uint8_t t : { 0, 3, 5, 6 })
				rows.push_back({ m, true, t, sheets });
		}
	// A cropping scanner: the width probe must not split a block between
	// sides that alternate by transfer.
	for (uint8_t t : { 0, 5 })
		rows.push_back({ Mode::Color, true, t, 2, true });
	rows.push_back({ Mode::Gray, false, 0, 2, true });
	return rows;
}

INSTANTIATE_TEST_SUITE_P(Jobs, PipelineMatrix, ::testing::ValuesIn(MatrixRows()), RowName);

TEST_F(PipelineTest, PreparesEachSheetOnceAndTheWindowOncePerJob)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(3));
	host.Engine([](ScannerEngine &e, emu::Firmware &) {
		e.ClearCommandLog();
		return 0;
	});
	const auto blocks = ReadJob(size_t(BytesPerLine(job)) * 40);
	ASSERT_EQ(blocks.back().boundary, kBoundaryJob);
	// One preparation per sheet (the window goes again with each, this
	// scanner does not keep it), ReserveUnit(2) for the job and
	// ReserveUnit(0) once per sheet: a second start would eject the sheet
	// just fed and lose its pages.
	EXPECT_EQ(Count(velant::kOpSetWindow), 3u);
	EXPECT_EQ(Count(velant::kOpReserveUnit), 1u + 3u);
	host.Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_EQ(e.SheetsScanned(), 3u);
		EXPECT_EQ(e.Counters().adfSimplex, 3u);
		return 0;
	});
}

// Three-sensor settings reach the scanner with each window; without them
// no sensor command goes out.
TEST_F(PipelineTest, IndividualUltrasonicSensorsGoWithTheWindow)
{
	for (const bool individual : { false, true }) {
		SCOPED_TRACE(individual ? "three sensors" : "none");
		EmuHost host;
		std::string error;
		ASSERT_TRUE(host.Start(&error)) << error;
		host.Configure(JobSpec {});
		host.params.sources[0].individualSensors = individual;
		host.params.sources[0].ultrasonicSensors = { 1, 0, 1 };
		host.Engine([](ScannerEngine &e, emu::Firmware &) {
			e.LoadSheets(std::vector<SheetSpec>(2));
			return 0;
		});
		CScanPipeline pipe = host.Pipeline();
		std::vector<uint8_t> buf(64 * 40);
		std::u16string meta;
		uint32_t boundary = 0;
		for (int i = 0; i < 20 && boundary != kBoundaryJob; i++) {
			size_t size = buf.size();
			ASSERT_EQ(pipe.Read(buf.data(), size, meta, boundary), 0u);
		}
		host.Engine([&](ScannerEngine &e, emu::Firmware &) {
			size_t sent = 0, windows = 0;
			for (const auto &c : e.CommandLog()) {
				sent += c.cdb[0] == velant::kOpSend &&
					(c.cdb[3] << 8 | c.cdb[4]) == velant::kTypeUltrasonic;
				windows += c.cdb[0] == velant::kOpSetWindow;
			}
			EXPECT_EQ(sent, individual ? windows : 0u);
			if (individual) {
				EXPECT_EQ(e.UltrasonicSetting(), (std::array<uint8_t, 3> { 1, 0, 1 }));
			}
			return 0;
		});
	}
}

TEST_F(PipelineTest, ANewJobAfterTheLastSheetFailsWithAnEmptyFeeder)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(1));
	ASSERT_EQ(ReadJob(size_t(BytesPerLine(job)) * 40).back().boundary, kBoundaryJob);
	const Block b = ReadOne(size_t(BytesPerLine(job)) * 40);
	EXPECT_EQ(b.rc, kRcNoPaperAtStart);
	EXPECT_EQ(b.boundary, kBoundaryJob);
	EXPECT_TRUE(b.data.empty());
	EXPECT_EQ(host.status, 2);
}

TEST_F(PipelineTest, ABufferSmallerThanALineFailsAndEndsTheJob)
{
	JobSpec job;
	job.duplex = true;
	Start(job, std::vector<SheetSpec>(1));
	const Block b = ReadOne(size_t(BytesPerLine(job)) * 2 - 1);
	EXPECT_EQ(b.rc, kRcBadArgument);
	EXPECT_EQ(b.boundary, kBoundaryJob);
	EXPECT_EQ(host.status, 2);
	EXPECT_FALSE(host.jobState.reserved);
}

TEST_F(PipelineTest, ASmallerBufferThanTheSidesLastBlockAsksForMoreWithoutLosingData)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(1));
	const size_t bpl = BytesPerLine(job);
	std::vector<Block> blocks { ReadOne(bpl * 10) };
	ASSERT_EQ(blocks[0].boundary, kBoundaryImage);
	const Block small = ReadOne(bpl * 5);
	EXPECT_EQ(small.rc, kRcOfferLarger);
	EXPECT_EQ(small.boundary, kBoundaryImage);
	EXPECT_TRUE(small.data.empty());
	for (auto &b : ReadJob(bpl * 10))
		blocks.push_back(std::move(b));
	VerifyJob(blocks, job, 1);
}

TEST_F(PipelineTest, LampWarmingFailsWithStatusThree)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(1));
	host.Engine([](ScannerEngine &e, emu::Firmware &fw) {
		e.SetLampWarmUp(60000);
		e.OnPowerOn(fw);
		return 0;
	});
	const Block b = ReadOne(BytesPerLine(job) * 10);
	EXPECT_EQ(b.rc, kRcLampWarming);
	EXPECT_EQ(host.status, 3);
	EXPECT_EQ(b.boundary, kBoundaryJob);
}

TEST_F(PipelineTest, ABlankPageEndsItsImageWithoutAnError)
{
	JobSpec job;
	job.duplex = true;
	job.discardBlankPages = true;
	SheetSpec sheet;
	sheet.blankBack = true;
	Start(job, { sheet }, 5);
	const auto blocks = ReadJob(BytesPerLine(job) * 20);
	ASSERT_EQ(blocks.back().rc, 0u);
	EXPECT_EQ(blocks.back().boundary, kBoundaryJob);
	EXPECT_NE(ToUtf8Lossy(blocks.back().meta).find("<PageWasBlank"), std::string::npos);
}

TEST_F(PipelineTest, AJamMidSheetFailsAndEndsTheJob)
{
	JobSpec job;
	SheetSpec sheet;
	sheet.jamAtLine = 25;
	Start(job, { sheet, SheetSpec {} });
	const auto blocks = ReadJob(BytesPerLine(job) * 10);
	EXPECT_EQ(blocks.back().rc, kErrItemJammed);
	EXPECT_EQ(blocks.back().boundary, kBoundaryJob);
	EXPECT_EQ(host.status, 2);
	EXPECT_FALSE(host.jobState.reserved);
	// The next job scans the remaining sheet.
	const auto next = ReadJob(BytesPerLine(job) * 10);
	EXPECT_EQ(next.back().rc, 0u);
	EXPECT_EQ(next.back().boundary, kBoundaryJob);
}

TEST_F(PipelineTest, AnAcceptedDoubleFeedKeepsTheRecordAndResumes)
{
	JobSpec job;
	job.continueOnDoubleFeed = true;
	SheetSpec sheet;
	sheet.doubleFeedAtLine = 20;
	Start(job, { sheet, SheetSpec {} });
	const auto first = ReadSheet(BytesPerLine(job) * 10);
	ASSERT_EQ(first.size(), 2u);
	EXPECT_EQ(first.back().data.size(), BytesPerLine(job) * 10u) << "the lines before the double feed arrive";
	for (uint32_t line = 0; line < 20; line++)
		EXPECT_TRUE(ScannerEngine::VerifyLine(first[line / 10].data.data() + (line % 10) * BytesPerLine(job),
						      BytesPerLine(job), 1, 0, line))
			<< "line " << line;
	EXPECT_EQ(first.back().rc, 0u);
	EXPECT_EQ(first.back().boundary, kBoundarySheet);
	EXPECT_EQ(Element(first.back().meta, "ErrorCode"), "70");
	EXPECT_FALSE(Element(first.back().meta, "Description").empty());
	EXPECT_EQ(host.jobState.doubleFeedRecord, kRcDoubleFeedRecord);
	// The next call resumes with the next sheet.
	const auto rest = ReadJob(BytesPerLine(job) * 10);
	EXPECT_EQ(rest.back().rc, 0u);
	EXPECT_EQ(rest.back().boundary, kBoundaryJob);
	EXPECT_EQ(Element(rest.back().meta, "ErrorCode"), "");
	EXPECT_EQ(host.jobState.doubleFeedRecord, 0u);
}

// A cropping scanner's first line is probed on its own: the lines the next
// transfer moved before the double feed stopped the sheet still follow it.
TEST_F(PipelineTest, AnAcceptedDoubleFeedKeepsTheLinesAfterTheCropProbe)
{
	JobSpec job;
	job.continueOnDoubleFeed = true;
	job.crop = true;
	SheetSpec sheet;
	sheet.doubleFeedAtLine = 20;
	Start(job, { sheet, SheetSpec {} });
	const auto first = ReadSheet(BytesPerLine(job) * 72);
	ASSERT_FALSE(first.empty());
	std::vector<uint8_t> page;
	for (const auto &b : first)
		page.insert(page.end(), b.data.begin(), b.data.end());
	ASSERT_EQ(page.size(), BytesPerLine(job) * 20u) << "the lines before the double feed arrive";
	for (uint32_t line = 0; line < 20; line++)
		EXPECT_TRUE(ScannerEngine::VerifyLine(page.data() + line * BytesPerLine(job), BytesPerLine(job), 1, 0,
						      line))
			<< "line " << line;
	EXPECT_EQ(first.back().boundary, kBoundarySheet);
	EXPECT_EQ(Element(first.back().meta, "ErrorCode"), "70");
}

TEST_F(PipelineTest, AResumeAfterADoubleFeedWithAnEmptyFeederAnswers69)
{
	JobSpec job;
	job.continueOnDoubleFeed = true;
	SheetSpec sheet;
	sheet.doubleFeedAtLine = 20;
	Start(job, { sheet });
	ASSERT_EQ(ReadSheet(BytesPerLine(job) * 10).back().boundary, kBoundarySheet);
	const Block b = ReadOne(BytesPerLine(job) * 10);
	EXPECT_EQ(b.rc, kRcNoPaperResume);
	EXPECT_EQ(b.boundary, kBoundaryJob);
	EXPECT_EQ(host.status, 2);
}

TEST_F(PipelineTest, ADoubleFeedWithoutContinueFailsTheJob)
{
	JobSpec job;
	SheetSpec sheet;
	sheet.doubleFeedAtLine = 20;
	Start(job, { sheet });
	const auto blocks = ReadJob(BytesPerLine(job) * 10);
	EXPECT_EQ(blocks.back().rc, kErrDoubleFeed);
	EXPECT_EQ(blocks.back().boundary, kBoundaryJob);
}

TEST_F(PipelineTest, CancelBetweenBlocksLeavesTheScannerUsable)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(3));
	ASSERT_EQ(ReadOne(BytesPerLine(job) * 10).boundary, kBoundaryImage);
	EXPECT_EQ(pipe.CancelOperation(), 0u);
	EXPECT_EQ(host.status, 2);
	EXPECT_EQ(host.jobState.lastBoundary, kBoundaryJob);
	EXPECT_EQ(pipe.CancelOperation(), 0u); // nothing to do any more
	// The remaining two sheets scan as a new job.
	const auto next = ReadJob(BytesPerLine(job) * 40);
	EXPECT_EQ(next.back().rc, 0u);
	EXPECT_EQ(next.size(), 2u);
}

TEST_F(PipelineTest, AStalledTransferFailsTheReadAndEndsTheJob)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(1));
	ASSERT_EQ(ReadOne(BytesPerLine(job) * 10).boundary, kBoundaryImage);
	host.Engine([](ScannerEngine &, emu::Firmware &fw) {
		emu::FaultRule r;
		r.point = emu::FaultPoint::BulkIn;
		r.action = emu::FaultAction::Timeout;
		r.count = 0;
		fw.AddFault(r);
		return 0;
	});
	host.config.timeouts = { 300, 300, 300, 300 }; // short injected time-outs
	const Block b = ReadOne(BytesPerLine(job) * 10);
	EXPECT_EQ(b.rc, kRcTimeout);
	EXPECT_EQ(b.boundary, kBoundaryJob);
	EXPECT_EQ(host.status, 2);
}

TEST_F(PipelineTest, AnUnpluggedScannerFailsTheReadAndTheNextJobWorksAfterReplug)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(2));
	ASSERT_EQ(ReadOne(BytesPerLine(job) * 10).boundary, kBoundaryImage);
	host.server->Unplug();
	const Block b = ReadOne(BytesPerLine(job) * 10);
	EXPECT_EQ(b.rc, kRcDeviceLost);
	EXPECT_FALSE(host.jobState.reserved);
	EXPECT_EQ(b.boundary, kBoundaryJob);
	host.server->Replug();
	ASSERT_TRUE(host.Engine([](ScannerEngine &e, emu::Firmware &) { return e.UnitAttentionPending(); }));
	host.device.Close();
	ASSERT_TRUE(host.device.Open());
	host.Engine([](ScannerEngine &e, emu::Firmware &) {
		e.LoadSheets(std::vector<SheetSpec>(1));
		return 0;
	});
	host.jobState.reserved = false;
	const auto next = ReadJob(BytesPerLine(job) * 40);
	EXPECT_EQ(next.back().rc, 0u);
	EXPECT_EQ(next.back().boundary, kBoundaryJob);
	// The replugged scanner announced its reset to the job's first command.
	EXPECT_FALSE(host.Engine([](ScannerEngine &e, emu::Firmware &) { return e.UnitAttentionPending(); }));
}

TEST_F(PipelineTest, AShortImageIsPaddedToTheWindowLengthWithTheBackground)
{
	JobSpec job;
	job.lengthDetection = true;
	SheetSpec sheet;
	sheet.lines = 25; // of 40
	Start(job, { sheet });
	const size_t bpl = BytesPerLine(job);
	const auto blocks = ReadJob(bpl * 10);
	ASSERT_EQ(blocks.back().rc, 0u);
	EXPECT_EQ(blocks.back().boundary, kBoundaryJob);
	std::vector<uint8_t> image;
	for (const auto &b : blocks)
		image.insert(image.end(), b.data.begin(), b.data.end());
	ASSERT_EQ(image.size(), 40 * bpl);
	for (uint32_t l = 0; l < 25; l++)
		ASSERT_TRUE(ScannerEngine::VerifyLine(image.data() + l * bpl, bpl, 1, 0, l)) << l;
	const uint8_t level = image[25 * bpl];
	for (size_t i = 25 * bpl; i < image.size(); i++)
		ASSERT_EQ(image[i], level) << i;
	EXPECT_EQ(Element(blocks.back().meta, "Length"), "40");
	for (size_t i = 0; i + 1 < blocks.size(); i++)
		EXPECT_EQ(blocks[i].boundary, kBoundaryImage);
}

// The phases a short image goes through: the block that ends it short puts
// the pipeline into padding, which lasts until the image has its length and
// ends the job. A page that ends with a transfer of no lines (a blank page
// the scanner drops) still gets the first padding block from the same Read:
// no Read delivers an empty block.
struct PaddingCase {
	const char *name;
	uint32_t lines; // of 40
	bool blank;
};

class PipelinePadding : public PipelineTest, public ::testing::WithParamInterface<PaddingCase>
{
};

TEST_P(PipelinePadding, AShortImageIsPaddedInPhasesAndNoReadComesBackEmpty)
{
	const PaddingCase &c = GetParam();
	JobSpec job;
	job.lengthDetection = true;
	job.discardBlankPages = c.blank;
	SheetSpec sheet;
	sheet.lines = c.lines;
	sheet.blankFront = c.blank;
	Start(job, { sheet });
	const size_t bpl = BytesPerLine(job);
	const uint32_t contentLines = c.blank ? 0 : c.lines;
	EXPECT_EQ(pipe.CurrentPhase(), CScanPipeline::Phase::Idle);
	size_t lines = 0;
	for (int i = 0; i < 100; i++) {
		const Block b = ReadOne(bpl * 10);
		ASSERT_EQ(b.rc, 0u);
		ASSERT_FALSE(b.data.empty()) << "block " << i;
		lines += b.data.size() / bpl;
		if (b.boundary == kBoundaryJob)
			break;
		EXPECT_EQ(pipe.CurrentPhase(),
			  lines >= contentLines ? CScanPipeline::Phase::Padding : CScanPipeline::Phase::InImage)
			<< "after " << lines << " lines";
	}
	EXPECT_EQ(lines, 40u);
	EXPECT_EQ(pipe.CurrentPhase(), CScanPipeline::Phase::Idle);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, PipelinePadding,
			 ::testing::Values(PaddingCase { "EndsInsideABlock", 25, false },
					   PaddingCase { "EndsOnABlockBoundary", 20, false },
					   PaddingCase { "BlankPageDropped", 40, true }),
			 [](const auto &info) { return std::string(info.param.name); });

// A scanner that reports the content-length ability: the end of a page is
// the last line that differs from the background, trailing background in
// the image's last block is dropped, and truncation lengths (overscan)
// switch the mode off.
TEST_F(PipelineTest, ContentLengthModeEndsThePageAtItsLastContentLine)
{
	struct Case {
		const char *name;
		bool ability;
		bool lengthDetection;
		uint32_t pageLines; // window page length in lines
		uint32_t sheetLines, contentLines;
		int32_t overscan; // truncation lengths from the settings
		uint32_t wantLines;
		const char *wantLength; // "" not checked
	};
	const Case cases[] = {
		{ "cut in the last block", true, false, 0, 30, 22, 0, 22, "22" },
		{ "no ability", false, false, 0, 30, 22, 0, 30, "30" },
		{ "overscan switches it off", true, false, 0, 30, 22, 200, 30, "30" },
		{ "content to the end", true, false, 0, 30, 0, 0, 30, "30" },
		{ "padded to the page length", true, true, 35, 30, 22, 0, 35, "" },
		{ "cut at the page length", true, true, 35, 0, 22, 0, 35, "35" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EmuHost host;
		std::string error;
		ASSERT_TRUE(host.Start(&error)) << error;
		host.Engine([&](ScannerEngine &e, emu::Firmware &) {
			e.SetContentLengthAbility(c.ability);
			return 0;
		});
		ASSERT_TRUE(host.velant.Inquiry()); // the ability is read from the identification data
		host.inquiry = host.velant.InquiryData();
		JobSpec job;
		job.lengthDetection = c.lengthDetection;
		host.Configure(job);
		host.params.sources[0].record.SetU32(settings::wr::kPageLengthLines, c.pageLines);
		host.params.sources[0].overscanTop = c.overscan ? 150 : 0;
		host.params.sources[0].overscanBottom = c.overscan;
		SheetSpec sheet;
		sheet.lines = c.sheetLines;
		sheet.contentLines = c.contentLines;
		host.Engine([&](ScannerEngine &e, emu::Firmware &) {
			e.LoadSheets(std::vector<SheetSpec> { sheet });
			return 0;
		});
		CScanPipeline pipe = host.Pipeline();
		const size_t bpl = BytesPerLine(job);
		std::vector<uint8_t> image, buf(16 * bpl);
		std::u16string meta, last;
		uint32_t boundary = 0;
		for (int i = 0; i < 100 && boundary != kBoundaryJob; i++) {
			size_t size = buf.size();
			ASSERT_EQ(pipe.Read(buf.data(), size, meta, boundary), 0u);
			image.insert(image.end(), buf.begin(), buf.begin() + static_cast<long>(size));
			last = meta;
		}
		ASSERT_EQ(boundary, kBoundaryJob);
		EXPECT_EQ(image.size(), c.wantLines * bpl);
		const uint32_t content = c.contentLines ? c.contentLines : c.sheetLines;
		for (uint32_t l = 0; l < content && (l + 1) * bpl <= image.size(); l++) {
			ASSERT_TRUE(ScannerEngine::VerifyLine(image.data() + l * bpl, bpl, 1, 0, l)) << l;
		}
		if (*c.wantLength) {
			EXPECT_EQ(Element(last, "Length"), c.wantLength);
		}
		host.Engine([&](ScannerEngine &e, emu::Firmware &) {
			EXPECT_EQ(e.TruncHead() + e.TruncTail(), c.overscan ? 150 + c.overscan : 0);
			return 0;
		});
	}
}

// A scanner without the background raster read (inquiry byte 95 bit 1
// clear) is asked for its background through a one-line window once per
// change of settings, without feeding a sheet; padding then has its level.
TEST_F(PipelineTest, WithoutTheRasterReadTheBackgroundComesFromAOneLineWindow)
{
	for (const bool rasterRead : { true, false }) {
		SCOPED_TRACE(rasterRead ? "raster read" : "window read");
		EmuHost host;
		std::string error;
		ASSERT_TRUE(host.Start(&error)) << error;
		if (!rasterRead)
			host.inquiry[95] &= static_cast<uint8_t>(~0x02);
		JobSpec job;
		job.lengthDetection = true;
		host.Configure(job);
		SheetSpec sheet;
		sheet.lines = 25; // of 40
		host.Engine([&](ScannerEngine &e, emu::Firmware &) {
			e.ClearCommandLog();
			return 0;
		});
		CScanPipeline pipe = host.Pipeline();
		const size_t bpl = BytesPerLine(job);
		std::vector<uint8_t> buf(bpl * 64);
		std::u16string meta;
		for (uint32_t s = 1; s <= 2; s++) { // two jobs of one sheet
			host.Engine([&](ScannerEngine &e, emu::Firmware &) {
				e.LoadSheets(std::vector<SheetSpec>(1, sheet));
				return 0;
			});
			std::vector<uint8_t> image;
			uint32_t boundary = 0;
			for (int i = 0; i < 20 && boundary != kBoundaryJob; i++) {
				size_t size = buf.size();
				ASSERT_EQ(pipe.Read(buf.data(), size, meta, boundary), 0u);
				image.insert(image.end(), buf.begin(), buf.begin() + static_cast<long>(size));
			}
			ASSERT_EQ(image.size(), 40 * bpl);
			for (uint32_t l = 0; l < 25; l++) {
				ASSERT_TRUE(ScannerEngine::VerifyLine(image.data() + l * bpl, bpl, s, 0, l)) << l;
			}
			for (size_t i = 25 * bpl; i < image.size(); i++) {
				ASSERT_EQ(image[i], 0xE0) << "padding at the scanner's background level, byte " << i;
			}
		}
		EXPECT_EQ(CountCommands(host, velant::kOpSetWindow), rasterRead ? 2u : 3u)
			<< "one background window for both jobs";
		host.Engine([](ScannerEngine &e, emu::Firmware &) {
			EXPECT_EQ(e.SheetsScanned(), 2u);
			return 0;
		});
	}
}

// Width and height of a JPEG file, 0 when libjpeg-turbo cannot decode it all.
std::pair<uint32_t, uint32_t> DecodeJpeg(const std::vector<uint8_t> &file)
{
	jpeg_decompress_struct d {};
	jpeg_error_mgr err {};
	d.err = jpeg_std_error(&err);
	err.error_exit = [](j_common_ptr) { throw 1; };
	std::pair<uint32_t, uint32_t> size { 0, 0 };
	try {
		jpeg_create_decompress(&d);
		jpeg_mem_src(&d, file.data(), file.size());
		jpeg_read_header(&d, TRUE);
		jpeg_start_decompress(&d);
		std::vector<uint8_t> row(size_t(d.output_width) * d.output_components);
		while (d.output_scanline < d.output_height) {
			JSAMPROW r = row.data();
			jpeg_read_scanlines(&d, &r, 1);
		}
		jpeg_finish_decompress(&d);
		if (err.num_warnings == 0)
			size = { d.output_width, d.output_height };
	} catch (int) {
	}
	jpeg_destroy_decompress(&d);
	return size;
}

struct JpegRow {
	Mode mode;
	bool duplex;
	uint8_t transferMode;
};

class PipelineJpeg : public PipelineTest, public ::testing::WithParamInterface<JpegRow>
{
};

TEST_P(PipelineJpeg, EveryImageDecodesToTheWindowSize)
{
	const JpegRow row = GetParam();
	JobSpec job;
	job.mode = row.mode;
	job.duplex = row.duplex;
	job.jpeg = true;
	job.pixels = 96;
	job.lines = 48;
	Start(job, std::vector<SheetSpec>(2), row.transferMode);
	const auto blocks = ReadJob(4096);
	ASSERT_EQ(blocks.back().rc, 0u) << ToUtf8Lossy(blocks.back().meta);
	std::map<std::pair<uint32_t, int>, std::vector<uint8_t>> images;
	uint32_t sheet = 1;
	for (const auto &b : blocks) {
		EXPECT_EQ(Element(b.meta, "Compression"), "JPG");
		EXPECT_EQ(Element(b.meta, "NumberOfLines"), "");
		EXPECT_EQ(Element(b.meta, "LineOffset"), Element(b.meta, "ByteOffset"));
		auto &img = images[{ sheet, Element(b.meta, "Side") == "Back" ? 1 : 0 }];
		img.insert(img.end(), b.data.begin(), b.data.end());
		if (b.boundary == kBoundarySheet)
			sheet++;
	}
	ASSERT_EQ(images.size(), row.duplex ? 4u : 2u);
	for (const auto &[key, img] : images) {
		const auto size = DecodeJpeg(img);
		EXPECT_EQ(size.first, job.pixels) << "sheet " << key.first << " side " << key.second;
		EXPECT_EQ(size.second, job.lines) << "sheet " << key.first << " side " << key.second;
	}
}

// Full-size colour pages in blocks of exactly the colour block limit:
// every block is a whole caller buffer, and any marker or header written
// past it would be an AddressSanitizer report.
TEST_F(PipelineTest, JpegPagesInBuffersOfExactlyTheBlockLimit)
{
	JobSpec job;
	job.mode = Mode::Color;
	job.duplex = true;
	job.jpeg = true;
	job.pixels = 1600;
	job.lines = 2000;
	Start(job, std::vector<SheetSpec>(1), 0);
	exactBuffers = true;
	const auto blocks = ReadJob(262144);
	ASSERT_EQ(blocks.back().rc, 0u) << ToUtf8Lossy(blocks.back().meta);
	// The pages must be big enough that blocks fill the buffer up to its
	// last whole 64-byte unit.
	EXPECT_TRUE(
		std::any_of(blocks.begin(), blocks.end(), [](const Block &b) { return b.data.size() + 64 >= 262144; }));
	std::vector<uint8_t> images[2];
	for (const auto &b : blocks) {
		auto &img = images[Element(b.meta, "Side") == "Back" ? 1 : 0];
		img.insert(img.end(), b.data.begin(), b.data.end());
	}
	for (const auto &img : images) {
		const auto size = DecodeJpeg(img);
		EXPECT_EQ(size.first, job.pixels);
		EXPECT_EQ(size.second, job.lines);
	}
}

INSTANTIATE_TEST_SUITE_P(Jobs, PipelineJpeg,
			 ::testing::Values(JpegRow { Mode::Gray, false, 0 }, JpegRow { Mode::Color, false, 0 },
					   JpegRow { Mode::Color, true, 0 }, JpegRow { Mode::Color, true, 5 },
					   JpegRow { Mode::Gray, true, 6 }),
			 [](const auto &i) {
				 return std::string(i.param.mode == Mode::Gray ? "Gray" : "Color") +
					(i.param.duplex ? "DuplexMode" + std::to_string(i.param.transferMode)
							: std::string("Simplex"));
			 });

// Not locked, or calibrating: a scan would move paper under the
// calibration and end it.
TEST_F(PipelineTest, ReadRefusesAnUnlockedOrCalibratingScanner)
{
	JobSpec job;
	Start(job, std::vector<SheetSpec>(1));
	host.Engine([](ScannerEngine &e, emu::Firmware &) {
		e.ClearCommandLog();
		return 0;
	});
	for (const int32_t status : { 1, 5 }) {
		host.status = status;
		const Block b = ReadOne(1000);
		EXPECT_EQ(b.rc, kRcWrongStatus);
		EXPECT_EQ(host.status, status);
	}
	host.Engine([](ScannerEngine &e, emu::Firmware &) {
		EXPECT_TRUE(e.CommandLog().empty());
		return 0;
	});
}

// A host of a test's own: the job configured, sheets in the feeder.
void StartHost(EmuHost &host, const JobSpec &job, uint32_t sheets, uint8_t transferMode = 0)
{
	std::string error;
	ASSERT_TRUE(host.Start(&error)) << error;
	host.Configure(job);
	host.Engine([&](ScannerEngine &e, emu::Firmware &) {
		e.SetDuplexTransferMode(transferMode, 16);
		e.LoadSheets(std::vector<SheetSpec>(sheets));
		return 0;
	});
}

// The blocks of a pipeline of a test's own, until the job ends or fails.
std::vector<Block> ReadAll(CScanPipeline &pipe, size_t capacity)
{
	std::vector<Block> blocks;
	std::vector<uint8_t> buf(capacity);
	for (int i = 0; i < 1000; i++) {
		Block b;
		size_t size = buf.size();
		b.rc = pipe.Read(buf.data(), size, b.meta, b.boundary);
		b.data.assign(buf.begin(), buf.begin() + long(size));
		blocks.push_back(std::move(b));
		if (blocks.back().rc != 0 || blocks.back().boundary == kBoundaryJob)
			break;
	}
	return blocks;
}

// Everything the job delivered before it failed, split into page sides and
// checked line by line; answers the failing block.
Block VerifyUntilFailure(const std::vector<Block> &blocks, const JobSpec &job, uint32_t wholeSheets)
{
	std::vector<Block> good(blocks.begin(), blocks.end() - 1);
	const size_t bpl = BytesPerLine(job);
	for (const auto &b : blocks)
		EXPECT_EQ(b.data.size() % bpl, 0u) << "a block holds whole lines only";
	std::vector<Block> sheets;
	uint32_t sheet = 0;
	for (const auto &b : good) {
		if (sheet < wholeSheets)
			sheets.push_back(b);
		if (b.boundary == kBoundarySheet || b.boundary == kBoundaryJob)
			sheet++;
	}
	if (!sheets.empty())
		sheets.back().boundary = kBoundaryJob; // the end of what is checked
	if (wholeSheets)
		VerifyJob(sheets, job, wholeSheets);
	return blocks.back();
}

// A transfer that loses bytes on the way (it ends early with good status):
// blocks still hold whole lines, and the damaged page cannot be made whole,
// so the job fails instead of ending short pages as success.
TEST_F(PipelineTest, ATransferThatLosesBytesNeverDeliversPartialLinesAndFailsTheJob)
{
	struct Case {
		bool duplex;
		uint8_t transferMode;
		uint32_t lostAt; // the image read that is cut short (on sheet 2)
	};
	for (const Case c : { Case { false, 0, 5 }, Case { true, 0, 8 }, Case { true, 5, 9 } }) {
		SCOPED_TRACE(std::string(c.duplex ? "duplex mode " + std::to_string(c.transferMode) : "simplex"));
		JobSpec job;
		job.duplex = c.duplex;
		job.pixels = 96;
		job.lines = 45;
		EmuHost host;
		StartHost(host, job, 3, c.transferMode);
		host.Engine([&](ScannerEngine &, emu::Firmware &fw) {
			emu::FaultRule r;
			r.point = emu::FaultPoint::BulkIn;
			r.action = emu::FaultAction::Short;
			r.arg = 100;
			r.opcode = velant::kOpRead;
			r.dataType = velant::kTypeImage;
			r.nth = 2 * c.lostAt - 1; // its data phase; every read also has a status phase
			fw.AddFault(r);
			return 0;
		});
		CScanPipeline pipe = host.Pipeline();
		const std::vector<Block> blocks = ReadAll(pipe, BytesPerLine(job) * 20);
		const Block last = VerifyUntilFailure(blocks, job, 1);
		EXPECT_EQ(last.rc, kErrCommunication);
		EXPECT_EQ(last.boundary, kBoundaryJob);
		EXPECT_EQ(host.status, 2);
	}
}

// When the next sheet cannot be started (cover opened, jam at the eject, a
// failing feeder check), the sheet just finished was delivered whole by
// the scanner: its pages arrive, and the next call reports the failure.
TEST_F(PipelineTest, AFailureStartingTheNextSheetComesAfterTheFinishedSheet)
{
	struct Case {
		const char *name;
		const char *rule;
		uint32_t code;
	};
	const Case cases[] = {
		{ "cover opened", "cmdfault check key=2 asc=0x80 ascq=0x02 opcode=0xE6 nth=3 count=1", 4 },
		{ "jam at the eject", "cmdfault check key=3 asc=0x80 ascq=0x01 opcode=0xE7 nth=1 count=1", 8 },
		{ "feeder check fails", "cmdfault check key=4 asc=0x44 ascq=0 opcode=0xE8 nth=2 count=1", 37 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		JobSpec job;
		job.duplex = true;
		EmuHost host;
		StartHost(host, job, 3);
		ASSERT_EQ(host.server->Control(c.rule).rfind("OK", 0), 0u);
		CScanPipeline pipe = host.Pipeline();
		const std::vector<Block> blocks = ReadAll(pipe, BytesPerLine(job) * 20);
		ASSERT_GE(blocks.size(), 2u);
		EXPECT_EQ(blocks[blocks.size() - 2].boundary, kBoundarySheet);
		const Block last = VerifyUntilFailure(blocks, job, 1);
		EXPECT_EQ(last.rc, c.code);
		EXPECT_EQ(last.boundary, kBoundaryJob);
		EXPECT_TRUE(last.data.empty());
	}
}

// A bulk-in time-out is a time-out wherever the job meets it: on the first
// page, and on the second sheet right after the front page ended (a check
// condition, which must not turn the time-out into another error).
TEST_F(PipelineTest, ATimeOutIsATimeOutAnywhereInTheStack)
{
	for (const uint32_t read : { 1u, 8u }) {
		SCOPED_TRACE("image read " + std::to_string(read));
		JobSpec job;
		job.duplex = true;
		EmuHost host;
		StartHost(host, job, 3);
		host.config.timeouts = { 300, 300, 300, 300 };
		host.Engine([&](ScannerEngine &, emu::Firmware &fw) {
			emu::FaultRule r;
			r.point = emu::FaultPoint::BulkIn;
			r.action = emu::FaultAction::Timeout;
			r.opcode = velant::kOpRead;
			r.dataType = velant::kTypeImage;
			r.nth = 2 * read - 1;
			fw.AddFault(r);
			return 0;
		});
		CScanPipeline pipe = host.Pipeline();
		const Block last = ReadAll(pipe, BytesPerLine(job) * 20).back();
		EXPECT_EQ(last.rc, kRcTimeout);
		EXPECT_EQ(last.boundary, kBoundaryJob);
	}
}

// A unit attention mid-scan (the scanner reports a reset) means the page it
// was sending is lost: the job ends with the reset's error, never with 0,
// and every block before it is a good one.
TEST_F(PipelineTest, AUnitAttentionMidScanFailsTheJobWithTheResetError)
{
	JobSpec job;
	job.duplex = true;
	Start(job, std::vector<SheetSpec>(3));
	ASSERT_EQ(host.server->Control("cmdfault check key=6 asc=0x28 ascq=0 opcode=0xA8 type=0 nth=3").rfind("OK", 0),
		  0u);
	const auto blocks = ReadJob(BytesPerLine(job) * 20);
	ASSERT_FALSE(blocks.empty());
	EXPECT_EQ(blocks.back().rc, 32u);
	EXPECT_EQ(blocks.back().boundary, kBoundaryJob);
	for (size_t i = 0; i + 1 < blocks.size(); i++)
		EXPECT_EQ(blocks[i].rc, 0u) << "block " << i;
}

} // namespace
} // namespace m71k::pipeline::test
