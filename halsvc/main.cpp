// m71k-halsvc: the HAL service of one scanner instance.
//
//   m71k-halsvc run --instance DDDD_N [--device PATH] [--lld PATH]
//   m71k-halsvc register|unregister --instance DDDD_N
//   m71k-halsvc provision --device PATH | --sysfs PATH
//   m71k-halsvc activate --device PATH | --sysfs PATH
//   m71k-halsvc socket-link --instance DDDD_N [--remove]
//
// "run" serves in the foreground until SIGTERM or SIGINT: loads the driver,
// keeps the device's presence event and the button monitor, serves the
// instance's socket ($M71K_RUNTIME_DIR/hal-N.sock, or the socket systemd
// passes), tells systemd READY=1 and STOPPING=1 when NOTIFY_SOCKET is set,
// and stops after the running calls returned. The other commands write the
// instance's registry values, start an attached scanner's units (run by
// the provisioning unit as root) and keep the link from the socket clients
// dial to the one a socket unit listens on.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

#include "common/diag/listener.h"
#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/usb/enumerate.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"
#include "halrpc/server.h"
#include "halrpc/socket.h"
#include "halsvc/access_policy.h"
#include "halsvc/button_monitor.h"
#include "halsvc/console_session.h"
#include "halsvc/counters.h"
#include "halsvc/driver.h"
#include "halsvc/instance_id.h"
#include "halsvc/platform_events.h"
#include "halsvc/provision.h"
#include "halsvc/scanner_object.h"
#include "halsvc/service_host.h"
#include "halsvc/service_module.h"

using namespace m71k;
using namespace m71k::halsvc;

namespace {

void Usage(FILE *to)
{
	// Goes to stdout for --help (exit 0) and to stderr after a usage error (exit 2).
	std::fprintf(to, "usage: m71k-halsvc run --instance DDDD_N [--device PATH] [--lld PATH]\n"
			 "       m71k-halsvc register --instance DDDD_N\n"
			 "       m71k-halsvc unregister --instance DDDD_N\n"
			 "       m71k-halsvc provision --device PATH | --sysfs PATH\n"
			 "       m71k-halsvc activate --device PATH | --sysfs PATH\n"
			 "       m71k-halsvc socket-link --instance DDDD_N [--remove]\n"
			 "\n"
			 "run        serves scanner instance N (the device class subkey DDDD) in the\n"
			 "           foreground until SIGTERM or SIGINT\n"
			 "register   writes the instance's class ids into the device class key\n"
			 "unregister removes them\n"
			 "provision  finds or makes the device class key and instance digit of a\n"
			 "           device path and prints DDDD_N\n"
			 "activate   starts the units of a provisioned device's instance\n"
			 "           (systemctl start m71k-hal@DDDD_N.socket m71k-hal@DDDD_N.service)\n"
			 "socket-link  points hal-N.sock at hal-DDDD_N.sock, the socket the\n"
			 "           instance's socket unit listens on (--remove takes it away)\n"
			 "\n"
			 "  --instance DDDD_N  the instance: its device key and its digit 0-9\n"
			 "  --device PATH      the device path to connect to, instead of the\n"
			 "                     device key's SymbolicName (tests)\n"
			 "  --sysfs PATH       the USB device by its sysfs folder\n"
			 "                     (/sys/bus/usb/devices/1-2)\n"
			 "  --lld PATH         the driver library by absolute path (it must be a\n"
			 "                     trusted file: owned by root or you, not writable by\n"
			 "                     others); default: beside the program\n");
}

// Any nonzero integer in HAL/UpdateCountersInRegistry turns the registry copy of the counters on;
// a missing key gives the default 0, off.
bool ReadHwPropsFlag()
{
	IniFile ini(paths::ConfigDir() + "/" + std::string(halrpc::kHwPropsFileName));
	return ini.GetInt(u"HAL", u"UpdateCountersInRegistry", 0) != 0;
}

struct Options {
	std::string instance, device, lld, sysfs;
	bool remove = false;
};

// 0 when parsed, else the exit code (help printed: -1 turned into 0).
int ParseOptions(const std::vector<std::string> &args, Options &o)
{
	// Flags may come in any order, and a repeated flag overwrites the earlier value: "--lld /a
	// --lld /b" leaves lld as "/b".
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string &a = args[i];
		std::string *target = a == "--instance" ? &o.instance
				      : a == "--device" ? &o.device
				      : a == "--lld"	? &o.lld
				      : a == "--sysfs"	? &o.sysfs
							: nullptr;
		if (a == "--help" || a == "-h") {
			Usage(stdout);
			// -1 tells help apart from a parse error, so main can exit 0 after printing the usage.
			return -1;
		}
		if (a == "--remove") {
			o.remove = true;
			continue;
		}
		if (!target) {
			std::fprintf(stderr, "m71k-halsvc: unknown argument %s\n", a.c_str());
			Usage(stderr);
			return 2;
		}
		if (i + 1 >= args.size()) {
			std::fprintf(stderr, "m71k-halsvc: %s needs a value\n", a.c_str());
			return 2;
		}
		*target = args[++i];
	}
	return 0;
}

// The instance of --instance; false (with a message) when it has no valid
// digit: the program then ends with 255 before anything is written.
bool InstanceOf(const Options &o, InstanceId &id)
{
	// Accepts exactly six characters, four digits, '_' and one digit; "0004_12" and "4_1" both
	// fail.
	if (ParseInstanceId(o.instance, id))
		return true;
	std::fprintf(stderr, "m71k-halsvc: --instance needs DDDD_N (four digits, '_', a digit 0-9)\n");
	return false;
}

// Tells systemd (when it listens) how the service is doing.
void Notify(const char *state)
{
	// With NOTIFY_SOCKET unset, sd_notify does nothing, so running outside systemd is unaffected.
	sd_notify(0, state);
}

// The device path and the driver are resolved before any thread or socket starts, so a failure
// there exits 1 with nothing to undo; failures after host.Start stop the host before returning.
int Run(const Options &o)
{
	InstanceId id;
	if (!InstanceOf(o, id))
		return 255;
	const std::u16string deviceKey = DeviceKeyPath(id.deviceKey);
	std::string device = o.device;
	// --device overrides the registry; an empty or absent SymbolicName is an error, not a default.
	if (device.empty()) {
		const auto symbolic = RegReadString(Hive::LocalMachine, deviceKey, u"SymbolicName");
		if (!symbolic || symbolic->empty()) {
			std::fprintf(stderr, "m71k-halsvc: the device key %s has no SymbolicName (use --device)\n",
				     id.deviceKey.c_str());
			return 1;
		}
		device = ToUtf8Lossy(*symbolic);
	}

	lldclient::DriverLibrary library;
	std::string error;
	if (!LoadDriverLibrary(o.lld, library, error)) {
		std::fprintf(stderr, "m71k-halsvc: cannot load the driver: %s\n", error.c_str());
		return 1;
	}

	std::string warning;
	// A configuration problem is reported but not fatal; the service runs with what Load returned.
	const ServiceConfig config = ServiceConfig::Load(&warning);
	if (!warning.empty())
		std::fprintf(stderr, "m71k-halsvc: %s\n", warning.c_str());
	const GroupAccessPolicy policy(GroupId(config.adminGroup));

	// Signals are taken by the platform events' signalfd, on this thread.
	sigset_t stopSignals;
	sigemptyset(&stopSignals);
	sigaddset(&stopSignals, SIGTERM);
	sigaddset(&stopSignals, SIGINT);
	// Blocked before any thread is started, so every thread inherits the mask and SIGTERM and
	// SIGINT are only seen through the signalfd, never by a default handler that would end the
	// process mid-call.
	pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
	// Ignored so a client that hangs up mid-reply makes the write fail with EPIPE instead of
	// ending the process.
	std::signal(SIGPIPE, SIG_IGN);

	diag::StartDiagListener(u"Orvendale", u"M71kHAL");
	// These objects live on Run's stack and env holds raw pointers to them, so everything using
	// env must be stopped before Run returns.
	LibraryDriver driver(library);
	LogindConsoleSession console;
	ScanState scan;
	CounterStore counters;
	ScannerEnvironment env;
	env.driver = &driver;
	env.console = &console;
	env.scan = &scan;
	env.counters = &counters;
	env.devicePath = ToUtf16Lossy(device);
	env.updateCountersInRegistry = ReadHwPropsFlag();
	// A lambda, so DisablePowerOff is read from the registry on each call and a change is seen
	// without restarting the service.
	env.powerOffDisabled = [] {
		return RegReadDword(Hive::LocalMachine, halrpc::kMakerKey, u"DisablePowerOff").value_or(0) != 0;
	};
	ServiceModule module(env, policy);
	// Set only once the module exists, and before the monitor below is built from env.
	env.buttons = &module;

	// NoButtonPoll = 0x4477 runs the service without the button monitor.
	std::unique_ptr<CLYNHALMonitor> monitor;
	// Only the exact value 0x4477 turns the monitor off; any other value, or none, keeps it, and
	// monitor stays null when off.
	if (RegReadDword(Hive::LocalMachine, u"software\\orvendale\\LYN", u"NoButtonPoll").value_or(0) != 0x4477) {
		ButtonMonitorSettings settings;
		settings.deviceKey = deviceKey;
		settings.currentUser = CurrentButtonUser;
		monitor = std::make_unique<CLYNHALMonitor>(env, settings);
	}
	auto events = MakeLinuxPlatformEvents();
	ServiceHostSettings hostSettings;
	hostSettings.devicePath = env.devicePath;
	hostSettings.deviceKey = deviceKey;
	hostSettings.onPresence = [](bool present) {
		std::fprintf(stderr, "m71k-halsvc: the device is %s\n", present ? "present" : "gone");
	};
	ServiceHost host(module, monitor.get(), hostSettings);
	// Must succeed before the socket is opened, so a device without a presence event never accepts
	// clients.
	if (const DWORD rc = host.Start(); rc != ERROR_SUCCESS) {
		std::fprintf(stderr, "m71k-halsvc: cannot create the presence event of %s (error %u)\n", device.c_str(),
			     rc);
		return 1;
	}

	// An empty descriptor means systemd passed no socket; the service then makes its own and
	// removes it at the end.
	UniqueFd listenFd = halrpc::ListenFdFromSystemd();
	const std::optional<gid_t> clientGroup = GroupId(config.clientGroup);
	const std::string path = halrpc::SocketPath(id.digit);
	const bool ownSocket = !listenFd; // systemd's socket file is systemd's
	if (ownSocket) {
		// Mode 0660: only the socket's owner and its group may connect.
		if (const DWORD rc = halrpc::Listen(path, 0660, clientGroup, listenFd); rc != ERROR_SUCCESS) {
			std::fprintf(stderr, "m71k-halsvc: cannot listen on %s (error %u)\n", path.c_str(), rc);
			host.Stop();
			return 1;
		}
	}
	halrpc::ServerOptions options;
	options.instanceDigit = id.digit;
	options.policy = halrpc::PeerPolicy { ::geteuid(), clientGroup };
	halrpc::Server server(module, options);
	if (FAILED(server.Start(std::move(listenFd)))) {
		std::fprintf(stderr, "m71k-halsvc: cannot start serving\n");
		host.Stop();
		return 1;
	}
	std::fprintf(stderr, "m71k-halsvc: serving instance %s (%s) on %s%s\n", o.instance.c_str(), device.c_str(),
		     path.c_str(), ownSocket ? "" : " (socket from systemd)");
	// Sent only once the server is accepting, so units ordered after this service wait for it to
	// be usable.
	Notify("READY=1");
	host.Run(*events);
	std::fprintf(stderr, "m71k-halsvc: stopping\n");
	Notify("STOPPING=1");
	// The host stops first so no new device work starts, then the server, then the monitor; the
	// socket file goes last.
	host.Stop();
	server.Stop();
	monitor.reset();
	// A socket passed by systemd belongs to its socket unit and is left in place.
	if (ownSocket)
		::unlink(path.c_str());
	diag::StopDiagListener();
	return 0;
}

int Register(const Options &o, bool add)
{
	InstanceId id;
	if (!InstanceOf(o, id))
		return 255;
	const DWORD rc = add ? RegisterInstance(id) : UnregisterInstance(id);
	if (rc != ERROR_SUCCESS) {
		std::fprintf(stderr, "m71k-halsvc: cannot %s instance %s (error %u%s)\n",
			     add ? "register" : "unregister", o.instance.c_str(), rc,
			     rc == ERROR_FILE_NOT_FOUND ? ": no such device key" : "");
		return 1;
	}
	return 0;
}

// The device path of --device or --sysfs; empty (with a message) when
// there is none.
std::u16string DeviceOf(const Options &o, const char *command)
{
	// --device wins when both are given, and --sysfs is then ignored.
	if (!o.device.empty())
		return ToUtf16Lossy(o.device);
	if (o.sysfs.empty()) {
		std::fprintf(stderr, "m71k-halsvc: %s needs --device PATH or --sysfs PATH\n", command);
		return {};
	}
	// No path when the sysfs folder is not a scanner of this model; the empty string returned then
	// is what callers test.
	const auto path = usb::UsbDevicePathOfSysfs(o.sysfs);
	if (!path)
		std::fprintf(stderr, "m71k-halsvc: %s is no scanner of this model\n", o.sysfs.c_str());
	return path.value_or(u"");
}

int Provision(const Options &o)
{
	const std::u16string device = DeviceOf(o, "provision");
	if (device.empty())
		return 2;
	InstanceId id;
	const DWORD rc = ProvisionDevice(device, id);
	// ERROR_INVALID_PARAMETER means the path is not this model's, a usage error (2); other
	// failures are runtime errors (1).
	if (rc == ERROR_INVALID_PARAMETER) {
		std::fprintf(stderr, "m71k-halsvc: %s is not a device path of this model\n",
			     ToUtf8Lossy(device).c_str());
		return 2;
	}
	if (rc != ERROR_SUCCESS) {
		std::fprintf(stderr, "m71k-halsvc: cannot provision %s (error %u%s)\n", ToUtf8Lossy(device).c_str(), rc,
			     rc == ERROR_NO_MORE_ITEMS ? ": all ten instances are taken" : "");
		return 1;
	}
	// Only DDDD_N goes to stdout, so the output can be captured; every message goes to stderr.
	std::printf("%s\n", FormatInstanceId(id).c_str());
	return 0;
}

// Starts the instance's socket and service units with systemctl (by
// absolute path, an argument vector, no shell).
int Activate(const Options &o)
{
	const std::u16string device = DeviceOf(o, "activate");
	if (device.empty())
		return 2;
	InstanceId id;
	if (FindInstance(device, id) != ERROR_SUCCESS) {
		std::fprintf(stderr, "m71k-halsvc: %s is not provisioned\n", ToUtf8Lossy(device).c_str());
		return 1;
	}
	const std::string instance = FormatInstanceId(id);
	std::string socketUnit = "m71k-hal@" + instance + ".socket", serviceUnit = "m71k-hal@" + instance + ".service";
	// /usr/bin/systemctl when it is executable, otherwise /bin/systemctl; if that is missing too,
	// posix_spawn reports the error.
	const char *systemctl = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
	// --no-block queues the start jobs and returns without waiting for the units to come up, so
	// the exit status only says the jobs were accepted.
	const char *argv[] = { systemctl, "--no-block", "start", socketUnit.c_str(), serviceUnit.c_str(), nullptr };
	pid_t pid = 0;
	// posix_spawn does not search PATH, so the absolute path above is what runs; it returns its
	// error number rather than setting errno.
	if (const int rc = posix_spawn(&pid, systemctl, nullptr, nullptr, const_cast<char **>(argv), environ);
	    rc != 0) {
		std::fprintf(stderr, "m71k-halsvc: cannot run %s: %s\n", systemctl, std::strerror(rc));
		return 1;
	}
	int status = 0;
	// Retries the wait whenever a signal interrupts it.
	while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	std::printf("%s\n", instance.c_str());
	// 0 only when systemctl exited normally with status 0; a crash or a nonzero exit gives 1,
	// though the instance was already printed.
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int SocketLink(const Options &o)
{
	InstanceId id;
	if (!InstanceOf(o, id))
		return 255;
	const DWORD rc = o.remove ? UnlinkInstanceSocket(id) : LinkInstanceSocket(id);
	if (rc != ERROR_SUCCESS) {
		std::fprintf(stderr, "m71k-halsvc: cannot link %s to %s (error %u%s)\n",
			     halrpc::SocketPath(id.digit).c_str(), InstanceSocketPath(id).c_str(), rc,
			     rc == ERROR_ALREADY_EXISTS ? ": something else is there" : "");
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	if (args.empty() || args[0] == "--help" || args[0] == "-h") {
		Usage(args.empty() ? stderr : stdout);
		// No arguments at all is a usage error (2); an explicit --help succeeds (0).
		return args.empty() ? 2 : 0;
	}
	const std::string command = args[0];
	args.erase(args.begin());
	Options o;
	if (const int rc = ParseOptions(args, o); rc != 0)
		return rc < 0 ? 0 : rc;
	if (command == "run")
		return Run(o);
	if (command == "register" || command == "unregister")
		return Register(o, command == "register");
	if (command == "provision")
		return Provision(o);
	if (command == "activate")
		return Activate(o);
	if (command == "socket-link")
		return SocketLink(o);
	std::fprintf(stderr, "m71k-halsvc: unknown command %s\n", command.c_str());
	Usage(stderr);
	return 2;
}
