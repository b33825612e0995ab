// Raster reads through the HAL service against a plain socket transfer.
//
// One run, three figures over the same job (an emulator with N duplex
// sheets; the emulator is unpaced, so its USB side costs only CPU):
//   direct   the driver loaded in this process reads the job (what the
//            service itself can get from the driver and the emulator);
//   service  m71k-halsvc (a child process) reads the job into this
//            process's memfd, READ after READ over its socket;
//   socket   the same number of bytes written by one thread into one Unix
//            socket and read by another into a memfd mapping.
//   object   the service's scanner object in this process over the same
//            driver, without the transport (what the object's own work
//            costs: metadata parsing, descriptors, the metadata buffer);
// It prints MB/s for each and the ratios service/socket and
// service/direct, and where the service run's time went. The service and
// socket runs alternate for several rounds and the ratio is the median of
// the rounds' ratios: one round's socket run is short enough that another
// process's burst of work can halve it.
//
//   bench_halsvc_read [sheets] [rounds]      (default 20 and 5)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/support/bench_root.h"
#include "common/platform/utf.h"
#include "emulator/server/emulator_server.h"
#include "halrpc/channel.h"
#include "halrpc/client_calls.h"
#include "halrpc/instances.h"
#include "halsvc/scanner_object.h"
#include "lld/client/driver_client.h"
#include "lynpipe/metadata_buffer.h"
#include "lynpipe/vbuffer.h"
#include "tools/scan/scan_settings.h"

using namespace m71k;
using Clock = std::chrono::steady_clock;
using halrpc::BufferParameters;
using halrpc::CallControl;
using halrpc::UI4;

namespace {

constexpr uint64_t kRegionBytes = 1 << 20;
constexpr size_t kRegions = 4;

double Seconds(Clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Die(const std::string &why)
{
	std::fprintf(stderr, "bench_halsvc_read: %s\n", why.c_str());
	std::exit(1);
}

bool Settings(std::u16string &doc)
{
	scan::SettingChoices choices;
	choices.source = scan::Source::Duplex;
	choices.mode = scan::ColorMode::Color;
	choices.resolution = 200;
	std::string error;
	if (!scan::ApplyScanOptions(doc, choices, error))
		Die("settings: " + error);
	return true;
}

struct Run {
	uint64_t bytes = 0;
	double seconds = 0;
	double inCalls = 0; // the client's time inside READ calls
	uint32_t calls = 0;
};

Run Direct(const std::string &device)
{
	lldclient::DriverLibrary lib;
	std::string error;
	if (!lib.LoadFrom(M71K_LLD_LIBRARY, error))
		Die(error);
	lldclient::Device dev(lib);
	if (!dev.Open(ToUtf16Lossy(device)).ok)
		Die("direct: cannot open the scanner");
	std::u16string doc;
	if (!dev.GetSupported(doc).ok || !Settings(doc) || !dev.SetCurrent(doc).ok || !dev.Lock(10000).ok)
		Die("direct: cannot set up the scanner");
	std::vector<uint8_t> buffer(kRegionBytes);
	Run run;
	const auto start = Clock::now();
	for (uint32_t boundary = 0; boundary < 6;) {
		size_t size = buffer.size();
		std::u16string meta;
		const auto r = dev.Read(buffer.data(), size, meta, boundary);
		if (!r.ok)
			break;
		run.bytes += size;
		++run.calls;
	}
	run.seconds = Seconds(Clock::now() - start);
	dev.Unlock();
	dev.Close();
	return run;
}

// The three calls a job needs, over the transport or on an object here.
struct JobClient {
	virtual ~JobClient() = default;
	virtual HRESULT Control(halrpc::ControlRequest request, halrpc::ControlReply &reply) = 0;
	virtual HRESULT Lock() = 0;
	virtual HRESULT Read(halrpc::ReadRequest request, halrpc::ReadReply &reply) = 0;
};

// Sets the scanner up, registers the buffers once (the service maps them
// once) and reads the job; inCalls is the time inside READ calls.
Run RunJob(JobClient &c, const char *what)
{
	halrpc::ControlReply supported;
	if (CallControl(c, 14) != S_OK ||
	    CallControl(c, 35, std::nullopt, UI4(static_cast<uint32_t>(::getpid()))) != S_OK || c.Lock() != S_OK ||
	    CallControl(c, 6, std::nullopt, {}, &supported) != S_OK || !supported.xmlOut)
		Die(std::string(what) + ": cannot set up the scanner");
	std::u16string doc = *supported.xmlOut;
	Settings(doc);
	if (CallControl(c, 8, doc) != S_OK)
		Die(std::string(what) + ": settings refused");
	std::shared_ptr<lynpipe::VBuffer> raster, meta;
	if (lynpipe::VBuffer::Create("raster", kRegionBytes * kRegions, raster) != S_OK ||
	    lynpipe::VBuffer::Create("meta", lynpipe::kMetadataBufferBytes, meta) != S_OK)
		Die(std::string(what) + ": no buffers");
	for (const auto &[name, buffer] : { std::pair { u"Raster", raster }, std::pair { u"Meta", meta } })
		if (CallControl(c, 20, BufferParameters(name, buffer->Size()), {}, nullptr,
				UniqueFd(::dup(buffer->Fd()))) != S_OK)
			Die(std::string(what) + ": buffer refused");
	Run run;
	const auto start = Clock::now();
	for (uint32_t boundary = 0; boundary < 6;) {
		halrpc::ReadReply reply;
		const auto t0 = Clock::now();
		const HRESULT hr = c.Read(halrpc::NamedRead(u"Raster", u"Meta", kRegions, kRegionBytes, 6), reply);
		run.inCalls += Seconds(Clock::now() - t0);
		++run.calls;
		if (hr != S_OK || reply.blocks.empty())
			Die(std::string(what) + ": READ failed");
		for (const auto &b : reply.blocks) {
			run.bytes += b.length;
			boundary = b.boundary;
		}
	}
	run.seconds = Seconds(Clock::now() - start);
	CallControl(c, 15);
	return run;
}

Run Service()
{
	struct OverChannel final : JobClient {
		std::unique_ptr<halrpc::Channel> channel;
		HRESULT Control(halrpc::ControlRequest r, halrpc::ControlReply &reply) override
		{
			return channel->Control(std::move(r), reply);
		}
		HRESULT Lock() override
		{
			uint32_t status = 0;
			return channel->Lock(::getpid(), 10000, status);
		}
		HRESULT Read(halrpc::ReadRequest r, halrpc::ReadReply &reply) override
		{
			return channel->Read(std::move(r), reply);
		}
	} client;
	halrpc::HelloRequest hello;
	hello.clsid = std::u16string(halrpc::kInstanceClassIds[0]);
	if (halrpc::Channel::Connect(halrpc::SocketPath(0), hello, client.channel) != S_OK)
		Die("service: cannot connect");
	return RunJob(client, "service");
}

// The scanner object in this process, over the driver loaded here.
Run InProcessObject(const std::string &device)
{
	lldclient::DriverLibrary lib;
	std::string error;
	if (!lib.LoadFrom(M71K_LLD_LIBRARY, error))
		Die(error);
	halsvc::LibraryDriver driver(lib);
	halsvc::FixedConsoleSession console;
	halsvc::ScanState scan;
	halsvc::ScannerEnvironment env;
	env.driver = &driver;
	env.console = &console;
	env.scan = &scan;
	env.devicePath = ToUtf16Lossy(device);
	struct OnObject final : JobClient {
		explicit OnObject(const halsvc::ScannerEnvironment &env)
		    : object(env, { ::getpid(), halsvc::AccessLevel::Administrator })
		{
		}
		halsvc::CLYNHALScanner object;
		HRESULT Control(halrpc::ControlRequest r, halrpc::ControlReply &reply) override
		{
			return object.Control(r, reply, {});
		}
		HRESULT Lock() override
		{
			uint32_t status = 0;
			return object.Lock(::getpid(), 10000, status);
		}
		HRESULT Read(halrpc::ReadRequest r, halrpc::ReadReply &reply) override
		{
			return object.Read(r, reply, {});
		}
	} client(env);
	return RunJob(client, "object");
}

Run Socket(uint64_t total)
{
	int sv[2];
	if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
		Die("socketpair");
	std::shared_ptr<lynpipe::VBuffer> dst;
	if (lynpipe::VBuffer::Create("socket-dst", kRegionBytes * kRegions, dst) != S_OK)
		Die("no buffer");
	std::vector<uint8_t> src(256 * 1024, 0x5A);
	Run run;
	const auto start = Clock::now();
	std::thread writer([&] {
		for (uint64_t sent = 0; sent < total;) {
			const size_t n = static_cast<size_t>(std::min<uint64_t>(src.size(), total - sent));
			const ssize_t w = ::write(sv[0], src.data(), n);
			if (w <= 0)
				return;
			sent += static_cast<uint64_t>(w);
		}
	});
	auto bytes = dst->Bytes();
	uint64_t at = 0;
	while (run.bytes < total) {
		const ssize_t r = ::read(sv[1], bytes.data() + at, bytes.size() - at);
		if (r <= 0)
			break;
		run.bytes += static_cast<uint64_t>(r);
		at = (at + static_cast<uint64_t>(r)) % bytes.size();
	}
	writer.join();
	run.seconds = Seconds(Clock::now() - start);
	::close(sv[0]);
	::close(sv[1]);
	return run;
}

pid_t StartService(const std::string &device)
{
	int err[2];
	if (::pipe2(err, O_CLOEXEC) != 0)
		Die("pipe");
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(err[1], 2);
		const char *argv[] = { M71K_HALSVC_PROGRAM, "run",   "--instance",     "0000_0", "--device",
				       device.c_str(),	    "--lld", M71K_LLD_LIBRARY, nullptr };
		::execv(argv[0], const_cast<char **>(argv));
		::_exit(127);
	}
	::close(err[1]);
	std::string text;
	char buf[512];
	while (text.find("serving") == std::string::npos) {
		const ssize_t n = ::read(err[0], buf, sizeof buf);
		if (n <= 0)
			Die("the service did not start: " + text);
		text.append(buf, static_cast<size_t>(n));
	}
	::close(err[0]);
	return pid;
}

double Mbps(const Run &r)
{
	return r.seconds > 0 ? r.bytes / r.seconds / 1e6 : 0;
}

double Median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
	const unsigned sheets = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20;
	const unsigned rounds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 5;
	if (sheets == 0 || sheets > 1000)
		Die("sheets: 1 to 1000");
	if (rounds == 0 || rounds > 100)
		Die("rounds: 1 to 100");
	const bench::BenchRoot root("halsvc-bench");
	emu::EmulatorOptions o;
	o.dir = root.EmulatorDir();
	o.present = true;
	auto emulator = std::make_unique<emu::EmulatorServer>(o);
	std::string error;
	if (!emulator->Start(&error))
		Die(error);
	const std::string load = "sheets " + std::to_string(sheets);

	// Service and socket alternate so that both see the same machine.
	const pid_t service = StartService(emulator->DevicePath());
	std::vector<double> serviceMbps, socketMbps, ratios, inRead;
	Run viaService;
	for (unsigned i = 0; i < rounds; ++i) {
		emulator->Control(load);
		viaService = Service();
		const Run socket = Socket(viaService.bytes);
		serviceMbps.push_back(Mbps(viaService));
		socketMbps.push_back(Mbps(socket));
		ratios.push_back(Mbps(socket) > 0 ? Mbps(viaService) / Mbps(socket) : 0);
		inRead.push_back(viaService.seconds > 0 ? 100 * viaService.inCalls / viaService.seconds : 0);
	}
	::kill(service, SIGTERM);
	int status = 0;
	::waitpid(service, &status, 0);

	emulator->Control(load);
	const Run direct = Direct(emulator->DevicePath());
	emulator->Control(load);
	const Run inProcess = InProcessObject(emulator->DevicePath());

	std::printf("job: %u duplex colour sheets at 200 dpi, %.1f MB; %u rounds, medians\n", sheets,
		    viaService.bytes / 1e6, rounds);
	std::printf("direct   %8.1f MB/s  (%.1f MB in %u driver reads of 1 MiB)\n", Mbps(direct), direct.bytes / 1e6,
		    direct.calls);
	std::printf("service  %8.1f MB/s  (%u READs of %zu x 1 MiB regions; %.0f%% of the time inside READ)\n",
		    Median(serviceMbps), viaService.calls, kRegions, Median(inRead));
	std::printf("object   %8.1f MB/s  (the service's object in this process, no transport)\n", Mbps(inProcess));
	std::printf("socket   %8.1f MB/s  (one Unix socket, 256 KiB writes)\n", Median(socketMbps));
	std::printf("ratio service/socket %.3f (goal >= 0.3; rounds from %.3f to %.3f); service/direct %.3f\n",
		    Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
		    *std::max_element(ratios.begin(), ratios.end()),
		    Mbps(direct) > 0 ? Median(serviceMbps) / Mbps(direct) : 0);
	emulator.reset();
	return 0;
}
