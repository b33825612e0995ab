/*
 * Parses and runs control-channel lines against the firmware. Run splits off the first word,
 * handles the transport's own verbs directly on the Firmware and on the shared pace value, and
 * passes any other line, whole, to the engine's OnControl when an engine is set. Every answer ends
 * in a line starting with OK or ERR. The helpers ParseHex, EndpointByName and Decimal turn
 * arguments into bytes, endpoint addresses and numbers, and each yields nullopt on bad input.
 */
#include "emulator/server/control_channel.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

namespace m71k::emu {

namespace {

// Bulk-in data given on the control channel as hexadecimal bytes; blanks
// and colons may separate them.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text)
{
	std::vector<uint8_t> out;
	// A lone dash is the only way to ask for a zero-length unit, because Run rejects an empty
	// argument.
	if (text == "-")
		return out; // a zero-length unit
	// hi holds the pending high nibble, or -1 when the next digit starts a new byte; separators
	// are skipped even between the two digits of one byte, so "1 2" gives 0x12.
	int hi = -1;
	for (char c : text) {
		int v;
		if (c >= '0' && c <= '9')
			v = c - '0';
		else if (c >= 'a' && c <= 'f')
			v = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			v = c - 'A' + 10;
		else if (c == ' ' || c == ':')
			continue;
		else
			return std::nullopt;
		if (hi < 0) {
			hi = v;
		} else {
			// Example: "a5" sets hi=10 and then v=5, so 10<<4|5 gives 0xA5.
			out.push_back(uint8_t(hi << 4 | v));
			hi = -1;
		}
	}
	// An odd count of digits leaves a dangling nibble, so "abc" is rejected rather than padded.
	if (hi >= 0)
		return std::nullopt;
	return out;
}

std::optional<uint8_t> EndpointByName(std::string_view name)
{
	if (name == "bulkin")
		return kEpBulkIn;
	if (name == "bulkout")
		return kEpBulkOut;
	if (name == "interrupt")
		return kEpInterruptIn;
	if (name == "control")
		return kEpControl;
	return std::nullopt;
}

// Returns the first word (split at blanks or tabs) and the rest with its leading blanks removed:
// "clock  advance 5" gives ("clock", "advance 5"). An all-blank line gives two empty views; a
// single word gives an empty rest. Trailing blanks stay in the rest.
std::pair<std::string_view, std::string_view> SplitWord(std::string_view line)
{
	const size_t b = line.find_first_not_of(" \t");
	if (b == std::string_view::npos)
		return {};
	line.remove_prefix(b);
	const size_t e = line.find_first_of(" \t");
	if (e == std::string_view::npos)
		return { line, {} };
	std::string_view rest = line.substr(e);
	// find_first_not_of gives npos when the rest is only blanks; std::min caps it, so the whole
	// rest is removed and the view becomes empty.
	rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
	return { line.substr(0, e), rest };
}

// A decimal number that is the whole text.
std::optional<uint64_t> Decimal(std::string_view text)
{
	uint64_t v = 0;
	const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
	// For an unsigned type, from_chars takes no sign and no leading blanks, and it stops at the
	// first non-digit. So "12x" fails the end check, and a value above 2^64-1 fails with
	// result_out_of_range.
	if (text.empty() || ec != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return v;
}

} // namespace

ControlChannel::ControlChannel(Firmware &firmware, CommandHandler *engine, std::atomic<uint64_t> &paceBytesPerSecond)
    : m_firmware(firmware), m_engine(engine), m_pace(paceBytesPerSecond)
{
}

std::string ControlChannel::Help()
{
	return "help                      this list\n"
	       "status                    plug state, hang, endless data, queued bulk-in bytes\n"
	       "counters                  transfers seen so far, one name=value per line\n"
	       "unplug                    the device leaves the bus (the USB socket goes away)\n"
	       "replug                    the device comes back in power-on state\n"
	       "fault POINT ACTION [arg=N] [nth=N] [count=N] [opcode=N] [type=N]\n"
	       "                          inject a transfer fault; POINT open|control|bulkout|bulkin|\n"
	       "                          interrupt|clearhalt|any; ACTION stall|timeout|hang|short|\n"
	       "                          notconnected|stale|endless|refuse|unplug; nth: the first\n"
	       "                          matching transfer that fires (1 = next); count: how many\n"
	       "                          fire (0 = all); arg: bytes for short and stale\n"
	       "faults                    list the faults not yet used up\n"
	       "clear-faults              drop every fault; ends a hang and endless data\n"
	       "bulkin HEX|-              queue one bulk-in unit (\"-\" = zero-length unit)\n"
	       "interrupt HEX             queue one interrupt-in report\n"
	       "stall bulkin|bulkout|interrupt|control   halt an endpoint\n"
	       "clock [advance MS]        show the virtual clock, or move it on\n"
	       "pace [BYTES_PER_S]        show or set the most bulk-in bytes per second the\n"
	       "                          device delivers, in real time (0 = as fast as it can)\n";
}

std::string ControlChannel::Run(std::string_view line)
{
	Firmware &fw = m_firmware;
	const auto [verb, rest] = SplitWord(line);
	// A blank or all-whitespace line has no verb.
	if (verb.empty())
		return "ERR empty command\n";
	if (verb == "help") {
		std::string text = Help();
		// The engine's commands are listed after the transport's, and the closing OK line comes
		// last.
		if (m_engine)
			text += m_engine->ControlHelp();
		return text + "OK\n";
	}
	if (verb == "status") {
		// std::to_string of a bool prints the promoted integer, so a typical answer reads "OK
		// plugged=1 hung=0 endless=0 bulkin-bytes=0".
		return "OK plugged=" + std::to_string(fw.IsPlugged()) + " hung=" + std::to_string(fw.IsHung()) +
		       " endless=" + std::to_string(fw.IsEndless()) +
		       " bulkin-bytes=" + std::to_string(fw.BulkInBytesQueued()) + "\n";
	}
	if (verb == "counters") {
		const Counters &s = fw.Stats();
		std::string t;
		auto add = [&](const char *name, uint64_t v) {
			t += std::string(name) + "=" + std::to_string(v) + "\n";
		};
		add("opens", s.opens);
		add("refused-opens", s.refusedOpens);
		add("closes", s.closes);
		add("controls", s.controls);
		add("commands", s.commands);
		add("bulk-outs", s.bulkOuts);
		add("bulk-out-bytes", s.bulkOutBytes);
		add("bulk-ins", s.bulkIns);
		add("bulk-in-bytes", s.bulkInBytes);
		add("interrupt-ins", s.interruptIns);
		add("clear-halts", s.clearHalts);
		add("stalls", s.stalls);
		add("faults-fired", s.faultsFired);
		add("interrupt-waiters", s.interruptWaiters);
		add("interrupt-waiters-max", s.interruptWaitersMax);
		return t + "OK\n";
	}
	if (verb == "unplug") {
		fw.Unplug();
		return "OK\n";
	}
	if (verb == "replug") {
		fw.Replug();
		return "OK\n";
	}
	if (verb == "fault") {
		std::string why;
		const auto rule = FaultRule::Parse(rest, &why);
		if (!rule)
			return "ERR " + why + "\n";
		fw.AddFault(*rule);
		// The answer echoes the parsed rule in text form, so the caller sees the defaults filled
		// in.
		return "OK " + rule->ToString() + "\n";
	}
	if (verb == "faults") {
		std::string t;
		for (const auto &r : fw.Faults())
			t += r.ToString() + "\n";
		return t + "OK\n";
	}
	if (verb == "clear-faults") {
		fw.ClearFaults();
		return "OK\n";
	}
	if (verb == "bulkin" || verb == "interrupt") {
		const auto bytes = ParseHex(rest);
		// An empty argument is refused here, although ParseHex would turn it into zero bytes. "-"
		// must be given instead, and this applies to both verbs: "interrupt -" queues an empty
		// report.
		if (!bytes || rest.empty())
			return "ERR expected hexadecimal bytes\n";
		if (verb == "bulkin")
			fw.QueueBulkIn(*bytes);
		else
			fw.QueueInterrupt(*bytes);
		// Answers the count of bytes queued: "bulkin 01:02 03" gives "OK 3".
		return "OK " + std::to_string(bytes->size()) + "\n";
	}
	if (verb == "stall") {
		// The name must be the whole rest of the line, so "stall bulkin x" fails.
		const auto ep = EndpointByName(rest);
		if (!ep)
			return "ERR expected bulkin, bulkout, interrupt or control\n";
		fw.Stall(*ep);
		return "OK\n";
	}
	if (verb == "clock") {
		if (!rest.empty()) {
			// "clock advance 250" splits into "advance" and "250"; a missing or non-numeric count
			// fails through Decimal. Either way, the answer is the clock after any advance.
			const auto [word, ms] = SplitWord(rest);
			const auto v = Decimal(ms);
			if (word != "advance" || !v)
				return "ERR usage: clock [advance MS]\n";
			fw.AdvanceClock(*v);
		}
		return "OK " + std::to_string(fw.Now()) + "\n";
	}
	if (verb == "pace") {
		if (!rest.empty()) {
			const auto v = Decimal(rest);
			if (!v)
				return "ERR usage: pace [BYTES_PER_S] (0 = unpaced)\n";
			// The store is atomic because the server thread reads this value outside this call.
			m_pace.store(*v);
		}
		return "OK pace=" + std::to_string(m_pace.load()) + "\n";
	}
	if (m_engine) {
		// The engine gets the original line with the verb included. A missing final line feed is
		// added, so the answer still ends in one; an empty answer becomes a bare line feed.
		if (auto answer = m_engine->OnControl(fw, line)) {
			if (answer->empty() || answer->back() != '\n')
				answer->push_back('\n');
			return *answer;
		}
	}
	return "ERR unknown command '" + std::string(verb) + "' (try help)\n";
}

} // namespace m71k::emu
