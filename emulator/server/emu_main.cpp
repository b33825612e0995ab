// m71k-scanner-emu: runs one emulated scanner until SIGINT or SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "emulator/server/emulator_server.h"

namespace {

// Prints the option list, then the transport's and built-in engine's control commands as
// FullControlHelp gathers them.
void Usage(FILE *out)
{
	std::fprintf(out,
		     "Usage: m71k-scanner-emu --dir DIR [--serial S] [--profile FILE] [--present]\n"
		     "                        [--pace BYTES_PER_S] [--vendor HEX] [--product HEX]\n"
		     "\n"
		     "Runs a firmware-level emulator of one Kovan M71k scanner. The driver finds it\n"
		     "through the socket folder (set M71K_EMU_DIR to the same folder) under the path\n"
		     "\\\\?\\usbemu#vid_2f71&pid_7100#<serial>#{6bdd1fc6-810f-11d0-bec7-08002be2092f}.\n"
		     "\n"
		     "Options:\n"
		     "  --dir DIR       socket folder (created if missing); default $M71K_EMU_DIR.\n"
		     "                  The instance listens on <vid>-<pid>-<serial>.sock (USB transfers)\n"
		     "                  and <vid>-<pid>-<serial>.ctl (control commands, see below).\n"
		     "  --serial S      the scanner's serial number, 1 to 32 letters and digits;\n"
		     "                  default EMU0001. It is the instance part of the device path.\n"
		     "  --profile FILE  scanner profile for the command engine (sheets, identity);\n"
		     "                  default: the built-in profile.\n"
		     "  --present       create and signal the scanner's presence event while the\n"
		     "                  emulator runs and the scanner is plugged in (stands in for the\n"
		     "                  HAL service when the driver is used directly).\n"
		     "  --pace N        deliver image data at N bytes per second, as a real device\n"
		     "                  scanning at that rate would (it scans up to 512 KiB ahead\n"
		     "                  while the host is between transfers); default 0: as fast\n"
		     "                  as possible.\n"
		     "  --vendor HEX    USB vendor id to present (default 2f71).\n"
		     "  --product HEX   USB product id to present (default 7100).\n"
		     "  --version       the program's version.\n"
		     "  --help          this text.\n"
		     "\n"
		     "When ready it prints the device path on standard output. Only processes of the\n"
		     "same user (or root) may connect to its sockets.\n"
		     "\n"
		     "Control commands (send them with m71k-emuctl):\n%s",
		     m71k::emu::EmulatorServer::FullControlHelp().c_str());
}

// Accepts only a whole hexadecimal string whose value is at most 0xFFFF: "2f71" gives 0x2F71,
// while "", "12g" and "10000" fail. strtoul with base 16 also takes leading blanks and a 0x
// prefix.
bool ParseId(const char *text, uint16_t &out)
{
	char *end = nullptr;
	// errno is cleared first, so a value left by an earlier call is not taken for an overflow.
	errno = 0;
	const unsigned long v = std::strtoul(text, &end, 16);
	if (errno || end == text || *end || v > 0xFFFF)
		return false;
	out = uint16_t(v);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	m71k::emu::EmulatorOptions opt;
	// The default is set before parsing, so a later --serial replaces it.
	opt.serial = "EMU0001";
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		// Takes the next argument as this option's value and skips over it; a missing value exits
		// the process with status 2 from inside the lambda.
		auto value = [&]() -> const char * {
			if (i + 1 >= argc) {
				std::fprintf(stderr, "m71k-scanner-emu: %s needs a value (see --help)\n", a.c_str());
				std::exit(2);
			}
			return argv[++i];
		};
		// Options are handled left to right: --help or --version returns at once, but a bad option
		// placed before it fails first.
		if (a == "--help" || a == "-h") {
			Usage(stdout);
			return 0;
		} else if (a == "--version") {
			std::printf("%s %s\n", "m71k-scanner-emu", M71K_VERSION);
			return 0;
		} else if (a == "--dir") {
			opt.dir = value();
		} else if (a == "--serial") {
			opt.serial = value();
		} else if (a == "--profile") {
			opt.profileFile = value();
		} else if (a == "--present") {
			opt.present = true;
		} else if (a == "--pace") {
			const char *v = value();
			char *end = nullptr;
			errno = 0;
			const unsigned long long rate = std::strtoull(v, &end, 10);
			// strtoull accepts a minus sign and negates the result, so a leading '-' is refused
			// here; an overflowing number sets errno and is refused too.
			if (errno || end == v || *end || *v == '-') {
				std::fprintf(
					stderr,
					"m71k-scanner-emu: --pace takes bytes per second (0 = unpaced), not '%s'\n", v);
				return 2;
			}
			opt.paceBytesPerSecond = rate;
		} else if (a == "--vendor" || a == "--product") {
			const char *v = value();
			// The reference picks which id the parsed value lands in.
			if (!ParseId(v, a == "--vendor" ? opt.vendorId : opt.productId)) {
				std::fprintf(stderr,
					     "m71k-scanner-emu: %s takes a hexadecimal id up to ffff, not '%s'\n",
					     a.c_str(), v);
				return 2;
			}
		} else {
			std::fprintf(stderr, "m71k-scanner-emu: unknown option '%s' (see --help)\n", a.c_str());
			return 2;
		}
	}

	// Signals are taken by sigwait below; block them before the server
	// thread starts so it inherits the mask.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	// With SIGPIPE ignored, writing to a socket whose peer has gone fails with EPIPE instead of
	// ending the process.
	std::signal(SIGPIPE, SIG_IGN);

	m71k::emu::EmulatorServer server(opt);
	std::string error;
	// A failed start exits with 1, apart from the 2 used for bad options.
	if (!server.Start(&error)) {
		std::fprintf(stderr, "m71k-scanner-emu: %s\n", error.c_str());
		return 1;
	}
	// The scanner's calendar starts at today's date (its first scan writes
	// the date into NVRAM); an instance without a command engine has none.
	const std::time_t now = std::time(nullptr);
	std::tm local {};
	char date[32];
	// Sends a line of the form "date YYYY-MM-DD" built from local time; if localtime_r or strftime
	// fails, no date is sent. The answer of Control is not checked.
	if (localtime_r(&now, &local) && std::strftime(date, sizeof(date), "date %Y-%m-%d", &local))
		server.Control(date);
	// The path is printed only once the server has started. It is flushed at once, because stdout
	// sent to a pipe is fully buffered and a waiting reader would not see it otherwise.
	std::printf("%s\n", server.DevicePath().c_str());
	std::fflush(stdout);
	int sig = 0;
	// Blocks until SIGINT or SIGTERM arrives; since both are blocked, neither runs a default
	// handler, and sigwait takes it here instead.
	sigwait(&set, &sig);
	server.Stop();
	return 0;
}
