// libsane-m71k through its exported entry points against the emulator:
// every mode and source with each line checked against the emulator's
// stamps, the feeder loop, the status of every fault a user meets, cancel,
// the options against the supported settings, and the pages byte for byte
// against m71k-scan's.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "tests/e2e/scan_e2e_support.h"
#include "tests/sane/sane_backend_support.h"
#include "tests/support/testenv.h"

namespace m71k::sanetest {

namespace {

// Every test except the byte comparison scans at this resolution, so the resolution list must
// contain it.
constexpr int kDpi = 100;

using SaneBackend = SaneFixture;

// One scan setting; an empty compression leaves that option as the previous row set it.
struct ModeSource {
	const char *mode;
	const char *source;
	const char *compression;
};

TEST_F(SaneBackend, EveryModeAndSourceGivesTheSidesInOrderWithEveryLineInItsPlace)
{
	// Each mode with each source uncompressed, then three JPEG rows; the line-art rows leave
	// compression at the None the gray rows set.
	const ModeSource rows[] = {
		{ "Color", "ADF Front", "None" },  { "Color", "ADF Back", "None" }, { "Color", "ADF Duplex", "None" },
		{ "Gray", "ADF Front", "None" },   { "Gray", "ADF Back", "None" },  { "Gray", "ADF Duplex", "None" },
		{ "Lineart", "ADF Front", "" },	   { "Lineart", "ADF Back", "" },   { "Lineart", "ADF Duplex", "" },
		{ "Color", "ADF Duplex", "JPEG" }, { "Color", "ADF Back", "JPEG" }, { "Gray", "ADF Front", "JPEG" },
	};
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	// Sheet numbers continue across loads, e.g. after the first row's two sheets the second row
	// expects sheets 3 and 4.
	uint32_t fed = 0; // the emulator numbers sheets across loads
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(row.mode) + " " + row.source + " " + row.compression);
		ASSERT_EQ(SetText(h, "mode", row.mode), SANE_STATUS_GOOD);
		ASSERT_EQ(SetText(h, "source", row.source), SANE_STATUS_GOOD);
		if (*row.compression) {
			ASSERT_EQ(SetText(h, "compression", row.compression), SANE_STATUS_GOOD);
		}
		ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
		// Passed on to the line check for the JPEG rows only.
		const bool lossy = std::strcmp(row.compression, "JPEG") == 0;
		SANE_Parameters planned {};
		// Read before start, to be compared with what each frame's start reports.
		ASSERT_EQ(Backend().parameters(h, &planned), SANE_STATUS_GOOD);
		// Duplex loads three sheets and gives six frames; a single side loads two sheets and gives
		// two frames.
		const uint32_t sheets = std::strcmp(row.source, "ADF Duplex") == 0 ? 3 : 2;
		EmuOk("sheets " + std::to_string(sheets));
		std::vector<std::pair<uint32_t, uint8_t>> expected;
		// Front yields side 0 of each sheet, Back side 1, Duplex both in that order, e.g. with fed
		// at 6: (7,0), (7,1), (8,0), (8,1) and so on.
		for (uint32_t s = fed + 1; s <= fed + sheets; s++) {
			if (std::strcmp(row.source, "ADF Back") != 0)
				expected.push_back({ s, 0 });
			if (std::strcmp(row.source, "ADF Front") != 0)
				expected.push_back({ s, 1 });
		}
		for (const auto &[sheet, side] : expected) {
			Frame f;
			ASSERT_EQ(ScanFrame(h, f), SANE_STATUS_GOOD) << "sheet " << sheet << " side " << int(side);
			ExpectFrame(f, sheet, side, kDpi, lossy);
			// What get_parameters said before the scan is what came.
			EXPECT_EQ(planned.format, f.before.format);
			EXPECT_EQ(planned.depth, f.before.depth);
			EXPECT_EQ(planned.pixels_per_line, f.before.pixels_per_line);
			EXPECT_EQ(planned.bytes_per_line, f.before.bytes_per_line);
			EXPECT_EQ(planned.lines, f.before.lines);
			// Each frame is reported as the last, so no frame is split into separate colour
			// planes.
			EXPECT_EQ(f.before.last_frame, SANE_TRUE);
		}
		fed += sheets;
		Frame none;
		// Once the loaded sheets are scanned, the next start finds the feeder empty.
		EXPECT_EQ(ScanFrame(h, none), SANE_STATUS_NO_DOCS);
		// Ends the job before the next row changes options.
		Backend().cancel(h);
	}
}

TEST_F(SaneBackend, EachFaultHasItsStatusAfterTheSidesScannedBeforeIt)
{
	const struct {
		const char *name;
		std::vector<std::string> setup;
		// In the jam, double-feed and misfeed rows a good sheet is loaded first and the faulty one
		// second, so one whole frame precedes the failing start.
		bool goodSheetFirst; // a good sheet lies before the faulty one
		bool doubleFeedDetection;
		SANE_Status status;
		std::vector<std::string> cleanup;
	} rows[] = {
		{ "empty feeder", {}, false, false, SANE_STATUS_NO_DOCS, {} },
		{ "jam", { "sheets 1", "sheets 1 jam=40" }, true, false, SANE_STATUS_JAMMED, {} },
		{ "double feed", { "sheets 1", "sheets 1 doublefeed=40" }, true, true, SANE_STATUS_JAMMED, {} },
		{ "misfeed", { "sheets 1", "sheets 1 misfeed" }, true, false, SANE_STATUS_JAMMED, {} },
		{ "cover open",
		  { "cover open", "sheets 1" },
		  false,
		  false,
		  SANE_STATUS_COVER_OPEN,
		  { "cover closed" } },
		{ "transport lock", { "lock on", "sheets 1" }, false, false, SANE_STATUS_DEVICE_BUSY, { "lock off" } },
		{ "unplugged",
		  { "sheets 1", "fault bulkin unplug" },
		  false,
		  false,
		  SANE_STATUS_IO_ERROR,
		  { "replug" } },
		{ "time-out",
		  { "sheets 1", "fault bulkin timeout count=0" },
		  false,
		  false,
		  SANE_STATUS_IO_ERROR,
		  { "clear-faults" } },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		SANE_Handle h = Open();
		ASSERT_NE(h, nullptr);
		ASSERT_EQ(SetText(h, "mode", "Gray"), SANE_STATUS_GOOD);
		ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
		// Detection is switched on only in the double-feed row and off in every other.
		ASSERT_EQ(SetWord(h, "double-feed-detection", row.doubleFeedDetection ? SANE_TRUE : SANE_FALSE),
			  SANE_STATUS_GOOD);
		for (const auto &command : row.setup)
			EmuOk(command);
		Frame f;
		if (row.goodSheetFirst) {
			// The sides before the fault come first, whole.
			ASSERT_EQ(ScanFrame(h, f), SANE_STATUS_GOOD);
			ExpectFrame(f, 0, 0, kDpi);
		}
		// The status of the start or read that meets the fault.
		EXPECT_EQ(ScanFrame(h, f), row.status);
		// Cancel runs before the cleanup commands clear the fault in the emulator.
		Backend().cancel(h);
		for (const auto &command : row.cleanup)
			EmuOk(command);
		// The same session scans again once the fault is gone (after
		// an unplug the scanner is back in power-on state).
		ExpectScansASheet(h, kDpi);
		Backend().cancel(h);
		// Closing and clearing m_open keeps TearDown from closing this handle again; each row
		// opens its own session.
		Backend().close(h);
		m_open.clear();
	}
}

TEST_F(SaneBackend, CancelInsideAPageEndsItAndTheNextScanWorks)
{
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(SetText(h, "mode", "Gray"), SANE_STATUS_GOOD);
	ASSERT_EQ(SetText(h, "source", "ADF Duplex"), SANE_STATUS_GOOD);
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	EmuOk("sheets 2");
	ASSERT_EQ(Backend().start(h), SANE_STATUS_GOOD);
	SANE_Byte chunk[1000];
	SANE_Int n = 0;
	// One 1000-byte read, so the cancel lands inside the first page.
	ASSERT_EQ(Backend().read(h, chunk, sizeof(chunk), &n), SANE_STATUS_GOOD);
	Backend().cancel(h);
	// After cancel a read reports CANCELLED and no bytes.
	EXPECT_EQ(Backend().read(h, chunk, sizeof(chunk), &n), SANE_STATUS_CANCELLED);
	EXPECT_EQ(n, 0);

	// A new scan: whatever the cancelled job left in the feeder, then the
	// sheet loaded now, every side whole.
	EmuOk("sheets 1");
	int frames = 0;
	Frame f;
	SANE_Status st;
	while ((st = ScanFrame(h, f)) == SANE_STATUS_GOOD) {
		// Duplex frames alternate front and back, so frame k is side k%2.
		ExpectFrame(f, 0, static_cast<uint8_t>(frames % 2), kDpi);
		frames++;
	}
	EXPECT_EQ(st, SANE_STATUS_NO_DOCS);
	EXPECT_GE(frames, 2);
	// An even count means every sheet, including any the cancelled job left, gave both sides.
	EXPECT_EQ(frames % 2, 0);
}

// A global because a signal handler receives only the signal number; set before the thread starts.
SANE_Handle g_signalled = nullptr;

// Calls cancel from inside a signal handler, which the second pass checks.
void CancelOnSignal(int)
{
	Backend().cancel(g_signalled);
}

TEST_F(SaneBackend, CancelFromAnotherThreadOrASignalHandlerEndsAStartThatWaits)
{
	struct sigaction sa {
	};
	sa.sa_handler = CancelOnSignal;
	sigemptyset(&sa.sa_mask);
	ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
	// First pass cancels from the main thread while the front thread waits in start; second pass
	// sends SIGUSR1 to the waiting thread, so the handler runs on it.
	for (const bool bySignal : { false, true }) {
		SCOPED_TRACE(bySignal ? "signal handler" : "another thread");
		SANE_Handle h = Open();
		ASSERT_NE(h, nullptr);
		ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
		EmuOk("sheets 1");
		// The first block of image data never comes.
		EmuOk("fault bulkin hang opcode=168 type=0");
		// Atomic because the front thread writes these and the main thread reads them.
		std::atomic<SANE_Status> started { SANE_STATUS_GOOD };
		std::atomic<bool> returned { false };
		g_signalled = h;
		std::thread front([&] {
			started = Backend().start(h);
			returned = true;
		});
		// Until the scanner hangs, the start is certainly waiting.
		while (Emu("status").find("hung=1") == std::string::npos)
			std::this_thread::yield();
		// While the emulator reports the hang, start must not have returned yet.
		EXPECT_FALSE(returned.load());
		if (bySignal)
			::pthread_kill(front.native_handle(), SIGUSR1);
		else
			Backend().cancel(h);
		// The start returns while the scanner still hangs.
		front.join();
		EXPECT_EQ(started.load(), SANE_STATUS_CANCELLED);
		// Still hung, so start came back because of the cancel and not because the scanner
		// answered.
		EXPECT_NE(Emu("status").find("hung=1"), std::string::npos);
		// A hung scanner answers again only after a power cycle, which
		// the driver meets as an unplugged device: the session is
		// closed and opened again.
		EmuOk("unplug");
		// The power cycle: unplug, clear the hang, plug back in.
		EmuOk("clear-faults");
		EmuOk("replug");
		// The old session is closed and m_open cleared before a new one is opened.
		Backend().close(h);
		m_open.clear();
		h = Open();
		ASSERT_NE(h, nullptr);
		ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
		ExpectScansASheet(h, kDpi);
		Backend().cancel(h);
		Backend().close(h);
		m_open.clear();
	}
	// Restores the default action so later tests are not affected by the handler.
	signal(SIGUSR1, SIG_DFL);
}

// The supported-settings resource the driver serves, read independently.
struct Supported {
	std::vector<SANE_Word> resolutions;
	// Index 0 is the minimum and 1 the maximum.
	double brightness[2], contrast[2], threshold[2];
	// In thousandths of an inch, converted with Mm.
	long width, length, minWidth, minLength;
};

// Parses the settings file as UTF-16 and reads values by path expression: the resolution list and
// the brightness and contrast ranges from one colour stream, the threshold range from a mono
// stream, and the page limits.
Supported ReadSupported()
{
	Supported out {};
	MSXML6StoreSTL s;
	std::string bytes = test::ReadFile(M71K_SUPPORTED_SETTINGS);
	std::u16string text;
	EXPECT_TRUE(Utf8ToUtf16(bytes, text));
	EXPECT_TRUE(s.ParseXML(text));
	const std::u16string stream = u"//Item[@ID=\"Front1\"]//Item[@ID=\"Color1\"]";
	EXPECT_TRUE(s.SetContext(stream + u"/Resolutions/Enum/Value"));
	// The first match is read before SeekNextMatch is asked for the next, so one listed value
	// gives one entry.
	do {
		std::u16string v;
		s.GetText(v);
		out.resolutions.push_back(std::stoi(ToUtf8Lossy(v)));
	} while (s.SeekNextMatch());
	// Reads the Minimum and Maximum attributes of the range's Value element into r[0] and r[1].
	auto range = [&](const std::u16string &path, double r[2]) {
		std::u16string min, max;
		EXPECT_TRUE(s.SetContext(path + u"/Range/Value"));
		s.GetAttribute(u"Minimum", min);
		s.GetAttribute(u"Maximum", max);
		r[0] = std::stod(ToUtf8Lossy(min));
		r[1] = std::stod(ToUtf8Lossy(max));
	};
	range(stream + u"/ImageQuality/Brightness[@DependsOnValue=\"Main\"]", out.brightness);
	range(stream + u"/ImageQuality/Contrast[@DependsOnValue=\"Main\"]", out.contrast);
	range(u"//Item[@ID=\"Front1\"]//Item[@ID=\"Mono1\"]/ImageQuality/Threshold", out.threshold);
	// A missing limit reads as 0.
	out.width = s.GetInt(u"//Limits/Width", 0);
	out.length = s.GetInt(u"//Limits/Length", 0);
	out.minWidth = s.GetInt(u"//Limits/MinWidth", 0);
	out.minLength = s.GetInt(u"//Limits/MinLength", 0);
	return out;
}

// Thousandths of an inch to millimetres, e.g. 8500 gives 215.9 mm.
double Mm(long mils)
{
	return static_cast<double>(mils) * 25.4 / 1000.0;
}

TEST_F(SaneBackend, OptionConstraintsAreTheScannersSupportedSettings)
{
	const Supported sup = ReadSupported();
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	SANE_Word count = 0;
	// Option 0 holds the count, so valid indexes are 0 to count-1 and descriptor(count) must be
	// null.
	ASSERT_EQ(Backend().control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
	EXPECT_EQ(Backend().descriptor(h, count), nullptr);
	ASSERT_NE(Backend().descriptor(h, count - 1), nullptr);

	const SANE_Option_Descriptor *res = Backend().descriptor(h, Option(h, "resolution"));
	ASSERT_EQ(res->constraint_type, SANE_CONSTRAINT_WORD_LIST);
	// word_list[0] holds the number of entries, which follow it.
	EXPECT_EQ(std::vector<SANE_Word>(res->constraint.word_list + 1,
					 res->constraint.word_list + 1 + res->constraint.word_list[0]),
		  sup.resolutions);
	EXPECT_EQ(res->unit, SANE_UNIT_DPI);

	const struct {
		const char *name;
		double min, max;
		bool mm;
	} ranges[] = {
		{ "brightness", sup.brightness[0], sup.brightness[1], false },
		{ "contrast", sup.contrast[0], sup.contrast[1], false },
		{ "threshold", sup.threshold[0], sup.threshold[1], false },
		{ "tl-x", 0, Mm(sup.width), true },
		{ "br-x", 0, Mm(sup.width), true },
		{ "tl-y", 0, Mm(sup.length), true },
		{ "br-y", 0, Mm(sup.length), true },
		{ "page-width", Mm(sup.minWidth), Mm(sup.width), true },
		{ "page-height", Mm(sup.minLength), Mm(sup.length), true },
	};
	for (const auto &r : ranges) {
		SCOPED_TRACE(r.name);
		const SANE_Option_Descriptor *d = Backend().descriptor(h, Option(h, r.name));
		ASSERT_NE(d, nullptr);
		ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_RANGE);
		EXPECT_EQ(d->type, r.mm ? SANE_TYPE_FIXED : SANE_TYPE_INT);
		// Fixed-point millimetre options are unfixed before comparing; integer options compare as
		// they are.
		const double min = r.mm ? SANE_UNFIX(d->constraint.range->min) : d->constraint.range->min;
		const double max = r.mm ? SANE_UNFIX(d->constraint.range->max) : d->constraint.range->max;
		EXPECT_NEAR(min, r.min, 0.01);
		EXPECT_NEAR(max, r.max, 0.01);
	}
	const struct {
		const char *name;
		std::vector<std::string> values;
	} lists[] = {
		{ "mode", { "Color", "Gray", "Lineart" } },
		{ "source", { "ADF Front", "ADF Back", "ADF Duplex" } },
	};
	for (const auto &l : lists) {
		const SANE_Option_Descriptor *d = Backend().descriptor(h, Option(h, l.name));
		ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_STRING_LIST);
		std::vector<std::string> got;
		for (auto v = d->constraint.string_list; *v; v++) {
			got.push_back(*v);
			// Each string must be shorter than the option's size, leaving room for its terminator.
			EXPECT_LT(std::strlen(*v), static_cast<size_t>(d->size)) << *v;
		}
		EXPECT_EQ(got, l.values);
	}
}

TEST_F(SaneBackend, AValueOutsideItsConstraintIsRefusedAndChangesNothing)
{
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	SANE_Parameters before {};
	Backend().parameters(h, &before);
	const struct {
		const char *name;
		SANE_Word word;
		const char *text;
	} rows[] = {
		{ "resolution", 250, nullptr },
		{ "resolution", 0, nullptr },
		{ "brightness", 0, nullptr },
		{ "brightness", 256, nullptr },
		{ "br-x", SANE_FIX(216.5), nullptr },
		{ "tl-y", SANE_FIX(-1), nullptr },
		{ "page-width", SANE_FIX(10), nullptr },
		{ "double-feed-detection", 2, nullptr },
		{ "threshold", 128, nullptr },	       // inactive outside line art
		{ "page-loaded", SANE_TRUE, nullptr }, // a sensor: read-only
		{ "mode", 0, "Halftone" },
		{ "mode", 0, "color" },
		{ "source", 0, "Flatbed" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.name) + " " + (r.text ? r.text : std::to_string(r.word)));
		// Starts at -1, so a refused set must write 0 to pass.
		SANE_Int info = -1;
		const SANE_Status st = r.text ? SetText(h, r.name, r.text, &info) : SetWord(h, r.name, r.word, &info);
		EXPECT_EQ(st, SANE_STATUS_INVAL);
		EXPECT_EQ(info, 0);
	}
	// A value that fills the whole option without a terminator (read
	// only within the option's size; asan sees a read past it).
	const int mode = Option(h, "mode");
	// Exactly the option's size, filled with 'x' after "Lineart", so there is no terminator
	// anywhere in the buffer.
	std::vector<char> unterminated(static_cast<size_t>(Backend().descriptor(h, mode)->size), 'x');
	std::memcpy(unterminated.data(), "Lineart", 7);
	EXPECT_EQ(Backend().control(h, mode, SANE_ACTION_SET_VALUE, unterminated.data(), nullptr), SANE_STATUS_INVAL);

	SANE_Parameters after {};
	Backend().parameters(h, &after);
	// After every refusal the parameters are unchanged byte for byte.
	EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
	// An index past the last option is refused as well.
	EXPECT_EQ(Backend().control(h, 999, SANE_ACTION_GET_VALUE, &after, nullptr), SANE_STATUS_INVAL);

	// Values inside take, and say what they change.
	SANE_Int info = 0;
	ASSERT_EQ(SetText(h, "mode", "Lineart", &info), SANE_STATUS_GOOD);
	EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
	EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
	// Line art makes threshold active, so the value refused earlier is now accepted.
	EXPECT_TRUE(SANE_OPTION_IS_ACTIVE(Backend().descriptor(h, Option(h, "threshold"))->cap));
	EXPECT_EQ(SetWord(h, "threshold", 100, &info), SANE_STATUS_GOOD);
	// A narrower page pulls the scan area in with it.
	ASSERT_EQ(SetWord(h, "page-width", SANE_FIX(100), &info), SANE_STATUS_GOOD);
	EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
	// The scan area's right edge follows the page width down to 100 mm.
	EXPECT_EQ(GetWord(h, "br-x"), SANE_FIX(100));
}

// The pixels of a PNM file m71k-scan wrote (the header's last line ends
// where they begin).
std::string PnmPixels(const std::string &file)
{
	const std::string bytes = test::ReadFile(file);
	size_t at = 0;
	// A P4 bitmap header has two lines (magic, size); the others have a third for the maximum
	// value, e.g. "P5\n1275 1650\n255\n".
	const int headerLines = bytes.size() > 1 && bytes[1] == '4' ? 2 : 3;
	for (int line = 0; line < headerLines && at != std::string::npos; line++)
		at = bytes.find('\n', at) + 1;
	return bytes.substr(at);
}

TEST_F(SaneBackend, FrontAndBackBytesAreWhatM71kScanWritesForTheSameJob)
{
	const struct {
		const char *mode, *scanMode, *extension;
	} rows[] = {
		{ "Color", "color", "ppm" },
		{ "Gray", "gray", "pgm" },
		{ "Lineart", "lineart", "pbm" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.mode);
		// Both scan a fresh emulator, which numbers the sheets from 1.
		RestartEmulator();
		SANE_Handle h = Open();
		ASSERT_NE(h, nullptr);
		const std::string dir = test::MakeTempDir(std::string("scan-") + row.scanMode);
		// The same job as the backend scan below: two sheets, duplex, 150 dpi, A4.
		const e2e::ScanRun run = e2e::Scan(dir, { "--emulator", "--sheets", "2", "--source", "duplex", "--mode",
							  row.scanMode, "--resolution", "150", "--page-size", "a4",
							  "--format", "pnm", "--output", dir + "/s.pnm", "--quiet" });
		ASSERT_EQ(run.exit, 0) << run.err;

		ASSERT_EQ(SetText(h, "mode", row.mode), SANE_STATUS_GOOD);
		ASSERT_EQ(SetText(h, "source", "ADF Duplex"), SANE_STATUS_GOOD);
		ASSERT_EQ(SetWord(h, "resolution", 150), SANE_STATUS_GOOD);
		// 210 by 297 mm is A4, matching the --page-size a4 given above.
		ASSERT_EQ(SetWord(h, "br-x", SANE_FIX(210.0)), SANE_STATUS_GOOD);
		ASSERT_EQ(SetWord(h, "br-y", SANE_FIX(297.0)), SANE_STATUS_GOOD);
		EmuOk("sheets 2");
		for (int sheet = 1; sheet <= 2; sheet++)
			for (const char *side : { "front", "back" }) {
				SCOPED_TRACE(std::to_string(sheet) + " " + side);
				Frame f;
				ASSERT_EQ(ScanFrame(h, f), SANE_STATUS_GOOD);
				char name[64];
				// Names such as s-001-front.ppm, one per sheet and side.
				std::snprintf(name, sizeof(name), "/s-%03d-%s.%s", sheet, side, row.extension);
				const std::string expected = PnmPixels(dir + name);
				ASSERT_EQ(f.data.size(), expected.size());
				EXPECT_TRUE(std::memcmp(f.data.data(), expected.data(), expected.size()) == 0);
			}
		Frame none;
		EXPECT_EQ(ScanFrame(h, none), SANE_STATUS_NO_DOCS);
		Backend().cancel(h);
		for (const auto &file : e2e::FilesIn(dir))
			std::remove((dir + "/" + file).c_str());
	}
}

TEST_F(SaneBackend, SensorOptionsReadThePaperSensorTheCoverAndTheButtons)
{
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	// Each sensor is a boolean a front end can read but not set.
	for (const char *name : { "page-loaded", "cover-open", "scan", "duplex" }) {
		const SANE_Option_Descriptor *d = Backend().descriptor(h, Option(h, name));
		ASSERT_NE(d, nullptr) << name;
		EXPECT_EQ(d->type, SANE_TYPE_BOOL) << name;
		EXPECT_FALSE(SANE_OPTION_IS_SETTABLE(d->cap)) << name;
	}
	const struct {
		const char *command; // emulator control command first, if any
		const char *option;
		SANE_Word value;
	} steps[] = {
		{ nullptr, "page-loaded", SANE_FALSE },
		{ "sheets 1", "page-loaded", SANE_TRUE },
		{ nullptr, "cover-open", SANE_FALSE },
		{ "cover open", "cover-open", SANE_TRUE },
		{ "cover closed", "cover-open", SANE_FALSE },
		{ nullptr, "scan", SANE_FALSE },
		// A press is reported once, as button daemons expect.
		{ "button 2", "scan", SANE_TRUE },
		{ nullptr, "scan", SANE_FALSE },
		{ "button 3", "duplex", SANE_TRUE },
	};
	for (const auto &step : steps) {
		if (step.command)
			EmuOk(step.command);
		SANE_Word value = GetWord(h, step.option);
		// A press travels from the scanner's interrupt pipe to the driver's
		// button thread on its own time, so a read may come before it: read
		// again until it arrives (the deadline only turns a lost press into
		// a failure instead of a hang). A read before the press clears
		// nothing, so the next step still sees it reported once.
		const bool press = step.command && std::strncmp(step.command, "button ", 7) == 0;
		// Twenty seconds, after which a lost press fails the check instead of looping forever.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (press && value != step.value && std::chrono::steady_clock::now() < deadline) {
			std::this_thread::yield();
			value = GetWord(h, step.option);
		}
		EXPECT_EQ(value, step.value) << step.option << " after " << (step.command ? step.command : "nothing");
	}
}

TEST_F(SaneBackend, AScannerAnotherProcessHasOpenIsBusyUntilItLetsGo)
{
	// The other process: our front end, held inside its scan by a
	// scanner that stops answering.
	const std::string dir = test::MakeTempDir("other");
	EmuOk("sheets 1");
	EmuOk("fault bulkin hang opcode=168 type=0");
	const std::string output = dir + "/p";
	std::vector<std::string> args { M71K_SANE_FRONTEND, "--output", output, "--resolution", "100" };
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t other = -1;
	// The child inherits environ, which includes M71K_EMU_DIR, so it scans the same emulator.
	ASSERT_EQ(::posix_spawn(&other, argv[0], nullptr, nullptr, argv.data(), environ), 0);
	// Waits until the other process is stuck inside its scan.
	while (Emu("status").find("hung=1") == std::string::npos)
		std::this_thread::yield();

	SANE_Handle h = nullptr;
	// Called directly rather than through Open, which would expect GOOD; a refused open leaves the
	// handle null.
	EXPECT_EQ(Backend().open("EMU0003", &h), SANE_STATUS_DEVICE_BUSY);
	EXPECT_EQ(h, nullptr);

	// Power-cycled, the scanner drops the other process, which ends.
	EmuOk("unplug");
	EmuOk("clear-faults");
	EmuOk("replug");
	int status = 0;
	ASSERT_EQ(::waitpid(other, &status, 0), other);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
	// The interrupted front end leaves no page files behind.
	EXPECT_TRUE(e2e::FilesIn(dir).empty());

	h = Open();
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	ExpectScansASheet(h, kDpi);
}

TEST_F(SaneBackend, TheTestFrontEndScansTheFeederIntoPnmPages)
{
	const std::string dir = test::MakeTempDir("pages");
	// Listing devices must show the emulated scanner under the backend's name.
	e2e::ScanRun r = e2e::RunProgram(M71K_SANE_FRONTEND, { "--list-devices" });
	ASSERT_EQ(r.exit, 0) << r.err;
	EXPECT_NE(r.out.find("m71k:EMU0003  Kovan M71k (sheetfed scanner)"), std::string::npos) << r.out;
	// A resolution outside the list is refused before any scan, with exit status 1.
	r = e2e::RunProgram(M71K_SANE_FRONTEND, { "--resolution", "250" });
	EXPECT_EQ(r.exit, 1) << r.err;
	EXPECT_NE(r.err.find("--resolution 250: invalid argument"), std::string::npos) << r.err;

	EmuOk("sheets 2");
	r = e2e::RunProgram(M71K_SANE_FRONTEND, { "--output", dir + "/p", "--mode", "Gray", "--source", "ADF Duplex",
						  "--resolution", "100", "--br-y", "150" });
	ASSERT_EQ(r.exit, 0) << r.err;
	// Duplex gives sheet 1 front and back, then sheet 2 front and back.
	const std::pair<uint32_t, uint8_t> sides[] = { { 1, 0 }, { 1, 1 }, { 2, 0 }, { 2, 1 } };
	for (size_t i = 0; i < 4; i++) {
		char name[32];
		std::snprintf(name, sizeof(name), "/p-%03zu.pnm", i + 1);
		e2e::Page page;
		ASSERT_TRUE(e2e::ReadPnm(dir + name, page)) << name;
		// 150 mm is 150 / 25.4 × 100 ≈ 590.55 lines, so 590 whole lines.
		EXPECT_EQ(page.height, 590u) << name; // 150 mm at 100 dpi
		EXPECT_EQ(e2e::FirstBadLine(page, sides[i].first, sides[i].second), -1) << name;
		std::remove((dir + name).c_str());
	}
	// The four pages were all the front end wrote, and each has been removed.
	EXPECT_TRUE(e2e::FilesIn(dir).empty());
}

} // namespace

} // namespace m71k::sanetest
