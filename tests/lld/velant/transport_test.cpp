// The command transport against a scripted device: check conditions and
// sense, the sense replay, failed phases, ready tests, and the replies the
// command set decodes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "lld/velant/velant_interface.h"
#include "tests/lld/velant/fake_scanner.h"

using namespace m71k;
using m71k::test::FakeScanner;
using m71k::test::Reply;
using m71k::test::SenseReply;

namespace {

// Binds a CVelantInterface to a FakeScanner that is set to the new command set, so each status
// arrives as a three-byte chunk with the status in the last byte.
class Transport : public ::testing::Test
{
protected:
	void SetUp() override
	{
		v.SetNewCommandSet(true);
		v.BindDeviceIo(&fake);
	}

	// Counts the sense blocks (0xE3) whose byte 11 equals readyTest. The tests pass 0 for the
	// sense fetched after a check condition and 1 for the sense reads that make up a ready test.
	size_t CountSenseRequests(uint8_t readyTest) const
	{
		return size_t(std::count_if(fake.commands.begin(), fake.commands.end(),
					    [&](const auto &c) { return c.cdb[0] == 0xE3 && c.cdb[11] == readyTest; }));
	}

	// Image reads fail with check condition after `sent` bytes; the
	// sense says key/asc/ascq with the information field.
	void ImageCheckCondition(uint32_t sent, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info)
	{
		// Captures by value, because the responder runs long after this helper returns. Commands
		// other than 0xA8 and 0xE3 get no data and status 0.
		fake.responder = [=](const std::vector<uint8_t> &cdb) {
			Reply r;
			if (cdb[0] == 0xA8) {
				r.data = std::vector<uint8_t>(sent, 0x5A);
				r.status = 2;
			} else if (cdb[0] == 0xE3) {
				r.data = SenseReply(key, asc, ascq, info);
			}
			return r;
		};
	}

	// Declared before v, so v is destroyed first and never outlives the device it is bound to.
	FakeScanner fake;
	CVelantInterface v;
};

// The sense carries information 0, yet CommandInfo must read 100: the cache must hold the bytes
// that actually moved. Two commands means exactly one sense fetch, and key 3 with 0x80/0x01 maps
// to 8.
TEST_F(Transport, CheckConditionFetchesSenseOnceAndRecordsTheBytesMoved)
{
	ImageCheckCondition(100, 3, 0x80, 0x01, 0);
	uint8_t buf[4096];
	bool eop = false;
	ImageReadResult r;
	EXPECT_FALSE(v.ReadImageData(buf, sizeof(buf), eop, r));
	ASSERT_EQ(fake.commands.size(), 2u);
	EXPECT_EQ(CountSenseRequests(0), 1u);
	EXPECT_EQ(v.SenseCache().CommandInfo(), 100u);
	EXPECT_EQ(r.transferred, 100u);
	EXPECT_EQ(v.LastError(), 8);
	EXPECT_EQ(v.LastStatus(), 2);
}

struct InjectedSense {
	uint8_t key, asc, ascq;
	int32_t code;
	const char16_t *text;
};

class InjectedSenseTable : public Transport, public ::testing::WithParamInterface<InjectedSense>
{
};

// Capturing c by reference works because GetParam's row lives for the whole test. The reserve
// block (0xE6) ends in check condition, and the mapped sense decides LastError.
TEST_P(InjectedSenseTable, MapsToScannerErrorAndText)
{
	const InjectedSense &c = GetParam();
	fake.responder = [&](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xE6)
			r.status = 2;
		if (cdb[0] == 0xE3)
			r.data = SenseReply(c.key, c.asc, c.ascq);
		return r;
	};
	EXPECT_FALSE(v.ReserveUnit(0));
	EXPECT_EQ(v.LastError(), c.code);
	EXPECT_EQ(std::u16string(GetScannerErrorText(v.LastError())), c.text);
}

// The pair 0x80/0x02 gives 4 under key 2 here, as it does under key 3. Key 2 with the unlisted
// pair 0x04/0x01 falls back to the key's 3.
INSTANTIATE_TEST_SUITE_P(
	Velant, InjectedSenseTable,
	::testing::Values(InjectedSense { 3, 0x80, 0x01, 8, u"An item is jammed in the scanner." },
			  InjectedSense { 2, 0x80, 0x02, 4, u"The ADF cover is open." },
			  InjectedSense { 3, 0x80, 0x05, 10, u"Multiple pages were fed through the ADF at one time." },
			  InjectedSense { 2, 0x15, 0x04, 50, u"The scanner is locked." },
			  InjectedSense { 2, 0x04, 0x01, 3, u"Device Not Ready" },
			  InjectedSense { 5, 0x24, 0x00, 57, u"Invalid CDB Field" },
			  InjectedSense { 11, 0x00, 0x00, 31,
					  u"The scan has been canceled by the user or by an application command." },
			  InjectedSense { 0, 0x00, 0x00, 29, u"No Sense Information" }));

// The sense fetch is not tried again: one sense request, and the code is 1, not the 0 an empty
// sense would give.
TEST_F(Transport, FailedSenseAfterCheckConditionLeavesUnknownErrorNotSuccess)
{
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xE6)
			r.status = 2;
		if (cdb[0] == 0xE3)
			r.status = 2; // the sense request itself ends in check condition
		return r;
	};
	EXPECT_FALSE(v.ReserveUnit(0));
	EXPECT_EQ(v.LastError(), 1);
	EXPECT_EQ(CountSenseRequests(0), 1u);
}

// The first request sense (0x03) after a check condition is answered from the cache, in the
// scanner's own layout. The key is at byte 2, ASC/ASCQ at bytes 12/13, and the information field
// is big-endian in bytes 3 to 6, so 0x01 lands at byte 3 and 0x04 at byte 6. The call still
// returns false. The second request reaches the device and gets its 0xEE bytes.
TEST_F(Transport, SenseReplayHandsOutTheCacheInScannerOrderOnce)
{
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xE6)
			r.status = 2;
		if (cdb[0] == 0xE3)
			r.data = SenseReply(3, 0x80, 0x04, 0x01020304);
		if (cdb[0] == 0x03)
			r.data = std::vector<uint8_t>(32, 0xEE);
		return r;
	};
	EXPECT_FALSE(v.ReserveUnit(0));
	const size_t sent = fake.commands.size();

	const uint8_t requestSense[6] = { 0x03, 0, 0, 0, 32, 0 };
	uint8_t out[32] = {};
	EXPECT_FALSE(v.DoSCSICommand(requestSense, 6, out, sizeof(out), kDirIn));
	EXPECT_EQ(fake.commands.size(), sent) << "the replay must not reach the device";
	EXPECT_EQ(out[2], 3);
	EXPECT_EQ(out[12], 0x80);
	EXPECT_EQ(out[13], 0x04);
	EXPECT_EQ(out[3], 0x01);
	EXPECT_EQ(out[6], 0x04);
	EXPECT_EQ(v.LastStatus(), 0);

	std::memset(out, 0, sizeof(out));
	EXPECT_TRUE(v.DoSCSICommand(requestSense, 6, out, sizeof(out), kDirIn));
	EXPECT_EQ(fake.commands.size(), sent + 1);
	EXPECT_EQ(out[0], 0xEE);
}

TEST_F(Transport, EmptyDataPhaseStillReadsTheStatus)
{
	// The device ends the data phase with a zero-length packet and then
	// reports check condition: the status must be read, or the next
	// command would take this status for its own.
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r;
		if (cdb[0] == 0xA8) {
			r.data = std::vector<uint8_t>();
			r.status = 2;
		} else if (cdb[0] == 0xE3) {
			r.data = SenseReply(3, 0x80, 0x03);
		}
		return r;
	};
	uint8_t buf[64];
	std::memset(buf, 0xCC, sizeof(buf));
	bool eop = false;
	ImageReadResult r;
	EXPECT_FALSE(v.ReadImageData(buf, sizeof(buf), eop, r));
	EXPECT_EQ(v.LastError(), 7);
	EXPECT_EQ(r.validBytes, 0u);
	EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [](uint8_t b) { return b == 0; }));

	// Reserving afterwards only succeeds if the earlier status was read off the queue: a status
	// left behind would be taken as the reserve's own.
	fake.responder = FakeScanner::DefaultReply;
	EXPECT_TRUE(v.ReserveUnit(0));
}

// Every command gets 3 bytes of 0x11; the 16-byte buffer must keep those 3 and have bytes 3 to 15
// zeroed.
TEST_F(Transport, ShortReplyZeroesTheRestOfTheBuffer)
{
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r;
		r.data = std::vector<uint8_t>(3, 0x11);
		return r;
	};
	uint8_t buf[16];
	std::memset(buf, 0xCC, sizeof(buf));
	bool eop = false;
	ImageReadResult r;
	EXPECT_TRUE(v.ReadImageData(buf, sizeof(buf), eop, r));
	EXPECT_EQ(r.validBytes, 3u) << "valid bytes never exceed the bytes transferred";
	EXPECT_EQ(buf[2], 0x11);
	EXPECT_TRUE(std::all_of(buf + 3, buf + sizeof(buf), [](uint8_t b) { return b == 0; }));
}

// Both calls ask for data-in, one with no buffer and one with a zero size; both must succeed, and
// the second must be recorded without a data-in read.
TEST_F(Transport, NoDataBufferCorrectsTheDirection)
{
	const uint8_t cdb[12] = { 0xE6 };
	EXPECT_TRUE(v.DoSCSICommand(cdb, 12, nullptr, 0, kDirIn));
	uint8_t buf[4];
	EXPECT_TRUE(v.DoSCSICommand(cdb, 12, buf, 0, kDirIn));
	ASSERT_EQ(fake.commands.size(), 2u);
	EXPECT_FALSE(fake.commands[1].dataIn);
}

// Only GOOD and CONDITION MET end a command that did its work; a scanner
// that answers BUSY (or anything else) did not take the command, and its
// empty data phase is no answer.
struct StatusCase {
	uint8_t status;
	bool ok;
	int32_t error;
};

class StatusTable : public Transport, public ::testing::WithParamInterface<StatusCase>
{
};

// Each status follows an empty data phase, and exactly one command may reach the device, so no
// status here leads to a sense fetch.
TEST_P(StatusTable, DecidesTheCommandsOutcome)
{
	const StatusCase c = GetParam();
	fake.responder = [&](const std::vector<uint8_t> &cdb) {
		Reply r;
		r.data = std::vector<uint8_t>();
		r.status = c.status;
		return r;
	};
	uint8_t buf[64];
	bool eop = false;
	ImageReadResult r;
	EXPECT_EQ(v.ReadImageData(buf, sizeof(buf), eop, r), c.ok);
	EXPECT_EQ(v.LastError(), c.error);
	EXPECT_EQ(fake.commands.size(), 1u) << "no sense is asked for";
}

// 0x00 and 0x04 succeed with code 0. 0x08, 0x18 and 0x28 give 54, the "Scanner Busy" code. Any
// other value, such as 0x55, gives 30, "Communication Error".
INSTANTIATE_TEST_SUITE_P(Velant, StatusTable,
			 ::testing::Values(StatusCase { 0x00, true, 0 }, StatusCase { 0x04, true, 0 },
					   StatusCase { 0x08, false, 54 }, StatusCase { 0x18, false, 54 },
					   StatusCase { 0x28, false, 54 }, StatusCase { 0x55, false, 30 }));

// A command that fails on the bus keeps its own error, even right after a
// command that ended in check condition: the earlier status must not send
// it to the sense (which answers "No Sense Information").
struct BusFailure {
	const char *name;
	Reply reply;
	int32_t error;
};

class BusFailureAfterCheckCondition : public Transport, public ::testing::WithParamInterface<BusFailure>
{
};

// The first read leaves a check condition behind (code 8). The second read then fails on the bus
// and must report that failure, with no sense fetch.
TEST_P(BusFailureAfterCheckCondition, KeepsTheTransportError)
{
	ImageCheckCondition(0, 3, 0x80, 0x01, 0);
	uint8_t buf[64];
	bool eop = false;
	ImageReadResult r;
	ASSERT_FALSE(v.ReadImageData(buf, sizeof(buf), eop, r));
	ASSERT_EQ(v.LastError(), 8);
	const size_t before = fake.commands.size();

	// A local copy, so the responder's capture by reference refers to an object that lives until
	// the test ends.
	const Reply failing = GetParam().reply;
	fake.responder = [&](const std::vector<uint8_t> &) { return failing; };
	EXPECT_FALSE(v.ReadImageData(buf, sizeof(buf), eop, r));
	EXPECT_EQ(v.LastError(), GetParam().error);
	EXPECT_NE(v.LastStatus(), 2);
	EXPECT_EQ(fake.commands.size(), before + 1) << "no sense request after a bus failure";
}

// The data is always 64 zero bytes, so a data phase exists unless failData is set, in which case
// the fake queues a failed read in its place. failCommand queues nothing at all.
Reply Failing(bool command, bool data, bool status, DWORD error)
{
	Reply r;
	r.failCommand = command;
	r.failData = data;
	r.failStatus = status;
	r.data = std::vector<uint8_t>(64, 0);
	r.error = error;
	return r;
}

// The expected codes follow MapSystemErrorToScannerError: a lost device gives 0x8000 and a timeout
// gives 0x8001. The name lambda turns each row's name into the test name.
INSTANTIATE_TEST_SUITE_P(
	Velant, BusFailureAfterCheckCondition,
	::testing::Values(
		BusFailure { "CommandPhaseGone", Failing(true, false, false, ERROR_DEVICE_NOT_CONNECTED), 0x8000 },
		BusFailure { "DataPhaseTimeout", Failing(false, true, false, WAIT_TIMEOUT), 0x8001 },
		BusFailure { "StatusPhaseTimeout", Failing(false, false, true, WAIT_TIMEOUT), 0x8001 },
		BusFailure { "StatusPhaseGone", Failing(false, false, true, ERROR_DEVICE_NOT_CONNECTED), 0x8000 }),
	[](const auto &info) { return std::string(info.param.name); });

// Dropping the data leaves only a status read that times out. Recovery must then cancel and reset
// two pipes and drain bulk-in once. The second command fails in its control transfer, so the drain
// count must stay at 1.
TEST_F(Transport, FailedDataOrStatusPhaseResetsBothPipesAndDrainsStaleInput)
{
	fake.responder = [](const std::vector<uint8_t> &) {
		Reply r = Failing(false, false, true, WAIT_TIMEOUT);
		r.data.reset();
		return r;
	};
	EXPECT_FALSE(v.ReserveUnit(0));
	EXPECT_EQ(v.LastError(), 0x8001);
	EXPECT_EQ(fake.cancels, 2u);
	EXPECT_EQ(fake.resets, 2u);
	EXPECT_EQ(fake.drains, 1u);
	fake.responder = [](const std::vector<uint8_t> &) { return Failing(true, false, false, WAIT_TIMEOUT); };
	EXPECT_FALSE(v.ReserveUnit(0));
	EXPECT_EQ(fake.drains, 1u) << "a command the device never got leaves nothing to drain";
}

// A unit attention (the scanner was powered on, reset or re-plugged)
// refuses one command without running it: the command goes once more. A
// second one in a row is a real failure, never "OK".
struct UnitAttentionCase {
	uint8_t asc;
	int attentions;
	bool ok;
	int32_t error;
};

class UnitAttentionTable : public Transport, public ::testing::WithParamInterface<UnitAttentionCase>
{
};

// SendMatrix's block (0xAA) is refused with check condition `attentions` times, and each sense
// reports key 6 with the row's ASC. The block must go out exactly twice, with the same data both
// times.
TEST_P(UnitAttentionTable, RetriesTheCommandOnce)
{
	const UnitAttentionCase c = GetParam();
	int left = c.attentions;
	fake.responder = [&](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xAA && left > 0) {
			left--;
			r.status = 2;
		}
		if (cdb[0] == 0xE3)
			r.data = SenseReply(6, c.asc, 0);
		return r;
	};
	// The nonzero bytes make the data comparison between the two sends meaningful.
	const uint8_t matrix[18] = { 1, 2, 3 };
	EXPECT_EQ(v.SendMatrix(matrix), c.ok);
	EXPECT_EQ(v.LastError(), c.error);
	std::vector<const m71k::test::RecordedCommand *> sends;
	for (const auto &cmd : fake.commands)
		if (cmd.cdb[0] == 0xAA)
			sends.push_back(&cmd);
	ASSERT_EQ(sends.size(), 2u) << "the command went twice, never three times";
	EXPECT_EQ(sends[1]->out, sends[0]->out) << "with its data again";
}

// One attention is absorbed by the resend, giving success and code 0. Two in a row fail with 32,
// for ASC 0x28 as well as 0x29.
INSTANTIATE_TEST_SUITE_P(Velant, UnitAttentionTable,
			 ::testing::Values(UnitAttentionCase { 0x29, 1, true, 0 },
					   UnitAttentionCase { 0x28, 1, true, 0 },
					   UnitAttentionCase { 0x29, 2, false, 32 },
					   UnitAttentionCase { 0x28, 2, false, 32 }));

// A unit attention on an image read means the scanner lost the page it was
// sending: the read is not sent again (its next data would be spliced onto
// the lines already delivered) and the job fails with the reset's error.
TEST_F(Transport, UnitAttentionOnAnImageReadFailsWithoutSendingItAgain)
{
	// The single attention sense must give code 32, and only one 0xA8 block may reach the device.
	fake.responder = [&](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xA8)
			r.status = 2;
		if (cdb[0] == 0xE3)
			r.data = SenseReply(6, 0x28, 0);
		return r;
	};
	uint8_t buf[64];
	bool eop = false;
	ImageReadResult r;
	EXPECT_FALSE(v.ReadImageData(buf, sizeof(buf), eop, r));
	EXPECT_EQ(v.LastError(), 32);
	size_t reads = 0;
	for (const auto &cmd : fake.commands)
		reads += cmd.cdb[0] == 0xA8;
	EXPECT_EQ(reads, 1u);
}

// The ready test reads the sense itself: a unit attention comes as its
// answer, or as a refusal of the request.
struct ReadyAttentionCase {
	const char *name;
	int attentions;
	bool asRefusal;
	bool ready;
	int32_t error;
};

class ReadyTestAfterReset : public Transport, public ::testing::WithParamInterface<ReadyAttentionCase>
{
};

// Every reply is a no-sense sense. The first `attentions` replies are replaced either by a
// check-condition status (a refusal) or by a key-6 sense. Exactly two ready-test sense reads are
// expected in every row.
TEST_P(ReadyTestAfterReset, TestsOnceMore)
{
	const ReadyAttentionCase c = GetParam();
	int left = c.attentions;
	fake.responder = [&](const std::vector<uint8_t> &) {
		Reply r;
		r.data = SenseReply(0, 0, 0);
		if (left > 0) {
			left--;
			if (c.asRefusal)
				r.status = 2;
			else
				r.data = SenseReply(6, 0x29, 0);
		}
		return r;
	};
	EXPECT_EQ(v.TestUnitReady(), c.ready);
	EXPECT_EQ(v.LastError(), c.error);
	EXPECT_EQ(CountSenseRequests(1), 2u);
}

// One attention of either kind ends ready with code 29, "No Sense Information". Two pending senses
// give 32, and two refusals give 0x8000.
INSTANTIATE_TEST_SUITE_P(Velant, ReadyTestAfterReset,
			 ::testing::Values(ReadyAttentionCase { "PendingSense", 1, false, true, 29 },
					   ReadyAttentionCase { "Refusal", 1, true, true, 29 },
					   ReadyAttentionCase { "PendingSenseTwice", 2, false, false, 32 },
					   ReadyAttentionCase { "RefusalTwice", 2, true, false, 0x8000 }),
			 [](const auto &info) { return std::string(info.param.name); });

// Every sense says key 2 with 0x04/0x01, so all ten tries fail and the result is 3, the "Device
// Not Ready" code. Each try runs at 3000 ms, and the caller's 1234 ms comes back afterwards.
TEST_F(Transport, WaitUnitReadySendsTenReadyTestsAndRestoresTheTimeout)
{
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r;
		r.data = SenseReply(2, 0x04, 0x01);
		return r;
	};
	v.SetCommandTimeout(1234);
	EXPECT_EQ(v.WaitUnitReady(), 3);
	EXPECT_EQ(fake.commands.size(), 10u);
	EXPECT_EQ(CountSenseRequests(1), 10u);
	for (const auto &c : fake.commands)
		EXPECT_EQ(c.timeout, 3000u);
	EXPECT_EQ(v.CommandTimeout(), 1234u);
}

TEST_F(Transport, WaitUnitReadyStopsAtTheFirstReadyAnswer)
{
	int n = 0;
	// Two not-ready answers, then ready on the third, so the wait stops after three commands.
	fake.responder = [&](const std::vector<uint8_t> &) {
		Reply r;
		r.data = ++n < 3 ? SenseReply(2, 0, 0) : SenseReply(0, 0, 0);
		return r;
	};
	EXPECT_EQ(v.WaitUnitReady(), 0);
	EXPECT_EQ(fake.commands.size(), 3u);
}

struct PageEndCase {
	uint8_t ascq;
	uint32_t info;
	bool residueFlag;
	bool answer;
	uint32_t valid;
	bool endOfPage;
	bool continuation;
};

class PageEnd : public Transport, public ::testing::WithParamInterface<PageEndCase>
{
};

// 4096 bytes arrive, then a check condition whose sense carries the row's ASCQ and information
// field. eop goes in as the row's residue flag and comes back as end of page.
TEST_P(PageEnd, ValidBytesAndFlags)
{
	const PageEndCase &c = GetParam();
	ImageCheckCondition(4096, 3, 0x80, c.ascq, c.info);
	std::vector<uint8_t> buf(4096);
	bool eop = c.residueFlag;
	ImageReadResult r;
	EXPECT_EQ(v.ReadImageData(buf.data(), 4096, eop, r), c.answer);
	EXPECT_EQ(r.validBytes, c.valid);
	EXPECT_EQ(eop, c.endOfPage);
	EXPECT_EQ(r.continuation, c.continuation);
}

// With ASCQ 0x04 and no flag, the 100 in the information field is the valid count. With the flag
// set it is a residue, so 4096 - 100 = 3996. An information value of 5000 is capped at 4096. 0x21
// fails with nothing valid. 0x22 with the flag and residue 4096 leaves 0 valid and marks a
// continuation.
INSTANTIATE_TEST_SUITE_P(Velant, PageEnd,
			 ::testing::Values(PageEndCase { 0x04, 100, false, true, 100, true, false },
					   PageEndCase { 0x04, 100, true, true, 3996, true, false },
					   PageEndCase { 0x04, 5000, false, true, 4096, true, false },
					   PageEndCase { 0x21, 0, false, false, 0, true, false },
					   PageEndCase { 0x22, 4096, true, true, 0, true, true }));

TEST_F(Transport, PageEndNeverClaimsMoreBytesThanArrived)
{
	// The sense claims 4000 bytes of image, but only 10 crossed the bus.
	ImageCheckCondition(10, 3, 0x80, 0x04, 4000);
	// The valid count is capped at the 10 bytes transferred, not at the buffer's 4096.
	std::vector<uint8_t> buf(4096);
	bool eop = false;
	ImageReadResult r;
	EXPECT_TRUE(v.ReadImageData(buf.data(), 4096, eop, r));
	EXPECT_EQ(r.validBytes, 10u);
}

// An empty feeder (key 2, 0x80/0x03) gives code 7 and leaves status at 0. The sense is read once,
// as a ready-test read.
TEST_F(Transport, MediaCheckWithEmptyFeederReportsTheSense)
{
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xE3)
			r.data = SenseReply(2, 0x80, 0x03);
		return r;
	};
	uint8_t status = 0xFF;
	EXPECT_FALSE(v.MediaCheck(0, status));
	EXPECT_EQ(status, 0);
	EXPECT_EQ(v.LastError(), 7);
	EXPECT_EQ(CountSenseRequests(1), 1u);
}

TEST_F(Transport, UltrasonicSensorSettingThatFailsIsReportedAsFailure)
{
	fake.responder = [](const std::vector<uint8_t> &) {
		Reply r;
		r.failCommand = true;
		r.error = ERROR_DEVICE_NOT_CONNECTED;
		return r;
	};
	const uint8_t setting[3] = { 1, 1, 1 };
	EXPECT_FALSE(v.SendControlIndividualUltrasonicSensorNew(setting));
}

// An identification block whose background levels are dark (10), so that
// the darkness test may blank a background raster.
Reply DarkIdentification(const std::vector<uint8_t> &cdb)
{
	// The 5-byte identification read gets 200 in byte 4, and the full read uses that as its
	// length, so it is long enough for bytes 103 to 111. Those bytes are set to 10; byte 5 is set
	// to 6.
	Reply r = FakeScanner::DefaultReply(cdb);
	if (cdb[0] == 0xE2) {
		auto &d = *r.data;
		if (cdb[10] == 5) {
			d[4] = 200;
		} else {
			d[5] = 6;
			for (int i = 103; i < 112; i++)
				d[i] = 10;
		}
	}
	return r;
}

struct DarknessCase {
	uint32_t length;
	int darkAt; // -1: all bright
	bool zeroed;
	bool feeder = false; // a feeder window, as every window of this scanner is
};

class Darkness : public Transport, public ::testing::WithParamInterface<DarknessCase>
{
};

// Identifies the scanner with dark background levels, then sets a window with background removal
// at 255. After that, every background raster reply is 200 everywhere, except one byte of 10 at
// darkAt.
TEST_P(Darkness, BlanksOnlyAWhollyBrightRasterOverDarkBackground)
{
	const DarknessCase &c = GetParam();
	fake.responder = DarkIdentification;
	ASSERT_TRUE(v.Inquiry());
	std::vector<uint8_t> window(kWindowRecordSize, 0);
	window[wr::kBackgroundRemoval] = 255;
	if (c.feeder) {
		window[wr::kFilter] = 0x80;
		window[wr::kSourceFlags] = 0x10; // both sides
	}
	ASSERT_TRUE(v.SetWindow(window.data()));

	fake.responder = [&](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		std::fill(r.data->begin(), r.data->end(), 200);
		if (c.darkAt >= 0)
			(*r.data)[size_t(c.darkAt)] = 10;
		return r;
	};
	std::vector<uint8_t> raster(c.length);
	ASSERT_TRUE(v.ReadBackgroundRaster(raster.data(), c.length));
	const bool zeroed = std::all_of(raster.begin(), raster.end(), [](uint8_t b) { return b == 0; });
	EXPECT_EQ(zeroed, c.zeroed);
}

// An all-bright raster of 200 bytes is zeroed, and a single dark byte at index 10 prevents that.
// Lengths 19 and 1 are left as read even when all bright. Feeder windows give the same results.
INSTANTIATE_TEST_SUITE_P(Velant, Darkness,
			 ::testing::Values(DarknessCase { 200, -1, true }, DarknessCase { 200, 10, false },
					   DarknessCase { 19, -1, false }, DarknessCase { 1, -1, false },
					   DarknessCase { 200, -1, true, true },
					   DarknessCase { 200, 10, false, true }));

// Byte 3 = 0x01 and byte 4 = 0x23 must give a second read of 0x23 bytes, not 0x0123.
TEST_F(Transport, InquiryTakesOnlyTheLowByteOfTheTotalLength)
{
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[10] == 5) {
			(*r.data)[3] = 0x01;
			(*r.data)[4] = 0x23;
		}
		return r;
	};
	EXPECT_TRUE(v.Inquiry());
	ASSERT_EQ(fake.commands.size(), 2u);
	EXPECT_EQ(fake.commands[1].cdb[10], 0x23);
}

// Passing a cached identification block skips the device entirely; the interface's data must show
// the cached 'K'.
TEST_F(Transport, SetDeviceWithCachedInquirySendsNothing)
{
	InquiryBlock cached {};
	cached[0] = 6;
	cached[8] = 'K';
	EXPECT_TRUE(v.SetDeviceIo(&fake, cached.data(), 1000));
	EXPECT_TRUE(fake.commands.empty());
	EXPECT_EQ(v.InquiryData()[8], 'K');
}

// The expected five commands are one sense block at the 700 ms timeout, then two rounds of
// identification: the first round's full reply has byte 5 = 3 and the second round's has 6.
// Afterwards the timeout is the interface default, not 700.
TEST_F(Transport, SetDeviceIdentifiesTheScannerAndRetriesOnce)
{
	int inquiries = 0;
	fake.responder = [&](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (cdb[0] == 0xE2 && cdb[10] == 5) {
			(*r.data)[4] = 100;
			inquiries++;
		} else if (cdb[0] == 0xE2) {
			(*r.data)[5] = inquiries >= 2 ? 6 : 3;
		}
		return r;
	};
	EXPECT_TRUE(v.SetDeviceIo(&fake, nullptr, 700));
	ASSERT_EQ(fake.commands.size(), 5u);
	EXPECT_EQ(fake.commands[0].cdb[0], 0xE3);
	EXPECT_EQ(fake.commands[0].timeout, 700u);
	EXPECT_EQ(v.CommandTimeout(), CVelantInterface::kDefaultCommandTimeoutMs);
}

// Random replies of random lengths to every command that decodes a reply:
// nothing may read outside what arrived (ASan/UBSan builds check this).
TEST_F(Transport, RandomRepliesAreDecodedSafely)
{
	// A fixed seed makes the 5000 rounds the same on every run.
	std::mt19937 rng(71);
	auto randomBytes = [&](size_t n) {
		std::vector<uint8_t> v(n);
		for (auto &b : v)
			b = uint8_t(rng());
		return v;
	};
	fake.responder = [&](const std::vector<uint8_t> &cdb) {
		Reply r;
		// Lengths from 0 to 299, and about one reply in four ends in check condition, so the sense
		// paths are decoded from random bytes too.
		r.data = randomBytes(rng() % 300);
		r.status = (rng() % 4 == 0) ? 2 : 0;
		(void)cdb;
		return r;
	};
	for (int i = 0; i < 5000; i++) {
		NvramRecord nvram;
		ButtonStatus buttons;
		SenseRecord sense;
		v.Inquiry();
		v.ReadNVRAM(nvram);
		v.RequestSense(sense);
		v.ReadButtonStatus(buttons);
	}
	SUCCEED();
}

} // namespace

namespace {

// Two command objects of one process sharing one device: each command's
// phases must run as one unit, or one object's status would be read by the
// other and commands would fail.
TEST(CommandLock, SerialisesCommandsOfAllCommandObjects)
{
	// Stamps the command's opcode into byte 4 of every data reply longer than 4 bytes. A reply
	// read by the wrong object therefore shows the wrong opcode.
	FakeScanner fake;
	fake.responder = [](const std::vector<uint8_t> &cdb) {
		Reply r = FakeScanner::DefaultReply(cdb);
		if (r.data && r.data->size() > 4)
			(*r.data)[4] = cdb[0];
		return r;
	};
	// Two interfaces bound to one fake share its chunk queue, so reading a chunk meant for the
	// other interface would break the check below.
	CVelantInterface a, b;
	for (CVelantInterface *v : { &a, &b }) {
		v->SetNewCommandSet(true);
		v->BindDeviceIo(&fake);
	}
	std::atomic<int> failures { 0 };
	auto work = [&](CVelantInterface &v) {
		for (int i = 0; i < 2000; i++) {
			ButtonStatus st;
			// The button reply must carry 0xA8 at byte 4; any other value means a chunk from the
			// other thread's command was read.
			if (!v.ReserveUnit(2) || !v.ReadButtonStatus(st) || st.status != 0xA8)
				failures++;
		}
	};
	std::thread ta(work, std::ref(a));
	std::thread tb(work, std::ref(b));
	ta.join();
	tb.join();
	EXPECT_EQ(failures.load(), 0);
	// 2 threads × 2000 rounds × 2 commands = 8000, so no round may add a sense fetch or a resend.
	EXPECT_EQ(fake.commands.size(), 8000u);
}

} // namespace
