// m71k-halsvc: the HAL service of one scanner instance.
//
//   m71k-halsvc run --instance DDDD_N [--device PATH] [--lld PATH]
//
// Runs in the foreground until SIGTERM or SIGINT: loads the driver, serves
// the instance's socket ($M71K_RUNTIME_DIR/hal-N.sock, or the socket
// systemd passes) and stops after the running calls returned.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"
#include "halrpc/server.h"
#include "halrpc/socket.h"
#include "halsvc/access_policy.h"
#include "halsvc/console_session.h"
#include "halsvc/counters.h"
#include "halsvc/driver.h"
#include "halsvc/instance_id.h"
#include "halsvc/scanner_object.h"
#include "halsvc/service_module.h"

using namespace m71k;
using namespace m71k::halsvc;

namespace {

void Usage(FILE *to)
{
	std::fprintf(to, "usage: m71k-halsvc run --instance DDDD_N [--device PATH] [--lld PATH]\n"
			 "\n"
			 "Serves scanner instance N (the device class subkey DDDD) in the foreground\n"
			 "until SIGTERM or SIGINT.\n"
			 "\n"
			 "  --instance DDDD_N  the instance: its device key and its digit 0-9\n"
			 "  --device PATH      the device path to connect to, instead of the\n"
			 "                     device key's SymbolicName (tests)\n"
			 "  --lld PATH         the driver library by absolute path (it must be a\n"
			 "                     trusted file: owned by root or you, not writable by\n"
			 "                     others); default: beside the program\n");
}

bool ReadHwPropsFlag()
{
	IniFile ini(paths::ConfigDir() + "/" + std::string(halrpc::kHwPropsFileName));
	return ini.GetInt(u"HAL", u"UpdateCountersInRegistry", 0) != 0;
}

int Run(const std::vector<std::string> &args)
{
	std::string instanceText, device, lld;
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string &a = args[i];
		auto value = [&](std::string &out) {
			if (i + 1 >= args.size()) {
				std::fprintf(stderr, "m71k-halsvc: %s needs a value\n", a.c_str());
				return false;
			}
			out = args[++i];
			return true;
		};
		if (a == "--instance") {
			if (!value(instanceText))
				return 2;
		} else if (a == "--device") {
			if (!value(device))
				return 2;
		} else if (a == "--lld") {
			if (!value(lld))
				return 2;
		} else if (a == "--help" || a == "-h") {
			Usage(stdout);
			return 0;
		} else {
			std::fprintf(stderr, "m71k-halsvc: unknown argument %s\n", a.c_str());
			Usage(stderr);
			return 2;
		}
	}
	InstanceId id;
	if (!ParseInstanceId(instanceText, id)) {
		std::fprintf(stderr, "m71k-halsvc: --instance needs DDDD_N (four digits, '_', a digit 0-9)\n");
		return 255;
	}
	if (device.empty()) {
		const std::u16string key = std::u16string(halrpc::kDeviceClassKey) + u"\\" + ToUtf16Lossy(id.deviceKey);
		const auto symbolic = RegReadString(Hive::LocalMachine, key, u"SymbolicName");
		if (!symbolic || symbolic->empty()) {
			std::fprintf(stderr, "m71k-halsvc: the device key %s has no SymbolicName (use --device)\n",
				     id.deviceKey.c_str());
			return 1;
		}
		device = ToUtf8Lossy(*symbolic);
	}

	lldclient::DriverLibrary library;
	std::string error;
	if (!LoadDriverLibrary(lld, library, error)) {
		std::fprintf(stderr, "m71k-halsvc: cannot load the driver: %s\n", error.c_str());
		return 1;
	}

	std::string warning;
	const ServiceConfig config = ServiceConfig::Load(&warning);
	if (!warning.empty())
		std::fprintf(stderr, "m71k-halsvc: %s\n", warning.c_str());
	const GroupAccessPolicy policy(GroupId(config.adminGroup));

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
	env.powerOffDisabled = [] {
		return RegReadDword(Hive::LocalMachine, halrpc::kMakerKey, u"DisablePowerOff").value_or(0) != 0;
	};
	ServiceModule module(env, policy);
	env.buttons = &module;

	// Signals are taken by sigwait below, on this thread only.
	sigset_t stopSignals;
	sigemptyset(&stopSignals);
	sigaddset(&stopSignals, SIGTERM);
	sigaddset(&stopSignals, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
	std::signal(SIGPIPE, SIG_IGN);

	UniqueFd listenFd = halrpc::ListenFdFromSystemd();
	const std::optional<gid_t> clientGroup = GroupId(config.clientGroup);
	const std::string path = halrpc::SocketPath(id.digit);
	const bool ownSocket = !listenFd; // systemd's socket file is systemd's
	if (ownSocket) {
		if (const DWORD rc = halrpc::Listen(path, 0660, clientGroup, listenFd); rc != ERROR_SUCCESS) {
			std::fprintf(stderr, "m71k-halsvc: cannot listen on %s (error %u)\n", path.c_str(), rc);
			return 1;
		}
	}
	halrpc::ServerOptions options;
	options.instanceDigit = id.digit;
	options.policy = halrpc::PeerPolicy { ::geteuid(), clientGroup };
	halrpc::Server server(module, options);
	if (FAILED(server.Start(std::move(listenFd)))) {
		std::fprintf(stderr, "m71k-halsvc: cannot start serving\n");
		return 1;
	}
	std::fprintf(stderr, "m71k-halsvc: serving instance %s (%s) on %s\n", instanceText.c_str(), device.c_str(),
		     path.c_str());
	int sig = 0;
	sigwait(&stopSignals, &sig);
	std::fprintf(stderr, "m71k-halsvc: stopping (signal %d)\n", sig);
	server.Stop();
	if (ownSocket)
		::unlink(path.c_str());
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	if (args.empty() || args[0] == "--help" || args[0] == "-h") {
		Usage(args.empty() ? stderr : stdout);
		return args.empty() ? 2 : 0;
	}
	if (args[0] != "run") {
		std::fprintf(stderr, "m71k-halsvc: unknown command %s\n", args[0].c_str());
		Usage(stderr);
		return 2;
	}
	args.erase(args.begin());
	return Run(args);
}
