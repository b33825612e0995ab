// The firmware's transfer model: bulk-in units, bulk-out gathering, halts,
// plug state and the fault rules, driven through Submit as the transport
// drives it.
#include "emulator/firmware/firmware.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace m71k::emu {
namespace {

// Builds n consecutive byte values starting at first, wrapping through uint8_t; for example,
// Bytes(3, 100) is {100, 101, 102}, so each queued unit's contents show where every delivered byte
// came from.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0)
{
	std::vector<uint8_t> v(n);
	std::iota(v.begin(), v.end(), first);
	return v;
}

class FirmwareTest : public ::testing::Test
{
protected:
	// Submits a read of len bytes (bulk-in unless another kind is given) into a buffer of that
	// size, then copies out only the r.bytes the firmware reports having filled, so a short
	// transfer yields a short vector.
	TransferResult In(uint32_t len, std::vector<uint8_t> *data = nullptr, TransferKind kind = TransferKind::BulkIn)
	{
		std::vector<uint8_t> buf(len);
		TransferRequest req;
		req.kind = kind;
		req.length = len;
		const TransferResult r = fw.Submit(req, buf);
		if (data)
			data->assign(buf.begin(), buf.begin() + r.bytes);
		return r;
	}
	// Sends the whole vector as one bulk-out transfer; how the firmware handles it depends on any
	// ExpectBulkOut in force.
	TransferResult Out(std::vector<uint8_t> data)
	{
		TransferRequest req;
		req.kind = TransferKind::BulkOut;
		req.data = data;
		return fw.Submit(req);
	}
	// Packs a 12-byte command block with the opcode in byte 0 and dataType big-endian in bytes 3
	// and 4 (0x0099 gives 0x00, 0x99). It is sent with the command request type and request, which
	// is how the firmware tells it apart from other control transfers.
	TransferResult Command(uint8_t opcode, uint16_t dataType = 0)
	{
		uint8_t cdb[12] = { opcode, 0, 0, uint8_t(dataType >> 8), uint8_t(dataType) };
		TransferRequest req;
		req.kind = TransferKind::Control;
		req.bmRequestType = kCommandRequestType;
		req.bRequest = kCommandRequest;
		req.data = cdb;
		return fw.Submit(req);
	}
	// Carries nothing but a kind and an endpoint, which is all Open and ClearHalt need.
	TransferResult Simple(TransferKind kind, uint8_t endpoint = 0)
	{
		TransferRequest req;
		req.kind = kind;
		req.endpoint = endpoint;
		return fw.Submit(req);
	}

	Firmware fw;
};

TEST_F(FirmwareTest, BulkInTransfersTakeFromTheHeadUnitOnly)
{
	// The head unit holds 0..9 and the unit behind it holds 100..102, so the values read back show
	// which unit each byte came from.
	fw.QueueBulkIn(Bytes(10));
	fw.QueueBulkIn(Bytes(3, 100));
	std::vector<uint8_t> got;

	// A transfer shorter than the unit leaves the rest for the next one.
	EXPECT_EQ(In(4, &got).bytes, 4u);
	EXPECT_EQ(got, Bytes(4));
	// The rest of the unit ends the next transfer short, without touching
	// the following unit.
	EXPECT_EQ(In(64, &got).bytes, 6u);
	EXPECT_EQ(got, Bytes(6, 4));
	EXPECT_EQ(In(64, &got).bytes, 3u);
	EXPECT_EQ(got, Bytes(3, 100));
	// Nothing queued: the device NAKs.
	EXPECT_EQ(In(64).status, UsbStatus::Nak);
}

TEST_F(FirmwareTest, ZeroLengthUnitCompletesATransferWithNoBytes)
{
	// An empty unit still satisfies a transfer: Ok with zero bytes, and the unit is consumed
	// rather than left at the head.
	fw.QueueBulkIn({});
	const TransferResult r = In(512);
	EXPECT_EQ(r.status, UsbStatus::Ok);
	EXPECT_EQ(r.bytes, 0u);
	EXPECT_EQ(fw.BulkInUnits(), 0u);
}

TEST_F(FirmwareTest, ProducedUnitIsFilledAtTheOffsetsTheHostReads)
{
	// Writes each byte as the low 8 bits of its absolute offset in the unit. For a 300-byte unit
	// read as 200 then 200, the second call starts at offset 200 and gets only the 100 bytes that
	// remain.
	struct Counter : BulkInProducer {
		void Produce(uint64_t offset, std::span<uint8_t> dst) override
		{
			for (size_t i = 0; i < dst.size(); ++i)
				dst[i] = uint8_t(offset + i);
		}
	} producer;
	fw.QueueBulkIn(300, &producer);
	std::vector<uint8_t> a, b;
	In(200, &a);
	In(200, &b);
	EXPECT_EQ(a, Bytes(200));
	EXPECT_EQ(b, Bytes(100, 200));
}

TEST_F(FirmwareTest, ExpectedBulkOutIsGatheredAcrossTransfers)
{
	struct Recorder : CommandHandler {
		bool OnCommand(Firmware &, std::span<const uint8_t>) override { return true; }
		void OnBulkOut(Firmware &, std::span<const uint8_t> d) override
		{
			blocks.emplace_back(d.begin(), d.end());
		}
		std::vector<std::vector<uint8_t>> blocks;
	} handler;
	fw.SetCommandHandler(&handler);
	// With 6 bytes expected, the handler is called once, after 4 + 2 bytes have arrived, and
	// receives them as a single block.
	fw.ExpectBulkOut(6);
	Out(Bytes(4));
	EXPECT_TRUE(handler.blocks.empty());
	Out(Bytes(2, 4));
	ASSERT_EQ(handler.blocks.size(), 1u);
	EXPECT_EQ(handler.blocks[0], Bytes(6));
	// Without an expectation every transfer is handed on as it is.
	Out(Bytes(3));
	ASSERT_EQ(handler.blocks.size(), 2u);
	EXPECT_EQ(handler.blocks[1], Bytes(3));
	// The handler is a local, so it is detached before it goes out of scope.
	fw.SetCommandHandler(nullptr);
}

TEST_F(FirmwareTest, CommandBlockReachesTheHandlerAndARefusalStalls)
{
	struct Engine : CommandHandler {
		bool OnCommand(Firmware &f, std::span<const uint8_t> cdb) override
		{
			// Returning false refuses the command, and the control transfer that carried it ends
			// in Stall.
			if (cdb[0] == 0xFF)
				return false;
			const uint8_t status[3] = { 0, 0, 0 };
			// Queues the reply before returning, so the In(3) that follows finds a 3-byte unit.
			f.QueueBulkIn(status);
			return true;
		}
	} engine;
	fw.SetCommandHandler(&engine);
	EXPECT_EQ(Command(0x12).status, UsbStatus::Ok);
	// CurrentCommand keeps the last accepted command block for the handler and for fault matching.
	EXPECT_EQ(fw.CurrentCommand()[0], 0x12);
	EXPECT_EQ(In(3).bytes, 3u);
	EXPECT_EQ(Command(0xFF).status, UsbStatus::Stall);

	// A control transfer that is not the command request is stalled.
	TransferRequest other;
	other.kind = TransferKind::Control;
	other.bmRequestType = 0xC0;
	other.bRequest = 0x01;
	EXPECT_EQ(fw.Submit(other).status, UsbStatus::Stall);
	fw.SetCommandHandler(nullptr);
}

TEST_F(FirmwareTest, StallHoldsUntilClearHalt)
{
	// The halt holds across repeated transfers; only a ClearHalt on the same endpoint lifts it.
	fw.Stall(kEpBulkIn);
	EXPECT_EQ(In(8).status, UsbStatus::Stall);
	EXPECT_EQ(In(8).status, UsbStatus::Stall);
	EXPECT_EQ(Simple(TransferKind::ClearHalt, kEpBulkIn).status, UsbStatus::Ok);
	fw.QueueBulkIn(Bytes(8));
	EXPECT_EQ(In(8).bytes, 8u);
}

// Records the pipe resets the firmware reports and the bulk-out payloads.
struct ResetRecorder : CommandHandler {
	bool OnCommand(Firmware &, std::span<const uint8_t>) override { return true; }
	void OnBulkOut(Firmware &, std::span<const uint8_t> data) override { outSizes.push_back(data.size()); }
	// Records the endpoint together with the number of units the reset dropped from it.
	void OnPipeReset(Firmware &, uint8_t endpoint, size_t units) override { resets.emplace_back(endpoint, units); }
	std::vector<std::pair<uint8_t, size_t>> resets;
	std::vector<size_t> outSizes;
};

TEST_F(FirmwareTest, PipeResetDropsWhatTheEndpointHoldsAndTellsTheHandler)
{
	ResetRecorder h;
	fw.SetCommandHandler(&h);

	// Bulk-in: a unit half read and the unit behind it are both gone.
	fw.QueueBulkIn(Bytes(8));
	fw.QueueBulkIn(Bytes(3));
	EXPECT_EQ(In(4).bytes, 4u);
	EXPECT_EQ(Simple(TransferKind::ClearHalt, kEpBulkIn).status, UsbStatus::Ok);
	EXPECT_EQ(In(8).status, UsbStatus::Nak);
	EXPECT_EQ(fw.BulkInUnits(), 0u);

	// Bulk-out: bytes gathered for a command are dropped with its
	// expectation, so the next transfer stands alone.
	fw.ExpectBulkOut(10);
	Out(Bytes(4));
	EXPECT_EQ(Simple(TransferKind::ClearHalt, kEpBulkOut).status, UsbStatus::Ok);
	EXPECT_EQ(fw.BulkOutExpected(), 0u);
	Out(Bytes(6));
	EXPECT_EQ(h.outSizes, std::vector<size_t>({ 6 }));

	// Interrupt reports go too, but no command is abandoned for them.
	const uint8_t report[2] = { 1, 2 };
	fw.QueueInterrupt(report);
	EXPECT_EQ(Simple(TransferKind::ClearHalt, kEpInterruptIn).status, UsbStatus::Ok);
	EXPECT_EQ(In(16, nullptr, TransferKind::InterruptIn).status, UsbStatus::Nak);

	// Bulk-in reports 2 units (the half-read one and the one behind it), and bulk-out reports 0.
	// The interrupt reset produces no entry.
	const std::vector<std::pair<uint8_t, size_t>> expect = { { kEpBulkIn, 2 }, { kEpBulkOut, 0 } };
	EXPECT_EQ(h.resets, expect);
	fw.SetCommandHandler(nullptr);
}

// name becomes the suffix of the instantiated test's name; rule is the text given to
// FaultRule::Parse.
struct FaultCase {
	const char *name;
	const char *rule;
	// Transfers 1..3 are bulk-ins of 16 bytes with a 16-byte unit queued
	// before each; expected status of each.
	UsbStatus expect[3];
};

class FaultRuleTest : public FirmwareTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(FaultRuleTest, FiresOnTheChosenTransfers)
{
	const auto rule = FaultRule::Parse(GetParam().rule);
	ASSERT_TRUE(rule);
	fw.AddFault(*rule);
	for (int i = 0; i < 3; ++i) {
		// Emptying the queue first gives every transfer exactly one fresh 16-byte unit, even when
		// an earlier faulted transfer left data behind.
		fw.ClearBulkIn();
		fw.QueueBulkIn(Bytes(16));
		TransferRequest req;
		req.kind = TransferKind::BulkIn;
		req.length = 16;
		std::vector<uint8_t> buf(16);
		EXPECT_EQ(fw.Submit(req, buf).status, GetParam().expect[i]) << "transfer " << i + 1;
		// Clearing a halt here keeps one transfer's stall from failing the next, so each status
		// reflects the rule alone.
		if (fw.IsHalted(kEpBulkIn))
			Simple(TransferKind::ClearHalt, kEpBulkIn);
	}
}

constexpr UsbStatus kOk = UsbStatus::Ok;
// A rule with no nth fires once, on the first matching transfer; nth picks which one; count sets
// how many consecutive matches fire, and count=0 has no limit. A rule for another point, or for an
// opcode when no command has been sent, never fires. A timeout surfaces as Ignored and
// notconnected as NoDevice.
INSTANTIATE_TEST_SUITE_P(
	Rules, FaultRuleTest,
	::testing::Values(
		FaultCase { "FirstOnly", "bulkin stall", { UsbStatus::Stall, kOk, kOk } },
		FaultCase { "Second", "bulkin notconnected nth=2", { kOk, UsbStatus::NoDevice, kOk } },
		FaultCase { "TwoFromSecond",
			    "bulkin timeout nth=2 count=2",
			    { kOk, UsbStatus::Ignored, UsbStatus::Ignored } },
		FaultCase { "Every", "any stall count=0", { UsbStatus::Stall, UsbStatus::Stall, UsbStatus::Stall } },
		FaultCase { "OtherPoint", "bulkout stall", { kOk, kOk, kOk } },
		FaultCase { "OtherOpcode", "bulkin stall opcode=0xA8", { kOk, kOk, kOk } }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, FaultMatchesOpcodeAndDataTypeOfTheCurrentCommand)
{
	// type is compared with bytes 3 and 4 of the current command block, so 0x0098 passes and
	// 0x0099 stalls. The opcode written as 0xa8 matches the command's 0xA8.
	fw.AddFault(*FaultRule::Parse("bulkin stall opcode=0xa8 type=0x0099"));
	fw.QueueBulkIn(Bytes(4));
	Command(0xA8, 0x0098);
	EXPECT_EQ(In(4).status, UsbStatus::Ok);
	fw.QueueBulkIn(Bytes(4));
	Command(0xA8, 0x0099);
	EXPECT_EQ(In(4).status, UsbStatus::Stall);
}

TEST_F(FirmwareTest, RetriedTransferDoesNotCountAgainstFaults)
{
	// Transfers flagged retry repeat the previous one and are not counted. The Ok below is
	// therefore still transfer 1, and only the next unflagged transfer is the second.
	fw.AddFault(*FaultRule::Parse("bulkin stall nth=2"));
	TransferRequest req;
	req.kind = TransferKind::BulkIn;
	req.length = 4;
	std::vector<uint8_t> buf(4);
	EXPECT_EQ(fw.Submit(req, buf).status, UsbStatus::Nak); // first transfer, no data yet
	req.retry = true;
	EXPECT_EQ(fw.Submit(req, buf).status, UsbStatus::Nak);
	fw.QueueBulkIn(Bytes(4));
	EXPECT_EQ(fw.Submit(req, buf).status, UsbStatus::Ok); // still the first transfer
	req.retry = false;
	fw.QueueBulkIn(Bytes(4));
	EXPECT_EQ(fw.Submit(req, buf).status, UsbStatus::Stall);
}

TEST_F(FirmwareTest, ShortFaultDeliversPartOfTheUnitAndDropsTheRest)
{
	// The first transfer gets 5 of the unit's 20 bytes, and the other 15 are discarded, so the
	// next read starts at the second unit.
	fw.AddFault(*FaultRule::Parse("bulkin short arg=5"));
	fw.QueueBulkIn(Bytes(20));
	fw.QueueBulkIn(Bytes(2, 50));
	std::vector<uint8_t> got;
	EXPECT_EQ(In(20, &got).bytes, 5u);
	EXPECT_EQ(got, Bytes(5));
	EXPECT_EQ(In(20, &got).bytes, 2u);
	EXPECT_EQ(got, Bytes(2, 50));
}

TEST_F(FirmwareTest, ShortFaultHoldsForATransferThatWaitsForData)
{
	// The first attempt NAKs with nothing queued; the fault stays with that transfer, and its
	// retry delivers 3 of the 10 queued bytes.
	fw.AddFault(*FaultRule::Parse("bulkin short arg=3"));
	EXPECT_EQ(In(16).status, UsbStatus::Nak);
	fw.QueueBulkIn(Bytes(10));
	TransferRequest again;
	again.kind = TransferKind::BulkIn;
	again.length = 16;
	again.retry = true;
	std::vector<uint8_t> buf(16);
	EXPECT_EQ(fw.Submit(again, buf).bytes, 3u);
	// Only that transfer was cut short.
	fw.QueueBulkIn(Bytes(10));
	EXPECT_EQ(In(16).bytes, 10u);
}

TEST_F(FirmwareTest, StaleDataComeBeforeTheRealUnit)
{
	// Seven filler bytes are delivered ahead of the queued unit, which then arrives whole on the
	// next read.
	fw.AddFault(*FaultRule::Parse("bulkin stale arg=7"));
	fw.QueueBulkIn(Bytes(3));
	std::vector<uint8_t> got;
	EXPECT_EQ(In(64, &got).bytes, 7u);
	EXPECT_EQ(got, std::vector<uint8_t>(7, 0xEE));
	EXPECT_EQ(In(64, &got).bytes, 3u);
}

TEST_F(FirmwareTest, EndlessDataLastUntilFaultsAreCleared)
{
	// Every bulk-in is filled to its full requested length with nothing queued, until ClearFaults
	// removes the rule.
	fw.AddFault(*FaultRule::Parse("bulkin endless"));
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(In(1024).bytes, 1024u);
	fw.ClearFaults();
	EXPECT_EQ(In(1024).status, UsbStatus::Nak);
}

TEST_F(FirmwareTest, HangIgnoresEverythingUntilReplug)
{
	// Once a hang fires, every transfer of any kind is Ignored, and only an Unplug followed by
	// Replug restores service.
	fw.AddFault(*FaultRule::Parse("control hang"));
	EXPECT_EQ(Command(0x00).status, UsbStatus::Ignored);
	fw.QueueBulkIn(Bytes(4));
	EXPECT_EQ(In(4).status, UsbStatus::Ignored);
	fw.Unplug();
	fw.Replug();
	EXPECT_EQ(Command(0x00).status, UsbStatus::Ok);
}

TEST_F(FirmwareTest, RefusedOpenAndUnplug)
{
	// A refuse rule fires once. Stats count the successful open and the refused one separately.
	fw.AddFault(*FaultRule::Parse("open refuse"));
	EXPECT_EQ(Simple(TransferKind::Open).status, UsbStatus::Refused);
	EXPECT_EQ(Simple(TransferKind::Open).status, UsbStatus::Ok);
	EXPECT_EQ(fw.Stats().opens, 1u);
	EXPECT_EQ(fw.Stats().refusedOpens, 1u);

	fw.QueueBulkIn(Bytes(4));
	// An unplug rule fails the transfer with NoDevice and leaves the device unplugged, so Open is
	// refused until Replug.
	fw.AddFault(*FaultRule::Parse("bulkin unplug"));
	EXPECT_EQ(In(4).status, UsbStatus::NoDevice);
	EXPECT_FALSE(fw.IsPlugged());
	EXPECT_EQ(Simple(TransferKind::Open).status, UsbStatus::Refused);
	fw.Replug();
	EXPECT_EQ(Simple(TransferKind::Open).status, UsbStatus::Ok);
	// Data queued before the unplug did not survive it.
	EXPECT_EQ(In(4).status, UsbStatus::Nak);
}

struct ParseCase {
	const char *text;
	bool ok;
};

class FaultParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(FaultParseTest, AcceptsOnlyWellFormedRules)
{
	std::string error;
	// On rejection, the reason is written to error, which the test requires to be non-empty.
	const auto rule = FaultRule::Parse(GetParam().text, &error);
	EXPECT_EQ(rule.has_value(), GetParam().ok) << GetParam().text;
	if (!GetParam().ok) {
		EXPECT_FALSE(error.empty());
	}
}

// Parsing needs a known point followed by a known action; whitespace is tolerated. Numbers may be
// decimal or 0x hex. nth=0, an opcode above one byte, trailing junk, a value too large, an unknown
// key and a key with no value are all rejected.
INSTANTIATE_TEST_SUITE_P(
	Texts, FaultParseTest,
	::testing::Values(ParseCase { "bulkin stall", true },
			  ParseCase { "  any   short arg=0x10 nth=3 count=0 ", true },
			  ParseCase { "control timeout opcode=168 type=0xffff", true }, ParseCase { "bulkin", false },
			  ParseCase { "sideways stall", false }, ParseCase { "bulkin explode", false },
			  ParseCase { "bulkin stall nth=0", false }, ParseCase { "bulkin stall opcode=256", false },
			  ParseCase { "bulkin stall arg=12x", false },
			  ParseCase { "bulkin stall arg=99999999999", false },
			  ParseCase { "bulkin stall colour=3", false }, ParseCase { "bulkin stall arg", false }));

} // namespace
} // namespace m71k::emu
