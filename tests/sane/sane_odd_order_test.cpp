// A second harness for libsane-m71k that calls it in orders front ends
// should not use but sometimes do: parameters before start, cancel
// without start, reads without start and after EOF, close in the middle
// of a page and of a feeder job, stale handles. Nothing may crash (the
// asan and tsan builds run it too), and the backend stays usable.
#include <cstring>
#include <poll.h>
#include <vector>

#include "tests/sane/sane_backend_support.h"

namespace m71k::sanetest {

namespace {

constexpr int kDpi = 100;

using SaneOddOrder = SaneFixture;

TEST_F(SaneOddOrder, ParametersBeforeStartCancelWithoutStartAndReadsWithoutAFrame)
{
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	SANE_Parameters p {};
	ASSERT_EQ(Backend().parameters(h, &p), SANE_STATUS_GOOD);
	EXPECT_GT(p.bytes_per_line, 0);
	EXPECT_GT(p.lines, 0);
	EXPECT_EQ(Backend().parameters(h, nullptr), SANE_STATUS_INVAL);

	Backend().cancel(h);
	Backend().cancel(h);
	SANE_Byte buf[256];
	SANE_Int n = -1;
	EXPECT_EQ(Backend().read(h, buf, sizeof(buf), &n), SANE_STATUS_CANCELLED);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(Backend().read(h, nullptr, sizeof(buf), &n), SANE_STATUS_INVAL);
	EXPECT_EQ(Backend().read(h, buf, sizeof(buf), nullptr), SANE_STATUS_INVAL);
	EXPECT_EQ(Backend().setIoMode(h, SANE_TRUE), SANE_STATUS_INVAL);
	SANE_Int fd = -1;
	EXPECT_EQ(Backend().getSelectFd(h, &fd), SANE_STATUS_INVAL);
	EXPECT_EQ(Backend().descriptor(h, -1), nullptr);
	EXPECT_EQ(Backend().control(h, 1, SANE_ACTION_GET_VALUE, nullptr, nullptr), SANE_STATUS_INVAL);

	// A cancel before the first start leaves the scan to come alone.
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	ExpectScansASheet(h, kDpi);
}

TEST_F(SaneOddOrder, ReadsAfterEofAndStartsAfterTheFeederEmptied)
{
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	EmuOk("sheets 1");
	Frame f;
	ASSERT_EQ(ScanFrame(h, f), SANE_STATUS_GOOD);
	SANE_Byte buf[256];
	for (int i = 0; i < 3; i++) {
		SANE_Int n = -1;
		EXPECT_EQ(Backend().read(h, buf, sizeof(buf), &n), SANE_STATUS_EOF);
		EXPECT_EQ(n, 0);
	}
	EXPECT_EQ(Backend().start(h), SANE_STATUS_NO_DOCS);
	EXPECT_EQ(Backend().start(h), SANE_STATUS_NO_DOCS);
	SANE_Int n = -1;
	EXPECT_EQ(Backend().read(h, buf, sizeof(buf), &n), SANE_STATUS_INVAL);
	EXPECT_EQ(n, 0);
	// Options may change again once the feeder is empty.
	EXPECT_EQ(SetText(h, "mode", "Gray"), SANE_STATUS_GOOD);
}

TEST_F(SaneOddOrder, NonBlockingReadsAndTheSelectDescriptorDuringAFrame)
{
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	EmuOk("sheets 1");
	ASSERT_EQ(Backend().start(h), SANE_STATUS_GOOD);
	ASSERT_EQ(Backend().setIoMode(h, SANE_TRUE), SANE_STATUS_GOOD);
	SANE_Int fd = -1;
	ASSERT_EQ(Backend().getSelectFd(h, &fd), SANE_STATUS_GOOD);
	pollfd p { fd, POLLIN, 0 };
	EXPECT_EQ(::poll(&p, 1, 0), 1) << "data are waiting, the descriptor must say so";
	SANE_Parameters params {};
	Backend().parameters(h, &params);
	std::vector<SANE_Byte> buf(4096);
	size_t total = 0;
	SANE_Status st;
	SANE_Int n = 0;
	while ((st = Backend().read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &n)) == SANE_STATUS_GOOD)
		total += static_cast<size_t>(n);
	EXPECT_EQ(st, SANE_STATUS_EOF);
	EXPECT_EQ(total, static_cast<size_t>(params.bytes_per_line) * static_cast<size_t>(params.lines));
	EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing is left to read";
}

TEST_F(SaneOddOrder, CloseInsideAPageOrAJobAndStaleHandles)
{
	for (const bool midPage : { true, false }) {
		SCOPED_TRACE(midPage ? "inside a page" : "between pages of a duplex job");
		SANE_Handle h = Open();
		ASSERT_NE(h, nullptr);
		ASSERT_EQ(SetText(h, "source", "ADF Duplex"), SANE_STATUS_GOOD);
		ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
		EmuOk("sheets 3");
		ASSERT_EQ(Backend().start(h), SANE_STATUS_GOOD);
		SANE_Byte buf[512];
		SANE_Int n = 0;
		if (midPage) {
			ASSERT_EQ(Backend().read(h, buf, sizeof(buf), &n), SANE_STATUS_GOOD);
		}
		Backend().close(h);
		m_open.clear();

		// The closed handle is refused, never followed.
		SANE_Parameters p {};
		EXPECT_EQ(Backend().parameters(h, &p), SANE_STATUS_INVAL);
		EXPECT_EQ(Backend().read(h, buf, sizeof(buf), &n), SANE_STATUS_INVAL);
		EXPECT_EQ(Backend().start(h), SANE_STATUS_INVAL);
		EXPECT_EQ(Backend().descriptor(h, 0), nullptr);
		Backend().cancel(h);
		Backend().close(h);
	}
	// The scanner opens and scans again.
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	ExpectScansASheet(h, kDpi);
}

TEST_F(SaneOddOrder, DevicesOpenAndExitInAnyOrder)
{
	const SANE_Device **list = nullptr;
	ASSERT_EQ(Backend().getDevices(&list, SANE_TRUE), SANE_STATUS_GOOD);
	ASSERT_NE(list, nullptr);
	ASSERT_NE(list[0], nullptr);
	EXPECT_STREQ(list[0]->name, "EMU0003");
	EXPECT_STREQ(list[0]->vendor, "Kovan");
	EXPECT_STREQ(list[0]->model, "M71k");
	EXPECT_STREQ(list[0]->type, "sheetfed scanner");
	EXPECT_EQ(list[1], nullptr);
	ASSERT_EQ(Backend().getDevices(&list, SANE_FALSE), SANE_STATUS_GOOD);
	EXPECT_STREQ(list[0]->name, "EMU0003");
	EXPECT_EQ(Backend().getDevices(nullptr, SANE_FALSE), SANE_STATUS_INVAL);

	SANE_Handle h = nullptr;
	EXPECT_EQ(Backend().open("NOSUCH", &h), SANE_STATUS_INVAL);
	EXPECT_EQ(Backend().open("EMU0003", nullptr), SANE_STATUS_INVAL);
	EXPECT_EQ(Backend().open(nullptr, &h), SANE_STATUS_INVAL);
	// The empty name is the first scanner.
	ASSERT_EQ(Backend().open("", &h), SANE_STATUS_GOOD);
	Backend().close(h);

	// exit closes what the front end left open; init starts afresh.
	ASSERT_EQ(Backend().open("EMU0003", &h), SANE_STATUS_GOOD);
	Backend().exit();
	SANE_Parameters p {};
	EXPECT_EQ(Backend().parameters(h, &p), SANE_STATUS_INVAL);
	SANE_Int version = 0;
	ASSERT_EQ(Backend().init(&version, nullptr), SANE_STATUS_GOOD);
	ASSERT_EQ(Backend().open("emu0003", &h), SANE_STATUS_GOOD);
	m_open.push_back(h);
}

} // namespace

} // namespace m71k::sanetest
