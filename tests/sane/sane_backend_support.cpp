/*
 * Loads the backend library once with dlopen and binds its entry points, then drives it from a
 * gtest fixture against an in-process emulator server. SetUp makes a temporary directory, exports
 * it as M71K_EMU_DIR, starts the emulator and calls init. TearDown closes every handle recorded in
 * m_open, calls exit and stops the server. Open records each handle it gets, so RestartEmulator
 * and TearDown can close it. ScanFrame collects one frame from start to EOF with the parameters
 * before and after, and ExpectFrame checks its size against them and each row against the
 * emulator's stamps.
 */
#include "tests/sane/sane_backend_support.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "tests/e2e/scan_e2e_support.h"
#include "tests/support/testenv.h"

namespace m71k::sanetest {

namespace {

// The same serial string starts the emulator and is passed to open, which is how open finds the
// emulated device.
constexpr char kSerial[] = "EMU0003";

// Failures are recorded with ADD_FAILURE rather than aborting, so a library that fails to load
// leaves the table zeroed, and SetUp then stops at its check that init is not null.
Api Load()
{
	Api api {};
	// RTLD_NOW resolves every symbol at load time, so a missing one fails here and not at its
	// first call; RTLD_LOCAL keeps the backend's symbols out of the global namespace.
	void *lib = ::dlopen(M71K_SANE_BACKEND, RTLD_NOW | RTLD_LOCAL);
	std::string error;
	if (!lib)
		ADD_FAILURE() << ::dlerror();
	else if (!sanefe::BindSaneEntryPoints(lib, "m71k", api, error))
		ADD_FAILURE() << error;
	return api;
}

} // namespace

const Api &Backend()
{
	// A function-local static: the first call loads and binds, later calls return the same table,
	// and the language runs this initialisation once even when threads race.
	static const Api api = Load();
	return api;
}

void SaneFixture::RestartEmulator()
{
	// Handles are closed before the old server is destroyed; clearing m_open keeps TearDown from
	// closing them a second time.
	for (SANE_Handle h : m_open)
		Backend().close(h);
	m_open.clear();
	// The old server is destroyed before the new one is built, so two servers never run at once on
	// the same directory and serial.
	m_server.reset();
	emu::EmulatorOptions o;
	o.dir = m_emuDir;
	o.serial = kSerial;
	// Read at every restart, so a test must set m_emulatorPresent before SetUp to affect the first
	// start.
	o.present = m_emulatorPresent;
	m_server = std::make_unique<emu::EmulatorServer>(o);
	std::string error;
	ASSERT_TRUE(m_server->Start(&error)) << error;
}

void SaneFixture::SetUp()
{
	ASSERT_NE(Backend().init, nullptr);
	// Exported before the emulator is started and the backend initialised, so both run with this
	// directory in the environment.
	m_emuDir = test::MakeTempDir("emu");
	::setenv("M71K_EMU_DIR", m_emuDir.c_str(), 1);
	RestartEmulator();
	SANE_Int version = 0;
	// No authorisation callback is given; only the major version is checked.
	ASSERT_EQ(Backend().init(&version, nullptr), SANE_STATUS_GOOD);
	EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
}

void SaneFixture::TearDown()
{
	for (SANE_Handle h : m_open)
		Backend().close(h);
	if (Backend().exit)
		Backend().exit();
	m_server.reset();
	::unsetenv("M71K_EMU_DIR");
}

std::string SaneFixture::Emu(const std::string &command)
{
	return m_server->Control(command);
}

void SaneFixture::EmuOk(const std::string &command)
{
	const std::string answer = Emu(command);
	// rfind with position 0 matches only at the start, so a reply such as "OK" passes while "ERR
	// OK" fails.
	ASSERT_EQ(answer.rfind("OK", 0), 0u) << command << ": " << answer;
}

void SaneFixture::ExpectScansASheet(SANE_Handle h, int dpi)
{
	EmuOk("sheets 1");
	Frame f;
	SANE_Status st;
	int frames = 0;
	while ((st = ScanFrame(h, f)) == SANE_STATUS_GOOD) {
		ExpectFrame(f, 0, 0, dpi);
		frames++;
	}
	EXPECT_EQ(st, SANE_STATUS_NO_DOCS);
	EXPECT_GE(frames, 1);
}

SANE_Handle SaneFixture::Open()
{
	SANE_Handle h = nullptr;
	const SANE_Status st = Backend().open(kSerial, &h);
	EXPECT_EQ(st, SANE_STATUS_GOOD);
	// A null handle is not recorded, so close is never called with null.
	if (h)
		m_open.push_back(h);
	return h;
}

int SaneFixture::Option(SANE_Handle h, const char *name)
{
	// Index 0 is the option count, so the search starts at 1; a null descriptor past the last
	// option ends it with -1, and group entries are skipped.
	for (int i = 1;; i++) {
		const SANE_Option_Descriptor *d = Backend().descriptor(h, i);
		if (!d)
			return -1;
		if (d->type != SANE_TYPE_GROUP && std::strcmp(d->name, name) == 0)
			return i;
	}
}

SANE_Status SaneFixture::SetText(SANE_Handle h, const char *name, const char *value, SANE_Int *info)
{
	const int i = Option(h, name);
	if (i < 0)
		return SANE_STATUS_UNSUPPORTED;
	// The value sits in a zero-filled buffer 64 bytes longer than itself, e.g. "Gray" in 68 bytes,
	// so the backend always finds a terminator.
	std::vector<char> buf(std::strlen(value) + 64, 0);
	std::memcpy(buf.data(), value, std::strlen(value));
	return Backend().control(h, i, SANE_ACTION_SET_VALUE, buf.data(), info);
}

SANE_Status SaneFixture::SetWord(SANE_Handle h, const char *name, SANE_Word value, SANE_Int *info)
{
	const int i = Option(h, name);
	if (i < 0)
		return SANE_STATUS_UNSUPPORTED;
	return Backend().control(h, i, SANE_ACTION_SET_VALUE, &value, info);
}

SANE_Word SaneFixture::GetWord(SANE_Handle h, const char *name)
{
	// Stays -1 when the option is missing or the get fails.
	SANE_Word v = -1;
	const int i = Option(h, name);
	EXPECT_GE(i, 0) << name;
	if (i >= 0) {
		EXPECT_EQ(Backend().control(h, i, SANE_ACTION_GET_VALUE, &v, nullptr), SANE_STATUS_GOOD) << name;
	}
	return v;
}

SANE_Status SaneFixture::ScanFrame(SANE_Handle h, Frame &frame)
{
	// Reset first, so a failed start leaves an empty frame.
	frame = Frame {};
	SANE_Status st = Backend().start(h);
	if (st != SANE_STATUS_GOOD)
		return st;
	Backend().parameters(h, &frame.before);
	std::vector<uint8_t> chunk(40000);
	for (;;) {
		SANE_Int n = 0;
		st = Backend().read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &n);
		// EOF ends the frame; any other non-GOOD status returns at once with the data read so far.
		if (st == SANE_STATUS_EOF)
			break;
		if (st != SANE_STATUS_GOOD)
			return st;
		frame.data.insert(frame.data.end(), chunk.data(), chunk.data() + n);
	}
	Backend().parameters(h, &frame.after);
	return SANE_STATUS_GOOD;
}

void SaneFixture::ExpectFrame(const Frame &f, uint32_t sheet, uint8_t side, int dpi, bool lossy)
{
	const SANE_Parameters &p = f.before;
	EXPECT_EQ(f.after.lines, p.lines);
	EXPECT_EQ(f.after.bytes_per_line, p.bytes_per_line);
	ASSERT_GT(p.bytes_per_line, 0);
	// The frame must be exactly bytes_per_line times lines, e.g. 850 bytes per line and 1100 lines
	// make 935000 bytes.
	ASSERT_EQ(f.data.size(), static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
	e2e::Page page;
	page.width = static_cast<uint32_t>(p.pixels_per_line);
	page.height = static_cast<uint32_t>(p.lines);
	// Depth 1 is line art at one bit; otherwise RGB means 24 bits and anything else 8-bit gray.
	page.bits = p.depth == 1 ? 1 : p.format == SANE_FRAME_RGB ? 24 : 8;
	page.xdpi = page.ydpi = dpi;
	for (int r = 0; r < p.lines; r++) {
		const uint8_t *row = f.data.data() + static_cast<size_t>(r) * static_cast<size_t>(p.bytes_per_line);
		page.rows.emplace_back(row, row + p.bytes_per_line);
	}
	// For sheet 0 the side is taken from the first line's stamp and must equal the expected side.
	if (sheet == 0) {
		uint8_t stampedSide = 0;
		ASSERT_TRUE(e2e::PageStamp(page, sheet, stampedSide));
		EXPECT_EQ(stampedSide, side);
	}
	EXPECT_EQ(e2e::FirstBadLine(page, sheet, side, lossy), -1) << "sheet " << sheet << " side " << int(side);
}

} // namespace m71k::sanetest
