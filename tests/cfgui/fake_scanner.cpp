/*
 * Implements a scripted IScannerAccess for the widget tests. Each call is logged in events, and
 * Control also logs into calls. Control answers the info, supported and current requests from the
 * scripted documents unless results holds a failure for that code. InfoDocument and
 * SupportedDocument build the XML those fields hold, and WriteOptions writes the options file the
 * pages read. App makes the one offscreen QApplication that a test must create before building any
 * widget.
 */
#include "tests/cfgui/fake_scanner.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "common/platform/paths.h"
#include "common/platform/utf.h"
#include "tests/cfgui/qt_leaks.h"
#include "tests/support/testenv.h"

namespace m71k::cfgui::test {

QApplication &App()
{
	// These are static because QApplication keeps references to argc and argv for its whole life,
	// and locals would dangle once App returns.
	static int argc = 1;
	static char name[] = "cfgui_test";
	static char *argv[] = { name, nullptr };
	static QApplication *app = [] {
		// The last argument 0 keeps a platform the caller already chose, so only an unset variable
		// becomes offscreen.
		setenv("QT_QPA_PLATFORM", "offscreen", 0);
		// Qt's per-user folders inside this test's tree (the presets
		// live in the data folder).
		const std::string runtime = m71k::test::MakeTempDir("xdg-runtime");
		chmod(runtime.c_str(), 0700);
		// These are overwritten unconditionally so the tests never touch the real user's folders.
		setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
		setenv("XDG_DATA_HOME", m71k::test::MakeTempDir("xdg-data").c_str(), 1);
		return new QApplication(argc, argv); // lives until the process ends
	}();
	return *app;
}

// current stays empty, so a get-current request returns the supported document.
FakeScanner::FakeScanner() : info(InfoDocument(0, 0, 0)), supported(SupportedDocument())
{
}

HRESULT FakeScanner::LockScanner(int32_t, uint32_t, uint32_t &status)
{
	events.push_back("lock");
	// status follows lockResult, with one value on success and another on any failure, and the
	// HRESULT is passed back unchanged.
	status = lockResult == S_OK ? 2 : 1;
	return lockResult;
}

HRESULT FakeScanner::UnlockScanner(uint32_t &status)
{
	events.push_back("unlock");
	status = 1;
	return S_OK;
}

HRESULT FakeScanner::Control(int32_t code, const std::optional<std::u16string> &xmlIn, std::optional<uint32_t> ui4In,
			     std::optional<std::u16string> &xmlOut)
{
	// The call is recorded before any scripted failure, so failed requests still appear in calls
	// and events.
	calls.push_back({ code, xmlIn, ui4In });
	events.push_back("control " + std::to_string(code));
	// It is cleared first so that a failing or unscripted code hands back no document rather than
	// the caller's old one.
	xmlOut.reset();
	// A code mapped to S_OK behaves as if it were absent and falls through to the scripted
	// answers.
	if (auto it = results.find(code); it != results.end() && it->second != S_OK)
		return it->second;
	switch (code) {
	case kCcInfo:
		xmlOut = info;
		break;
	case kCcGetSupported:
		xmlOut = supported;
		break;
	case kCcGetCurrent:
		// Without a separate current document, the IsCurrent flags inside supported decide what a
		// page shows as current.
		xmlOut = current.value_or(supported);
		break;
	default:
		break;
	}
	return S_OK;
}

HRESULT FakeScanner::GetAccess(PanelAccess &out)
{
	out = access;
	return S_OK;
}

HRESULT FakeScanner::SetOption(const std::u16string &section, const std::u16string &key, const std::u16string &value)
{
	events.push_back("option " + ToUtf8Lossy(key) + "=" + ToUtf8Lossy(value));
	// A refused write, or any section other than TWAIN, is logged in events but left out of
	// options.
	if (optionResult == S_OK && section == u"TWAIN")
		options.emplace_back(key, value);
	return optionResult;
}

std::vector<Call> FakeScanner::CallsOf(int32_t code) const
{
	std::vector<Call> out;
	for (const Call &c : calls)
		if (c.code == code)
			out.push_back(c);
	return out;
}

// For example, InfoDocument(5, 6, 7) with the defaults gives power times 15, 0 and 15 and counters
// 5, 6 and 7. Any power time passed as nullopt is omitted.
std::u16string InfoDocument(uint64_t roller, uint64_t pad, uint64_t cleaned, std::optional<int> sleep,
			    std::optional<int> off, std::optional<int> erp)
{
	auto n = [](uint64_t v) { return ToUtf16Lossy(std::to_string(v)); };
	std::u16string doc = u"<LYNScanner><SerialNumber>emu0001</SerialNumber><FirmwareVersion>2.10</FirmwareVersion>"
			     u"<DriverVersion>1, 0, 0, 1</DriverVersion><TWAINDSVersion>1, 0, 0, 7</TWAINDSVersion>"
			     u"<DateOfManufacture>2026-01-02</DateOfManufacture>";
	if (sleep)
		doc += u"<PowerSaveTimeout>" + n(*sleep) + u"</PowerSaveTimeout>";
	if (off)
		doc += u"<PowerOffTimeout>" + n(*off) + u"</PowerOffTimeout>";
	if (erp)
		doc += u"<ERPTimeout>" + n(*erp) + u"</ERPTimeout>";
	doc += u"<PickupRollerCount>" + n(roller) + u"</PickupRollerCount><ReverseRollerCount>" + n(pad) +
	       u"</ReverseRollerCount><CleanCounter>" + n(cleaned) +
	       u"</CleanCounter><ADFSimplexCount>11</ADFSimplexCount><ADFDuplexCount>22</ADFDuplexCount>"
	       u"<ADFMultifeedCount>3</ADFMultifeedCount><ADFJamCount>4</ADFJamCount></LYNScanner>";
	return doc;
}

std::u16string SupportedDocument(int sleepMin, int offMin, int erpMin, int sleep, int off, int erp,
				 const char16_t *paper, const std::u16string &extra, bool withDefaults)
{
	auto n = [](int v) { return ToUtf16Lossy(std::to_string(v)); };
	// For example, range(u"SleepTimeout", 1, 120, 15, 15) gives a Value with Minimum "1", Maximum
	// "120", Step "1" and Default "15", holding 15. When withDefaults is false the Default
	// attribute is dropped.
	auto range = [&](const char16_t *name, int min, int max, int def, int value) {
		std::u16string d = withDefaults ? u" Default=\"" + n(def) + u"\"" : u"";
		return u"<" + std::u16string(name) + u"><Range><Value Minimum=\"" + n(min) + u"\" Maximum=\"" + n(max) +
		       u"\" Step=\"1\"" + d + u">" + n(value) + u"</Value></Range></" + name + u">";
	};
	// Only Normal or Fragile marks an entry current, and any other text, such as None, marks
	// neither.
	const std::u16string p(paper);
	// extra is appended unparsed inside the root element, after DocumentSources.
	return u"<Scanner Name=\"Kovan M71k Scanner\"><HardwareSettings>" +
	       range(u"SleepTimeout", sleepMin, 120, 15, sleep) + range(u"OffTimeout", offMin, 4320, 0, off) +
	       range(u"ERPTimeout", erpMin, 4320, 15, erp) +
	       u"</HardwareSettings><DocumentSources><PaperHandling><Enum><Value IsCurrent=\"" +
	       (p == u"Normal" ? u"true" : u"false") + u"\">Normal</Value><Value IsCurrent=\"" +
	       (p == u"Fragile" ? u"true" : u"false") + u"\">Fragile</Value></Enum></PaperHandling></DocumentSources>" +
	       extra + u"</Scanner>";
}

void WriteOptions(const std::string &text)
{
	// The folder is created first, and the file is replaced rather than appended to.
	paths::EnsureDir(paths::ConfigDir());
	std::ofstream(paths::ConfigDir() + "/HWProps.ini") << text;
}

} // namespace m71k::cfgui::test

// LeakSanitizer asks this hook for its suppression list, so leaks reported inside Qt don't fail
// the run.
extern "C" const char *__lsan_default_suppressions()
{
	return kQtLeakSuppressions;
}
