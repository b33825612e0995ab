// m71k-soak: the reliability run before a release. Eight clients contend
// for one emulator program (scans through m71k-scan, admin calls through
// m71k-lldctl, mixed) while faults are injected through m71k-emuctl at
// random moments and random clients are killed with SIGKILL. Every page a
// scan leaves under its final name is read back and checked line by line
// against the emulator's stamps. At the end the scanner must still scan.
//
// A loss is: a page under its final name that is not whole, a scan that
// exits 0 without its pages, a client that dies of a signal it was not
// sent, a client that runs past its bound (a hang), or a scanner left
// unusable. The run prints its cases, failures, pages checked and hangs,
// and exits 1 on any loss (2 when it could not run at all).
//
// "Busy" (another process holds the scanner) and every documented failure
// exit are expected outcomes under contention and faults, not losses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/scan_e2e_support.h"

namespace {

namespace fs = std::filesystem;
namespace e2e = m71k::e2e;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every scan asks for letter pages (11 inches) of sheets as long as the
// window: a whole page has 11 lines per dot of resolution.
constexpr uint32_t kPageInches = 11;
constexpr int kClients = 8;
// A client still running after this long hangs: the driver's own
// time-outs end every failed transfer well within it.
constexpr auto kClientBound = 120s;
constexpr auto kControlBound = 10s;

const char kUsage[] = "Usage: m71k-soak --bin DIR [--minutes M] [--seed N] [--keep]\n"
		      "\n"
		      "Eight clients (m71k-scan and m71k-lldctl) contend for one m71k-scanner-emu\n"
		      "while faults are injected through m71k-emuctl and clients are killed at\n"
		      "random; every page written is checked against the emulator's line stamps.\n"
		      "\n"
		      "  --bin DIR     the build tree holding tools/m71k-scan, tools/lldctl/m71k-lldctl,\n"
		      "                emulator/server/m71k-scanner-emu and emulator/server/m71k-emuctl\n"
		      "  --minutes M   how long to start new cases (default 1; decimals allowed)\n"
		      "  --seed N      random seed (default: from the clock; printed)\n"
		      "  --keep        keep the work folder (always kept after a loss)\n"
		      "\n"
		      "Exit: 0 no loss, 1 a loss (pages, hangs, crashes, scanner unusable), 2 could not run.\n";

struct Programs {
	std::string scan, lldctl, emu, emuctl;
};

// A child process with its output in files of the case folder.
pid_t Spawn(const std::vector<std::string> &args, const std::string &dir, const std::string &out,
	    const std::string &err)
{
	std::vector<std::string> copy = args;
	std::vector<char *> argv;
	for (auto &a : copy)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const pid_t pid = ::fork();
	if (pid == 0) {
		const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (o < 0 || e < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
		    ::chdir(dir.c_str()) != 0)
			::_exit(127);
		::execv(argv[0], argv.data());
		::_exit(127);
	}
	return pid;
}

std::string ReadFile(const std::string &path)
{
	std::string text;
	if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
		char buf[4096];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
			text.append(buf, n);
		std::fclose(f);
	}
	return text;
}

// Waits for a child up to `bound`; kills it after that. -1: hung.
int WaitBounded(pid_t pid, Clock::duration bound, int *signal = nullptr)
{
	const auto end = Clock::now() + bound;
	int status = 0;
	while (::waitpid(pid, &status, WNOHANG) == 0) {
		if (Clock::now() > end) {
			::kill(pid, SIGKILL);
			::waitpid(pid, &status, 0);
			return -1;
		}
		::poll(nullptr, 0, 10);
	}
	if (WIFSIGNALED(status)) {
		if (signal)
			*signal = WTERMSIG(status);
		return 128 + WTERMSIG(status);
	}
	return WEXITSTATUS(status);
}

class Soak
{
public:
	Soak(Programs p, std::string work, uint64_t seed) : m_p(std::move(p)), m_work(std::move(work)), m_rng(seed) {}
	~Soak() { StopEmulator(); }

	bool StartEmulator();
	void StopEmulator();
	void Run(std::chrono::duration<double> length);
	bool FinalCheck();
	int Report() const;

private:
	enum class Kind { Scan, Admin };
	struct Client {
		pid_t pid = 0;
		Kind kind = Kind::Scan;
		int id = 0;
		std::string dir, what;
		bool duplex = false;
		uint32_t dpi = 100;
		bool killed = false; // we sent SIGKILL
		Clock::time_point started;
	};

	std::string Control(const std::string &line);
	int CheckedScan(const std::string &name, bool duplex);
	void StartClient();
	void Finish(Client &c, int exit, int signal);
	void CheckPages(const Client &c, int exit);
	void InjectFault();
	int Feeder();
	void Refill();
	void Loss(const std::string &what);
	int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
	template <class T> const T &PickOf(const std::vector<T> &v) { return v[size_t(Pick(int(v.size())))]; }

	Programs m_p;
	std::string m_work, m_emuDir, m_device;
	std::mt19937_64 m_rng;
	pid_t m_emu = 0;
	std::vector<Client> m_clients;
	int m_nextId = 1;
	bool m_unplugged = false, m_coverOpen = false;
	Clock::time_point m_restoreAt {};

	// Figures.
	std::map<std::string, int> m_cases; // "scan exit 0", "lldctl info exit 7", ...
	std::map<std::string, int> m_faults;
	int m_pages = 0, m_hangs = 0, m_kills = 0, m_started = 0;
	std::vector<std::string> m_losses;
	std::string m_lastError; // of the last CheckedScan
	int m_lastPages = 0;
};

std::string Soak::Control(const std::string &line)
{
	std::vector<std::string> args { m_p.emuctl, "--dir", m_emuDir };
	size_t b = 0;
	while (b < line.size()) {
		const size_t e = line.find(' ', b);
		args.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
		b = e == std::string::npos ? line.size() : e + 1;
	}
	const std::string out = m_work + "/emuctl.out", err = m_work + "/emuctl.err";
	const pid_t pid = Spawn(args, m_work, out, err);
	if (WaitBounded(pid, kControlBound) != 0) {
		Loss("m71k-emuctl '" + line + "' failed or hung: " + ReadFile(err));
		return {};
	}
	return ReadFile(out);
}

bool Soak::StartEmulator()
{
	m_emuDir = m_work + "/emu";
	::mkdir(m_emuDir.c_str(), 0700);
	::setenv("M71K_EMU_DIR", m_emuDir.c_str(), 1);
	const std::string out = m_work + "/emu.out";
	m_emu = Spawn({ m_p.emu, "--dir", m_emuDir, "--serial", "SOAK0001", "--present" }, m_work, out,
		      m_work + "/emu.err");
	// Ready when it prints the device path.
	const auto end = Clock::now() + 30s;
	while (Clock::now() < end) {
		const std::string text = ReadFile(out);
		if (const size_t nl = text.find('\n'); nl != std::string::npos) {
			m_device = text.substr(0, nl);
			return true;
		}
		int status = 0;
		if (::waitpid(m_emu, &status, WNOHANG) == m_emu) {
			m_emu = 0;
			break;
		}
		::poll(nullptr, 0, 20);
	}
	std::fprintf(stderr, "m71k-soak: the emulator did not start: %s\n", ReadFile(m_work + "/emu.err").c_str());
	return false;
}

void Soak::StopEmulator()
{
	if (!m_emu)
		return;
	::kill(m_emu, SIGTERM);
	if (WaitBounded(m_emu, 10s) < 0)
		Loss("the emulator did not stop on SIGTERM");
	m_emu = 0;
}

void Soak::Loss(const std::string &what)
{
	m_losses.push_back(what);
	std::fprintf(stderr, "m71k-soak: LOSS: %s\n", what.c_str());
}

void Soak::StartClient()
{
	Client c;
	c.id = m_nextId++;
	c.dir = m_work + "/case" + std::to_string(c.id);
	::mkdir(c.dir.c_str(), 0700);
	std::vector<std::string> args;
	if (Pick(4) != 0) {
		c.kind = Kind::Scan;
		c.duplex = Pick(2) == 0;
		const std::string mode = PickOf<std::string>({ "gray", "color", "lineart" });
		const std::string format = PickOf<std::string>({ "pnm", "tiff" });
		c.dpi = uint32_t(PickOf<int>({ 100, 150, 200 }));
		args = { m_p.scan,
			 "--device",
			 m_device,
			 "--source",
			 c.duplex ? "duplex" : "front",
			 "--mode",
			 mode,
			 "--resolution",
			 std::to_string(c.dpi),
			 "--page-size",
			 "letter",
			 "--format",
			 format,
			 "--output",
			 format == "pnm" ? "p" : "scan.tiff",
			 "--wait",
			 PickOf<std::string>({ "0", "1", "3" }),
			 "--quiet" };
		if (Pick(3) == 0)
			args.insert(args.end(), { "--double-feed", PickOf<std::string>({ "stop", "continue" }) });
		c.what = "scan " + std::string(c.duplex ? "duplex " : "front ") + mode + " " + format;
	} else {
		c.kind = Kind::Admin;
		const std::string command = PickOf<std::string>({ "info", "current", "supported", "reset-counter" });
		args = { m_p.lldctl, "--device", m_device, "--timeout", PickOf<std::string>({ "0", "1000", "3000" }),
			 command };
		if (command == "reset-counter")
			args.push_back("RollerScanCount");
		c.what = "lldctl " + command;
	}
	// The command beside its output, to run a lost case again by hand.
	if (std::FILE *f = std::fopen((c.dir + "/command").c_str(), "w")) {
		for (const std::string &a : args)
			std::fprintf(f, "'%s' ", a.c_str());
		std::fputc('\n', f);
		std::fclose(f);
	}
	c.pid = Spawn(args, c.dir, c.dir + "/stdout", c.dir + "/stderr");
	c.started = Clock::now();
	m_started++;
	m_clients.push_back(std::move(c));
}

// Every row from `from` on is the same as row `from`: padding, not image.
bool PaddedFrom(const e2e::Page &page, uint32_t from)
{
	for (uint32_t row = from + 1; row < page.rows.size(); row++)
		if (page.rows[row] != page.rows[from])
			return false;
	return from < page.rows.size();
}

void Soak::CheckPages(const Client &c, int exit)
{
	const bool doubleFed =
		ReadFile(c.dir + "/stderr").find("went through together with another sheet") != std::string::npos;
	int pages = 0;
	std::map<uint32_t, std::set<uint8_t>> sides; // sheet stamp -> sides written
	auto check = [&](const std::string &name, const e2e::Page &page) {
		pages++;
		m_pages++;
		uint32_t sheet = 0;
		uint8_t side = 0;
		if (!e2e::PageStamp(page, sheet, side)) {
			Loss(c.dir + "/" + name + ": the first line carries no stamp (" + c.what + ")");
			return;
		}
		sides[sheet].insert(side);
		int bad = e2e::FirstBadLine(page, sheet, side);
		// A sheet kept after a double feed stops where the scanner
		// stopped it; the driver pads the page to the asked length.
		if (bad > 0 && doubleFed && PaddedFrom(page, uint32_t(bad)))
			bad = -1;
		const uint32_t lines = kPageInches * c.dpi;
		if (bad >= 0 || page.height != lines)
			Loss(c.dir + "/" + name + ": sheet " + std::to_string(sheet) + " side " + std::to_string(side) +
			     " has " + std::to_string(page.height) + " lines of " + std::to_string(lines) +
			     (bad >= 0 ? ", line " + std::to_string(bad) + " out of place" : "") + " (" + c.what +
			     ", exit " + std::to_string(exit) + ")");
		else if (name.find("-back") != std::string::npos
				 ? side != 1
				 : name.find("-front") != std::string::npos && side != 0)
			Loss(c.dir + "/" + name + ": holds the other side's lines (" + c.what + ")");
	};
	for (const std::string &name : e2e::FilesIn(c.dir)) {
		if (name == "stdout" || name == "stderr" || name == "command" || name[0] == '.')
			continue; // spools and unfinished files are not under a final name
		const std::string path = c.dir + "/" + name;
		if (name.ends_with(".tiff")) {
			for (const e2e::Page &page : e2e::ReadTiff(path))
				check(name, page);
		} else {
			e2e::Page page;
			if (!e2e::ReadPnm(path, page)) {
				Loss(path + ": a file under its final name that does not read (" + c.what + ")");
				continue;
			}
			check(name, page);
		}
	}
	if (exit == 0 && pages == 0)
		Loss(c.dir + ": exit 0 without a page (" + c.what + ")");
	if (exit == 0 && c.duplex)
		for (const auto &[sheet, s] : sides)
			if (s.size() != 2)
				Loss(c.dir + ": exit 0 with one side of sheet " + std::to_string(sheet) + " (" +
				     c.what + ")");
}

void Soak::Finish(Client &c, int exit, int signal)
{
	std::string key = c.kind == Kind::Scan ? "m71k-scan" : c.what;
	if (exit < 0) {
		m_hangs++;
		Loss(c.dir + ": " + c.what + " still ran after " +
		     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kClientBound).count()) + " s");
		key += " hung";
	} else if (c.killed) {
		key += " killed";
	} else if (signal) {
		Loss(c.dir + ": " + c.what + " died of signal " + std::to_string(signal) + ": " +
		     ReadFile(c.dir + "/stderr"));
		key += " crashed";
	} else {
		key += " exit " + std::to_string(exit);
		// Usage errors (1) mean the soak asked wrongly; the other exits
		// are what the programs document for scanner and driver faults.
		const bool documented =
			c.kind == Kind::Scan ? exit == 0 || (exit >= 2 && exit <= 11) : exit == 0 || exit == 2;
		if (!documented)
			Loss(c.dir + ": " + c.what + " exit " + std::to_string(exit) + ": " +
			     ReadFile(c.dir + "/stderr"));
	}
	m_cases[key]++;
	if (c.kind == Kind::Scan)
		CheckPages(c, exit < 0 || c.killed ? -1 : exit);
}

// The fault table of the driver-faults work, at a random next command.
void Soak::InjectFault()
{
	const std::string nth = std::to_string(1 + Pick(60));
	struct Rule {
		const char *name;
		std::string line;
	};
	const std::vector<Rule> rules = {
		{ "unit attention", "cmdfault check key=6 asc=0x28 ascq=0 opcode=0xA8 type=0 nth=" + nth + " count=1" },
		{ "busy", "cmdfault status status=8 opcode=0xA8 type=0 nth=" + nth + " count=1" },
		{ "short bulk-in", "fault bulkin short arg=100 opcode=0xA8 type=0 nth=" + nth + " count=1" },
		{ "cover at next sheet",
		  "cmdfault check key=2 asc=0x80 ascq=0x02 opcode=0xE6 nth=" + nth + " count=1" },
		{ "bulk-in time-out", "fault bulkin timeout nth=" + nth + " count=1" },
		{ "jam", "sheets 1 jam=" + std::to_string(Pick(1000)) },
		{ "double feed", "sheets 1 doublefeed=" + std::to_string(Pick(1000)) },
		{ "cover open", "cover open" },
		{ "unplug", "unplug" },
	};
	const Rule &r = PickOf(rules);
	if ((r.line == "unplug" && m_unplugged) || (r.line == "cover open" && m_coverOpen))
		return;
	if (Control(r.line).rfind("OK", 0) != 0)
		return;
	m_faults[r.name]++;
	if (r.line == "unplug")
		m_unplugged = true;
	if (r.line == "cover open")
		m_coverOpen = true;
	if (m_unplugged || m_coverOpen)
		m_restoreAt = Clock::now() + std::chrono::milliseconds(500 + Pick(2500));
}

// Sheets in the feeder; -1 when the emulator does not say (unplugged).
int Soak::Feeder()
{
	const std::string feeder = Control("feeder");
	const size_t at = feeder.find("feeder=");
	return at == std::string::npos ? -1 : std::atoi(feeder.c_str() + at + 7);
}

void Soak::Refill()
{
	const int n = Feeder();
	if (n >= 0 && n < 3)
		Control("sheets " + std::to_string(2 + Pick(4)));
}

void Soak::Run(std::chrono::duration<double> length)
{
	const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
	auto nextFault = Clock::now() + 1s;
	auto nextRefill = Clock::now();
	while (Clock::now() < end || !m_clients.empty()) {
		for (auto it = m_clients.begin(); it != m_clients.end();) {
			int status = 0;
			const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
			if (done == it->pid) {
				Finish(*it, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status),
				       WIFSIGNALED(status) ? WTERMSIG(status) : 0);
				it = m_clients.erase(it);
			} else if (Clock::now() - it->started > kClientBound) {
				::kill(it->pid, SIGKILL);
				::waitpid(it->pid, &status, 0);
				Finish(*it, -1, 0);
				it = m_clients.erase(it);
			} else {
				++it;
			}
		}
		if (m_restoreAt != Clock::time_point {} && Clock::now() >= m_restoreAt) {
			if (m_unplugged && Control("replug").rfind("OK", 0) == 0)
				m_unplugged = false;
			if (m_coverOpen && Control("cover closed").rfind("OK", 0) == 0)
				m_coverOpen = false;
			m_restoreAt = {};
		}
		if (Clock::now() < end) {
			if (Clock::now() >= nextRefill) {
				Refill();
				nextRefill = Clock::now() + 500ms;
			}
			while (m_clients.size() < size_t(kClients))
				StartClient();
			if (Clock::now() >= nextFault) {
				InjectFault();
				// A fault every few seconds: most cases meet one, and
				// some scans still run clean between them.
				nextFault = Clock::now() + std::chrono::milliseconds(1500 + Pick(3500));
			}
			if (Pick(40) == 0) {
				Client &victim = m_clients[size_t(Pick(int(m_clients.size())))];
				if (!victim.killed) {
					victim.killed = true;
					m_kills++;
					::kill(victim.pid, SIGKILL);
				}
			}
		}
		::poll(nullptr, 0, 50);
	}
}

// One scan the final check makes, with --wait long enough for a client
// that still lets go; its pages are checked like every other.
int Soak::CheckedScan(const std::string &name, bool duplex)
{
	Client c;
	c.id = m_nextId++;
	c.dir = m_work + "/" + name;
	c.duplex = duplex;
	c.what = name + (duplex ? " duplex" : " front") + " gray pnm";
	::mkdir(c.dir.c_str(), 0700);
	const pid_t pid = Spawn({ m_p.scan, "--device", m_device, "--source", duplex ? "duplex" : "front", "--mode",
				  "gray", "--page-size", "letter", "--resolution", "100", "--format", "pnm", "--output",
				  "p", "--wait", "30", "--quiet" },
				c.dir, c.dir + "/stdout", c.dir + "/stderr");
	int signal = 0;
	const int exit = WaitBounded(pid, kClientBound, &signal);
	m_started++;
	Finish(c, exit, signal);
	m_lastError = ReadFile(c.dir + "/stderr");
	m_lastPages = 0;
	for (const std::string &file : e2e::FilesIn(c.dir))
		m_lastPages += file.ends_with(".pgm") ? 1 : 0;
	return exit;
}

// After the run: faults cleared and the scanner back; the sheets left in
// the feeder (jammed and double-fed ones among them) are scanned out, and
// then a clean duplex scan of two sheets and an admin call must work.
bool Soak::FinalCheck()
{
	Control("clear-faults");
	Control("cmdfaults-clear");
	if (m_unplugged)
		Control("replug");
	Control("cover closed");
	// Every drain scan takes at least one sheet out (a jammed or
	// double-fed one stops it), so the feeder empties within its count.
	const int loaded = std::max(Feeder(), 0);
	int exit = -1;
	for (int i = 0; i <= loaded + 2 && exit != 3; i++)
		exit = CheckedScan("drain" + std::to_string(i), false);
	if (exit != 3) {
		Loss("the scanner is left unusable: " + std::to_string(loaded) + " sheets left in the feeder after " +
		     std::to_string(loaded + 3) + " scans (last exit " + std::to_string(exit) + "): " + m_lastError);
		return false;
	}
	Control("sheets 2");
	exit = CheckedScan("final", true);
	if (exit != 0 || m_lastPages != 4) {
		Loss("the scanner is left unusable: a clean duplex scan of 2 sheets ended with exit " +
		     std::to_string(exit) + " and " + std::to_string(m_lastPages) + " pages: " + m_lastError);
		return false;
	}
	const std::string dir = m_work + "/final";
	const pid_t admin = Spawn({ m_p.lldctl, "--device", m_device, "--timeout", "5000", "info" }, dir,
				  dir + "/info.out", dir + "/info.err");
	if (WaitBounded(admin, kClientBound) != 0) {
		Loss("the scanner is left unusable: m71k-lldctl info failed: " + ReadFile(dir + "/info.err"));
		return false;
	}
	return true;
}

int Soak::Report() const
{
	std::printf("soak: %d cases (%d clients killed on purpose)\n", m_started, m_kills);
	for (const auto &[what, n] : m_cases)
		std::printf("  %-32s %d\n", what.c_str(), n);
	std::printf("faults injected:");
	for (const auto &[what, n] : m_faults)
		std::printf(" %s %d;", what.c_str(), n);
	std::printf("\npages checked: %d, hangs: %d, losses: %zu\n", m_pages, m_hangs, m_losses.size());
	for (const std::string &l : m_losses)
		std::printf("  LOSS %s\n", l.c_str());
	return m_losses.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	std::string bin;
	double minutes = 1;
	uint64_t seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
	bool keep = false;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc) {
				std::fprintf(stderr, "m71k-soak: %s needs a value (see --help)\n", a.c_str());
				std::exit(2);
			}
			return argv[++i];
		};
		if (a == "--help" || a == "-h") {
			std::fputs(kUsage, stdout);
			return 0;
		} else if (a == "--bin") {
			bin = value();
		} else if (a == "--minutes") {
			char *end = nullptr;
			const std::string v = value();
			minutes = std::strtod(v.c_str(), &end);
			if (*end || !(minutes > 0) || minutes > 24 * 60) {
				std::fprintf(stderr, "m71k-soak: --minutes wants a number of minutes above 0\n");
				return 2;
			}
		} else if (a == "--seed") {
			seed = std::strtoull(value().c_str(), nullptr, 10);
		} else if (a == "--keep") {
			keep = true;
		} else {
			std::fprintf(stderr, "m71k-soak: unknown argument '%s' (see --help)\n", a.c_str());
			return 2;
		}
	}
	if (bin.empty()) {
		std::fputs(kUsage, stderr);
		return 2;
	}
	bin = fs::absolute(bin).string(); // the clients run in their own folders
	const Programs p { bin + "/tools/m71k-scan", bin + "/tools/lldctl/m71k-lldctl",
			   bin + "/emulator/server/m71k-scanner-emu", bin + "/emulator/server/m71k-emuctl" };
	for (const std::string &prog : { p.scan, p.lldctl, p.emu, p.emuctl })
		if (::access(prog.c_str(), X_OK) != 0) {
			std::fprintf(stderr, "m71k-soak: %s is missing; build the debug preset first\n", prog.c_str());
			return 2;
		}
	std::string work = (fs::temp_directory_path() / "m71k-soak.XXXXXX").string();
	if (!::mkdtemp(work.data())) {
		std::fprintf(stderr, "m71k-soak: cannot make a work folder: %s\n", std::strerror(errno));
		return 2;
	}
	std::printf("soak: %.1f minutes, %d clients, seed %llu, work folder %s\n", minutes, kClients,
		    static_cast<unsigned long long>(seed), work.c_str());
	std::fflush(stdout);
	int rc = 2;
	{
		Soak soak(p, work, seed);
		if (soak.StartEmulator()) {
			soak.Run(std::chrono::duration<double>(minutes * 60));
			soak.FinalCheck();
			soak.StopEmulator();
			rc = soak.Report();
		}
	}
	if (rc == 0 && !keep) {
		std::error_code ec;
		fs::remove_all(work, ec);
	} else {
		std::printf("soak: work folder kept: %s\n", work.c_str());
	}
	return rc;
}
