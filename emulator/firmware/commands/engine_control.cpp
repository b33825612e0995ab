// The command engine's control-channel commands, its fault rules in text
// form, and the factory the emulator server calls.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "emulator/firmware/command_engine.h"
#include "emulator/firmware/commands/engine_internal.h"

namespace m71k::emu {

namespace {

// Splits a line at spaces and tabs into views into `line`, so the text must outlive the result;
// carriage returns and line feeds also end a word and are dropped. For example "cover  open\r\n"
// gives {"cover", "open"}, and an empty or all-blank line gives no words.
std::vector<std::string_view> Words(std::string_view line)
{
	std::vector<std::string_view> w;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
			i++;
		const size_t start = i;
		while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n')
			i++;
		if (i > start)
			w.push_back(line.substr(start, i - start));
		while (i < line.size() && (line[i] == '\r' || line[i] == '\n'))
			i++;
	}
	return w;
}

// Decimal, or hexadecimal with 0x; the whole word must be the number.
bool Number(std::string_view s, uint64_t &v)
{
	int base = 10;
	// The 0x prefix switches to base 16 only when digits follow it, so "0x" alone is tried as
	// decimal and fails at the x.
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s.remove_prefix(2);
		base = 16;
	}
	if (s.empty())
		return false;
	auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
	// The end-pointer test rejects trailing text, so "12a" fails. from_chars rejects a sign for an
	// unsigned type and reports an error when the value is too large for 64 bits, so both cases
	// return false; "0x1F" gives 31.
	return ec == std::errc() && p == s.data() + s.size();
}

// "name=value" with a numeric value no larger than max.
bool KeyNumber(std::string_view word, std::string_view key, uint64_t max, uint64_t &v)
{
	// The key must be followed directly by '=' and then a non-empty value, so "asc" does not match
	// "ascq=5", and the order of KeyNumber tests in a chain does not matter; "asc=0x3A" gives 58,
	// while "asc=" and "asc=300" (over 0xFF) fail.
	if (word.size() <= key.size() + 1 || word.substr(0, key.size()) != key || word[key.size()] != '=')
		return false;
	return Number(word.substr(key.size() + 1), v) && v <= max;
}

// The NVRAM record's first-scan date as YYYY-MM-DD, "-" before the first scan.
std::string FirstScanText(const uint8_t *record)
{
	// Month, day and year are 16-bit big-endian fields at offsets 34, 36 and 38, so the record
	// must hold at least 40 bytes; all three zero marks a record that has never been scanned.
	const unsigned month = record[34] << 8 | record[35], day = record[36] << 8 | record[37],
		       year = record[38] << 8 | record[39];
	if (!month && !day && !year)
		return "-";
	// 24 bytes cover the widest output, three five-digit values with two dashes and the
	// terminator.
	char text[24];
	std::snprintf(text, sizeof(text), "%04u-%02u-%02u", year, month, day);
	return text;
}

// Two upper-case hex digits per byte with no separator; n of zero gives an empty string.
std::string Hex(const uint8_t *p, size_t n)
{
	std::string s;
	// Room for two digits and snprintf's terminator.
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02X", p[i]);
		s += b;
	}
	return s;
}

} // namespace

// Reads the text after the cmdfault verb: the first word picks the action, and every further word
// is a key=value setting or the bare word after, in any order, with a repeated key keeping its
// last value. Any failure returns nullopt and, when error is non-null, stores the reason there.
std::optional<EngineFault> EngineFault::Parse(std::string_view text, std::string *error)
{
	auto fail = [&](std::string why) -> std::optional<EngineFault> {
		if (error)
			*error = std::move(why);
		return std::nullopt;
	};
	const auto w = Words(text);
	if (w.empty())
		return fail("missing action");
	EngineFault f;
	if (w[0] == "check")
		f.action = Action::CheckCondition;
	else if (w[0] == "failsense")
		f.action = Action::FailSense;
	else if (w[0] == "status")
		f.action = Action::Status;
	else if (w[0] == "short")
		f.action = Action::ShortData;
	else if (w[0] == "hold")
		f.action = Action::Hold;
	else if (w[0] == "sense")
		f.action = Action::Sense;
	else
		return fail("unknown action " + std::string(w[0]));
	// Both shape the answer of a command that runs.
	f.beforeExecution = f.action != Action::ShortData && f.action != Action::Sense;
	// The word after moves any action past execution, including check, failsense, status and hold,
	// which otherwise start out before it.
	for (size_t i = 1; i < w.size(); i++) {
		uint64_t v = 0;
		// nth=0 makes the nth test fail, so that word falls through every later test and is
		// reported as a bad argument; a number above a key's limit is reported the same way.
		if (KeyNumber(w[i], "key", 0xFF, v))
			f.senseKey = uint8_t(v);
		else if (KeyNumber(w[i], "asc", 0xFF, v))
			f.asc = uint8_t(v);
		else if (KeyNumber(w[i], "ascq", 0xFF, v))
			f.ascq = uint8_t(v);
		else if (KeyNumber(w[i], "status", 0xFF, v))
			f.status = uint8_t(v);
		else if (KeyNumber(w[i], "bytes", 0xFFFFFFFF, v))
			f.shortBytes = uint32_t(v);
		else if (KeyNumber(w[i], "opcode", 0xFF, v))
			f.opcode = int(v);
		else if (KeyNumber(w[i], "type", 0xFFFF, v))
			f.dataType = int(v);
		else if (KeyNumber(w[i], "nth", 0xFFFFFFFF, v) && v >= 1)
			f.nth = uint32_t(v);
		else if (KeyNumber(w[i], "count", 0xFFFFFFFF, v))
			f.count = uint32_t(v);
		else if (w[i] == "after")
			f.beforeExecution = false;
		else
			return fail("bad argument " + std::string(w[i]));
	}
	return f;
}

// Lists the same twenty verbs that OnControl's table holds; a new verb needs an entry here, one in
// kVerbs and a branch in ControlLine.
std::string ScannerEngine::ControlHelp() const
{
	return "sheets N [simplex] [lines=N] [content=N] [doublefeed=LINE] [doublefeed-eject] [jam=LINE] [misfeed]\n"
	       "        [blank=front|back|both]   put N sheets into the feeder (content=N: bare background\n"
	       "        after N lines of each side)\n"
	       "feeder                    sheets left in the feeder\n"
	       "cover open|closed         the feeder cover\n"
	       "media-tray feeder|rear|front   where the media check finds the sheets\n"
	       "lock on|off               the transport lock\n"
	       "lamp-warmup MS            lamp warm-up time after power-on or sleep\n"
	       "button N [long] [function=F]   press a front-panel button\n"
	       "dfd-button N              the double-feed decision button state\n"
	       "ability content-length|power-off|erp|dfd-buttons on|off   what the scanner reports it can\n"
	       "        do: find the page end from the image, a power-off time-out (next inquiry), an ERP\n"
	       "        time-out (by its NVRAM serial number: off gives a serial from before 0BE), the\n"
	       "        double-feed decision buttons (next inquiry)\n"
	       "date [YYYY-MM-DD]         the scanner's calendar (runs with the clock; the first\n"
	       "        scan writes it into NVRAM)\n"
	       "duplex-mode M [group=N]   duplex transfer mode reported to the host\n"
	       "calibration-steps N       steps a calibration takes\n"
	       "cmdfault check|failsense|status|short|hold|sense [key=N] [asc=N] [ascq=N] [status=N]\n"
	       "        [bytes=N] [opcode=N] [type=N] [nth=N] [count=N] [after]   a command-level fault\n"
	       "        (sense: a sense request, the ready test's too, answers with that sense)\n"
	       "cmdfaults-clear           drop the command-level faults\n"
	       "gate                      the hold faults' gate: holding=0|1 entered=N released=N\n"
	       "                          during=N (commands received while one was held)\n"
	       "release [all]             answer the held command (or let the next one through);\n"
	       "                          all: drop the hold faults and answer the held command\n"
	       "nvram                     the NVRAM record (hex) and its counters\n"
	       "nvram-set OFFSET HEX      write bytes (scanner byte order) into the NVRAM record\n"
	       "state                     job, window and settings state\n"
	       "log [clear]               the command log: cdb, status, sense, data\n";
}

// Returns nullopt for an empty line or an unknown first word, leaving the line unclaimed; a known
// verb always gets a reply string, one starting with ERR when its arguments are wrong.
std::optional<std::string> ScannerEngine::OnControl(Firmware &fw, std::string_view line)
{
	const auto w = Words(line);
	if (w.empty())
		return std::nullopt;
	// clang-format off
	static constexpr std::string_view kVerbs[] = { "sheets",
						       "feeder",
						       "cover",
						       "media-tray",
						       "lock",
						       "lamp-warmup",
						       "button",
						       "dfd-button",
						       "ability",
						       "date",
						       "duplex-mode",
						       "calibration-steps",
						       "cmdfault",
						       "cmdfaults-clear",
						       "gate",
						       "release",
						       "nvram",
						       "nvram-set",
						       "state",
						       "log" };
	// clang-format on
	bool known = false;
	// A linear search of the verb table; the words are string_views, so == compares their text.
	for (auto v : kVerbs)
		known = known || v == w[0];
	if (!known)
		return std::nullopt;
	// ControlLine splits the line again and reads w[0] without testing that a word exists, so it
	// relies on the checks above.
	return ControlLine(fw, line);
}

// Each verb's branch tests its own word count and ranges, and a known verb whose words match no
// branch reaches the final bad-arguments reply. Success replies start with OK, multi-line ones end
// with an OK line, and every reply ends in a newline.
std::string ScannerEngine::ControlLine(Firmware &fw, std::string_view line)
{
	const auto w = Words(line);
	const std::string_view verb = w[0];
	auto err = [](std::string why) { return "ERR " + why + "\n"; };
	uint64_t v = 0;

	if (verb == "sheets") {
		// At most 10000 sheets per command; the feeder limit below also caps the total.
		if (w.size() < 2 || !Number(w[1], v) || v == 0 || v > 10000)
			return err("sheets wants a count 1-10000");
		// One spec is built from the options and copied to every sheet of the batch; blank=front
		// followed by blank=back sets both sides, as blank=both does.
		SheetSpec s;
		for (size_t i = 2; i < w.size(); i++) {
			uint64_t n = 0;
			if (w[i] == "simplex")
				s.duplex = false;
			else if (KeyNumber(w[i], "lines", 0xFFFFFF, n))
				s.lines = uint32_t(n);
			else if (KeyNumber(w[i], "doublefeed", 0xFFFFFF, n))
				s.doubleFeedAtLine = int32_t(n);
			else if (w[i] == "doublefeed-eject")
				s.doubleFeedAtEject = true;
			else if (KeyNumber(w[i], "content", 0xFFFFFF, n))
				s.contentLines = uint32_t(n);
			else if (KeyNumber(w[i], "jam", 0xFFFFFF, n))
				s.jamAtLine = int32_t(n);
			else if (w[i] == "misfeed")
				s.misfeed = true;
			else if (w[i] == "blank=front")
				s.blankFront = true;
			else if (w[i] == "blank=back")
				s.blankBack = true;
			else if (w[i] == "blank=both")
				s.blankFront = s.blankBack = true;
			else
				return err("bad argument " + std::string(w[i]));
		}
		// Checked before loading, so a batch that would overflow the feeder adds no sheets at all.
		if (m_feeder.size() + v > kFeederLimit)
			return err("the feeder takes at most " + std::to_string(kFeederLimit) + " sheets");
		std::vector<SheetSpec> sheets(size_t(v), s);
		LoadSheets(sheets);
		return "OK feeder=" + std::to_string(m_feeder.size()) + "\n";
	}
	if (verb == "feeder")
		return "OK feeder=" + std::to_string(m_feeder.size()) + "\n";
	// A wrong or missing state word skips this branch and ends in the bad-arguments reply.
	if (verb == "cover" && w.size() == 2 && (w[1] == "open" || w[1] == "closed")) {
		m_coverOpen = w[1] == "open";
		return "OK\n";
	}
	if (verb == "media-tray" && w.size() == 2 && (w[1] == "feeder" || w[1] == "rear" || w[1] == "front")) {
		m_mediaTray = w[1] == "rear" ? 0x10 : w[1] == "front" ? 0x20 : 0x00;
		return "OK\n";
	}
	if (verb == "lock" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
		m_locked = w[1] == "on";
		return "OK\n";
	}
	// Sets both the warm-up used later and a ready time of Now() plus v, so the lamp starts
	// warming again at once: lamp-warmup 2000 makes it ready 2000 after fw's current time.
	if (verb == "lamp-warmup" && w.size() == 2 && Number(w[1], v) && v <= 600000) {
		m_lampWarmUpMs = v;
		m_lampReadyAt = fw.Now() + v;
		return "OK\n";
	}
	// Button numbers run from 0 to 15; function defaults to 1 and long may appear anywhere after
	// the number, so "button 2 function=3 long" is accepted.
	if (verb == "button" && w.size() >= 2 && Number(w[1], v) && v <= 15) {
		bool longPress = false;
		uint64_t function = 1;
		for (size_t i = 2; i < w.size(); i++) {
			if (w[i] == "long")
				longPress = true;
			else if (!KeyNumber(w[i], "function", 0xFF, function))
				return err("bad argument " + std::string(w[i]));
		}
		PressButton(fw, uint8_t(v), longPress, uint8_t(function));
		return "OK\n";
	}
	// Needs exactly a name and on or off; erp goes through SetErpAbility, while the other
	// abilities are plain flags.
	if (verb == "ability" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
		const bool on = w[2] == "on";
		if (w[1] == "content-length")
			m_contentLengthAbility = on;
		else if (w[1] == "power-off")
			m_powerOffAbility = on;
		else if (w[1] == "erp")
			SetErpAbility(on);
		else if (w[1] == "dfd-buttons")
			m_dfdButtonsAbility = on;
		else
			return err("unknown ability " + std::string(w[1]));
		return "OK\n";
	}
	if (verb == "date" && w.size() <= 2) {
		if (w.size() == 2) {
			unsigned y = 0, m = 0, d = 0;
			char tail = 0;
			// sscanf returns 4 when anything follows the day, because %c then matches, so only an
			// exact date gives 3; the copy to std::string supplies the terminator a string_view
			// lacks. A month or day of 0 passes these checks and is left to SetDate, whose false
			// result also gives this error.
			if (std::sscanf(std::string(w[1]).c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) != 3 ||
			    y < 1980 || y > 2099 || m > 12 || d > 31 ||
			    !SetDate(fw, uint16_t(y), uint8_t(m), uint8_t(d)))
				return err("date wants a day YYYY-MM-DD from 1980 to 2099");
		}
		// With no argument this branch only reports the calendar.
		return "OK " + Today(fw) + "\n";
	}
	if (verb == "dfd-button" && w.size() == 2 && Number(w[1], v) && v <= 3) {
		m_dfdButton = uint8_t(v);
		return "OK\n";
	}
	// The mode runs from 0 to 7; a group= third word sets the group size up to 0xFFFF, and without
	// it the current m_groupLines is passed back unchanged.
	if (verb == "duplex-mode" && w.size() >= 2 && Number(w[1], v) && v <= 7) {
		uint64_t group = m_groupLines;
		if (w.size() == 3 && !KeyNumber(w[2], "group", 0xFFFF, group))
			return err("bad argument " + std::string(w[2]));
		SetDuplexTransferMode(uint8_t(v), uint16_t(group));
		return "OK\n";
	}
	if (verb == "calibration-steps" && w.size() == 2 && Number(w[1], v) && v <= 0xFFFF) {
		m_calibrationSteps = uint32_t(v);
		return "OK\n";
	}
	if (verb == "cmdfault") {
		std::string why;
		// find locates the verb itself, the line's first word, and 8 is the length of "cmdfault",
		// so Parse sees only the words after it.
		auto f = EngineFault::Parse(line.substr(line.find("cmdfault") + 8), &why);
		if (!f)
			return err(why);
		AddFault(*f);
		return "OK\n";
	}
	// Only the fault list is cleared; m_gate is not touched here, and "release all" is the verb
	// that also answers a held command.
	if (verb == "cmdfaults-clear") {
		m_faults.clear();
		return "OK\n";
	}
	if (verb == "gate" && w.size() == 1) {
		return "OK holding=" + std::to_string(m_gate.holding) + " entered=" + std::to_string(m_gate.entered) +
		       " released=" + std::to_string(m_gate.released) + " during=" + std::to_string(m_gate.during) +
		       "\n";
	}
	// "release" alone calls Release; "release all" calls OpenGate.
	if (verb == "release" && (w.size() == 1 || (w.size() == 2 && w[1] == "all"))) {
		if (w.size() == 2)
			OpenGate(fw);
		else
			Release(fw);
		return "OK\n";
	}
	if (verb == "nvram") {
		// FirstScanText reads up to byte 39 of this record.
		const auto r = NvramRecord();
		const EngineCounters &c = m_counters;
		return "nvram=" + Hex(r.data(), r.size()) + "\nadf-simplex=" + std::to_string(c.adfSimplex) +
		       "\nadf-duplex=" + std::to_string(c.adfDuplex) + "\nroller=" + std::to_string(c.roller) +
		       "\nmultifeed=" + std::to_string(c.multifeed) + "\njam=" + std::to_string(c.jam) +
		       "\npower-off=" + std::to_string(m_powerOff) + "\nerp=" + std::to_string(m_erp) +
		       "\nfirst-scan=" + FirstScanText(r.data()) +
		       "\nfirmware-writes-refused=" + std::to_string(m_firmwareWrites) + "\nOK\n";
	}
	if (verb == "nvram-set" && w.size() == 3 && Number(w[1], v)) {
		const std::string_view hex = w[2];
		// The bytes go into a copy, and SetNvramRecord runs only after every pair has parsed, so a
		// bad digit writes nothing.
		auto record = NvramRecord();
		// The offset is tested first so that record.size() - v cannot wrap; with a 64-byte record,
		// offset 62 takes AABB but refuses AABBCC.
		if (hex.size() % 2 != 0 || v > record.size() || hex.size() / 2 > record.size() - v)
			return err("nvram-set wants an offset and whole bytes inside the record");
		for (size_t i = 0; i < hex.size() / 2; i++) {
			uint64_t byte = 0;
			// Prefixing 0x makes Number read each pair in base 16.
			if (!Number("0x" + std::string(hex.substr(2 * i, 2)), byte))
				return err("nvram-set wants hexadecimal bytes");
			record[v + i] = uint8_t(byte);
		}
		SetNvramRecord(record);
		return "OK\n";
	}
	if (verb == "state") {
		// The window shows as - until geometry is set, and a window-refused line appears only when
		// a refusal reason is stored.
		return "window=" + (m_geometry ? Hex(m_window.data(), m_window.size()) : std::string("-")) +
		       (m_windowRefusal.empty() ? std::string() : "\nwindow-refused=" + m_windowRefusal) +
		       "\nreserved=" + std::to_string(m_jobReserved) + "\nscanning=" + std::to_string(m_scanning) +
		       "\nsheets-scanned=" + std::to_string(m_sheetNumber) +
		       "\nfeeder=" + std::to_string(m_feeder.size()) + "\nasleep=" + std::to_string(m_asleep) +
		       "\nled=" + std::to_string(m_led) + "\ntray-height=" + std::to_string(m_trayHeight) +
		       "\npower-saving=" + std::to_string(m_counters.powerSaving) +
		       "\npower-off=" + std::to_string(m_powerOff) + "\nerp=" + std::to_string(m_erp) +
		       "\ntrunc-head=" + std::to_string(m_truncHead) + "\ntrunc-tail=" + std::to_string(m_truncTail) +
		       "\nlcd-language=" + std::to_string(m_lcdLanguage) + "\nOK\n";
	}
	if (verb == "log") {
		if (w.size() == 2 && w[1] == "clear") {
			m_log.clear();
			return "OK\n";
		}
		std::string t;
		for (const CommandLogEntry &e : m_log) {
			char sense[32];
			// Sense key, ASC and ASCQ as two hex digits each, joined by slashes.
			snprintf(sense, sizeof(sense), "%02X/%02X/%02X", e.senseKey, e.asc, e.ascq);
			// out shows the bytes sent by the host, or - when there were none; in is the data-in
			// count.
			t += "cdb=" + Hex(e.cdb.data(), e.cdb.size()) + " status=" + std::to_string(e.status) +
			     " sense=" + sense + " in=" + std::to_string(e.dataIn) + " out=" +
			     (e.dataOut.empty() ? std::string("-") : Hex(e.dataOut.data(), e.dataOut.size())) +
			     (e.abandoned ? " abandoned" : "") + "\n";
		}
		// The closing line carries the number of entries listed.
		return t + "OK " + std::to_string(m_log.size()) + "\n";
	}
	return err("bad arguments for " + std::string(verb));
}

// An empty serial falls back to EMU0001. Without a profile the engine is returned as built; with
// one, every line must succeed, or the engine is discarded and nullptr returned.
std::unique_ptr<CommandHandler> CreateCommandEngine(const EngineOptions &options, std::string *error)
{
	auto engine = std::make_unique<ScannerEngine>(options.serial.empty() ? "EMU0001" : options.serial);
	if (options.profileFile.empty())
		return engine;
	// A profile is a list of control commands run at start (comments: #).
	std::ifstream in(options.profileFile);
	if (!in) {
		if (error)
			*error = "cannot read profile " + options.profileFile;
		return nullptr;
	}
	// Commands that take a Firmware, such as lamp-warmup, button, date and release, are given this
	// local one, not the one the engine is later installed on.
	Firmware scratch; // the profile sets state, not transfers
	std::string line;
	// Counts every line read, including comments and blank ones, so the number in an error matches
	// the file.
	int number = 0;
	while (std::getline(in, line)) {
		number++;
		// Only an empty line or one starting with # is skipped; a line of spaces, or a lone
		// carriage return, reaches OnControl with no words, gets nullopt and fails as an unknown
		// command.
		if (line.empty() || line[0] == '#')
			continue;
		auto answer = engine->OnControl(scratch, line);
		// rfind at position 0 tests only for an ERR prefix; the reply, newline included, is copied
		// into the error as it stands.
		if (!answer || answer->rfind("ERR", 0) == 0) {
			if (error)
				*error = options.profileFile + ":" + std::to_string(number) + ": " +
					 (answer ? *answer : "unknown command");
			return nullptr;
		}
	}
	return engine;
}

} // namespace m71k::emu
