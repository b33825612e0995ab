#include "emulator/server/emulator_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/platform/errors.h"
#include "common/platform/paths.h"
#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"
#include "emulator/server/control_channel.h"
#include "emulator/server/control_connection.h"
#include "emulator/server/usb_connection.h"

namespace m71k::emu {

namespace {

// Socket buffers big enough for a whole image transfer, so one writev
// usually moves a completion with its payload.
constexpr int kSocketBuffer = 1 << 20;

std::string Hex4(uint16_t v)
{
	char buf[8];
	std::snprintf(buf, sizeof(buf), "%04x", v);
	return buf;
}

// The peer's process when it runs as our user or as root; nullopt for
// any other peer.
std::optional<pid_t> AllowedPeer(int fd)
{
	ucred cred {};
	socklen_t len = sizeof(cred);
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return std::nullopt;
	if (cred.uid != ::getuid() && cred.uid != 0)
		return std::nullopt;
	return cred.pid;
}

// Binds a listening socket at path. A socket file left by a dead instance
// is replaced; a live one (someone accepts on it) or any other kind of
// file is an error.
int Listen(const std::string &path, std::string *error)
{
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path)) {
		*error = "socket path too long: " + path;
		return -1;
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	struct stat st;
	if (::lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			*error = path + " exists and is not a socket";
			return -1;
		}
		const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		const bool live =
			probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
		if (probe >= 0)
			::close(probe);
		if (live) {
			*error = "another emulator instance is serving " + path;
			return -1;
		}
		::unlink(path.c_str());
	}
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		*error = std::string("socket: ") + std::strerror(errno);
		return -1;
	}
	if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
	    ::listen(fd, 16) != 0) {
		*error = path + ": " + std::strerror(errno);
		::close(fd);
		return -1;
	}
	return fd;
}

} // namespace

bool IsValidSerial(std::string_view serial)
{
	if (serial.empty() || serial.size() > 32)
		return false;
	return std::all_of(serial.begin(), serial.end(), [](char c) {
		return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
	});
}

// ---------------------------------------------------------------- connections

struct EmulatorServer::Impl final : UsbDevicePort {
	explicit Impl(EmulatorServer &s) : server(s) {}

	TransferResult Submit(const TransferRequest &req, std::span<uint8_t> in) override
	{
		std::lock_guard lock(server.m_firmwareLock);
		return server.m_firmware.Submit(req, in);
	}

	bool MayClaim(pid_t pid) const override
	{
		for (const auto &c : usb)
			if (c->Opened() && !c->Dead() && c->Peer() != pid)
				return false;
		return true;
	}

	std::optional<PaceClock::time_point> Pace(uint64_t bytes, PaceClock::time_point asked) override
	{
		const uint64_t rate = server.m_pace.load(std::memory_order_relaxed);
		if (rate == 0)
			return std::nullopt;
		return wire.Due(bytes, asked, rate);
	}

	EmulatorServer &server; // the owner
	std::string dir;
	std::string usbPath;
	std::string ctlPath;
	int usbListen = -1;
	int ctlListen = -1;
	std::vector<std::unique_ptr<UsbConnection>> usb;
	std::vector<std::unique_ptr<ControlConnection>> ctl;
	bool plugged = true;	       // plug state the sockets reflect
	uint64_t interruptWaiters = 0; // as last told to the firmware
	PacedWire wire;		       // the pace of bulk-in data, when set

	// Wake-ups from other threads and their acknowledgement, so a caller's
	// change has reached the sockets when WithFirmware/Control returns.
	std::mutex ackLock; // guards ackDone
	std::condition_variable ackCv;
	uint64_t ackDone = 0;
	std::atomic<uint64_t> wakeTicket { 0 };
};

EmulatorServer::EmulatorServer(EmulatorOptions options)
    : m_options(std::move(options)), m_pace(m_options.paceBytesPerSecond), m_impl(std::make_unique<Impl>(*this))
{
}

EmulatorServer::~EmulatorServer()
{
	Stop();
}

std::string EmulatorServer::DevicePath() const
{
	return "\\\\?\\usbemu#vid_" + Hex4(m_options.vendorId) + "&pid_" + Hex4(m_options.productId) + "#" +
	       m_options.serial + "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
}

std::string EmulatorServer::SocketPath() const
{
	return m_impl->usbPath;
}
std::string EmulatorServer::ControlPath() const
{
	return m_impl->ctlPath;
}

std::string EmulatorServer::PresenceEventName() const
{
	const auto path = ToUtf16(DevicePath());
	const auto name = path ? usb::PresenceEventName(*path) : std::nullopt;
	const auto utf8 = name ? ToUtf8(*name) : std::nullopt;
	return utf8 ? *utf8 : std::string();
}

bool EmulatorServer::Start(std::string *error)
{
	std::string dummy;
	std::string &err = error ? *error : dummy;
	if (IsRunning())
		return true;
	if (!IsValidSerial(m_options.serial)) {
		err = "invalid serial '" + m_options.serial + "': use 1 to 32 letters and digits";
		return false;
	}
	std::string dir = m_options.dir;
	if (dir.empty()) {
		const auto emuDir = paths::EmulatorDir();
		if (!emuDir) {
			err = "no socket folder: give --dir or set M71K_EMU_DIR";
			return false;
		}
		dir = *emuDir;
	}
	if (!paths::EnsureDir(dir, 0770)) {
		err = "cannot create folder " + dir;
		return false;
	}
	Impl &im = *m_impl;
	im.dir = dir;
	const std::string stem =
		dir + "/" + Hex4(m_options.vendorId) + "-" + Hex4(m_options.productId) + "-" + m_options.serial;
	im.usbPath = stem + ".sock";
	im.ctlPath = stem + ".ctl";

	{
		const EngineFactory factory =
			m_options.engineFactory ? m_options.engineFactory : BuiltInEngine(m_options);
		err.clear();
		m_engine = factory(&err);
		if (!m_engine && !err.empty())
			return false;
	}
	{
		std::lock_guard lock(m_firmwareLock);
		m_firmware.SetCommandHandler(m_engine.get());
		if (m_engine)
			m_engine->OnPowerOn(m_firmware);
	}

	m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (m_wakeFd < 0) {
		err = "eventfd failed";
		return false;
	}
	im.ctlListen = Listen(im.ctlPath, &err);
	if (im.ctlListen < 0) {
		Stop();
		return false;
	}
	im.usbListen = Listen(im.usbPath, &err);
	if (im.usbListen < 0) {
		Stop();
		return false;
	}
	im.plugged = true;
	if (m_options.present) {
		const DWORD rc = xproc::Event::Create(PresenceEventName(), true, false, m_presence);
		if (rc != ERROR_SUCCESS) {
			err = "cannot create the presence event " + PresenceEventName();
			Stop();
			return false;
		}
		m_presence.Set();
	}
	m_stop = false;
	m_thread = std::thread([this] { Loop(); });
	return true;
}

void EmulatorServer::Stop()
{
	Impl &im = *m_impl;
	if (m_thread.joinable()) {
		m_stop = true;
		Wake();
		m_thread.join();
	}
	im.usb.clear();
	im.ctl.clear();
	if (im.usbListen >= 0) {
		::close(im.usbListen);
		::unlink(im.usbPath.c_str());
		im.usbListen = -1;
	}
	if (im.ctlListen >= 0) {
		::close(im.ctlListen);
		::unlink(im.ctlPath.c_str());
		im.ctlListen = -1;
	}
	if (m_presence.IsValid()) {
		m_presence.Reset();
		m_presence.Close();
	}
	if (m_wakeFd >= 0) {
		::close(m_wakeFd);
		m_wakeFd = -1;
	}
	{
		std::lock_guard lock(m_firmwareLock);
		m_firmware.SetCommandHandler(nullptr);
	}
	m_engine.reset();
}

void EmulatorServer::Wake()
{
	if (m_wakeFd < 0)
		return;
	Impl &im = *m_impl;
	const uint64_t ticket = ++im.wakeTicket;
	const uint64_t one = 1;
	(void)!::write(m_wakeFd, &one, sizeof(one));
	// From another thread, wait until the server thread has acted on the
	// change, so callers see sockets and waiting transfers up to date.
	if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id() && !m_stop.load()) {
		std::unique_lock lock(im.ackLock);
		im.ackCv.wait(lock, [&] { return im.ackDone >= ticket || m_stop.load(); });
	}
}

void EmulatorServer::Unplug()
{
	WithFirmware([](Firmware &fw) { fw.Unplug(); });
}

void EmulatorServer::Replug()
{
	WithFirmware([](Firmware &fw) { fw.Replug(); });
}

std::string EmulatorServer::Control(std::string_view line)
{
	return WithFirmware([&](Firmware &) { return ControlLocked(line); });
}

// ---------------------------------------------------------------- the loop

// Transfers that waited for data: ask again until nothing moves.
void EmulatorServer::RetryPending()
{
	for (int pass = 0; pass < 16; ++pass) {
		bool progress = false;
		for (auto &c : m_impl->usb)
			progress = c->Retry() || progress;
		if (!progress)
			break;
	}
}

void EmulatorServer::Accept(int listenFd, bool usb)
{
	Impl &im = *m_impl;
	for (;;) {
		const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0)
			return;
		const auto peer = AllowedPeer(fd);
		if (!peer) {
			::close(fd);
			continue;
		}
		if (usb) {
			::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
			im.usb.push_back(std::make_unique<UsbConnection>(fd, *peer, im));
		} else {
			im.ctl.push_back(std::make_unique<ControlConnection>(fd));
		}
	}
}

void EmulatorServer::Loop()
{
	Impl &im = *m_impl;
	const auto runLine = [this](std::string_view line) {
		std::lock_guard lock(m_firmwareLock);
		return ControlLocked(line);
	};
	std::vector<pollfd> fds;
	while (!m_stop.load()) {
		SyncPlugState();
		RetryPending();
		// Paced completions whose time has come go out; the next one due
		// bounds the wait.
		std::optional<PaceClock::time_point> due;
		const auto now = PaceClock::now();
		for (auto &c : im.usb) {
			c->OnTime(now);
			if (const auto at = c->HeldUntil(); at && (!due || *at < *due))
				due = at;
		}
		fds.clear();
		fds.push_back({ m_wakeFd, POLLIN, 0 });
		fds.push_back({ im.ctlListen, POLLIN, 0 });
		fds.push_back({ im.usbListen, short(im.usbListen >= 0 ? POLLIN : 0), 0 });
		const size_t usbPolled = im.usb.size();
		for (auto &c : im.usb)
			fds.push_back({ c->Fd(), c->PollEvents(), 0 });
		for (auto &c : im.ctl)
			fds.push_back({ c->Fd(), c->PollEvents(), 0 });
		timespec wait {};
		if (due) {
			const auto left = std::max(*due - PaceClock::now(), PaceClock::duration::zero());
			const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
			wait.tv_sec = time_t(ns / 1000000000);
			wait.tv_nsec = long(ns % 1000000000);
		}
		if (::ppoll(fds.data(), fds.size(), due ? &wait : nullptr, nullptr) < 0 && errno != EINTR)
			break;
		if (fds[0].revents) {
			uint64_t v;
			(void)!::read(m_wakeFd, &v, sizeof(v));
			// Every change made before this ticket was drawn is acted on
			// below; later ones wrote the eventfd again for the next round.
			const uint64_t seen = im.wakeTicket.load();
			SyncPlugState();
			RetryPending();
			std::lock_guard lock(im.ackLock);
			im.ackDone = std::max(im.ackDone, seen);
			im.ackCv.notify_all();
		}
		// An unplug acted on above has dropped every USB connection;
		// connections accepted below are polled from the next round on.
		if (im.usb.size() == usbPolled)
			for (size_t k = 0; k < usbPolled; ++k)
				im.usb[k]->OnEvents(fds[3 + k].revents);
		for (size_t k = 0; k < im.ctl.size(); ++k)
			im.ctl[k]->OnEvents(fds[3 + usbPolled + k].revents, runLine);
		if (fds[1].revents)
			Accept(im.ctlListen, false);
		if (fds[2].revents && im.usbListen >= 0)
			Accept(im.usbListen, true);
		// A closed connection is a closed device handle.
		for (auto &c : im.usb)
			if (c->Dead())
				c->CloseHandle();
		std::erase_if(im.usb, [](const auto &c) { return c->Dead(); });
		std::erase_if(im.ctl, [](const auto &c) { return c->Dead(); });
		CountInterruptWaiters();
	}
	std::lock_guard lock(im.ackLock);
	im.ackDone = im.wakeTicket.load();
	im.ackCv.notify_all();
}

// Tells the firmware how many connections wait for an interrupt event, so
// tests can see how many button listeners a host keeps. Server thread only.
void EmulatorServer::CountInterruptWaiters()
{
	Impl &im = *m_impl;
	const auto n = uint64_t(
		std::count_if(im.usb.begin(), im.usb.end(), [](const auto &c) { return c->WaitsForInterrupt(); }));
	if (n == im.interruptWaiters)
		return;
	im.interruptWaiters = n;
	std::lock_guard lock(m_firmwareLock);
	m_firmware.SetInterruptWaiters(n);
}

// Makes the sockets and the presence event follow the firmware's plug
// state. Server thread only.
void EmulatorServer::SyncPlugState()
{
	Impl &im = *m_impl;
	bool plugged;
	{
		std::lock_guard lock(m_firmwareLock);
		plugged = m_firmware.IsPlugged();
	}
	if (plugged == im.plugged)
		return;
	im.plugged = plugged;
	if (!plugged) {
		im.usb.clear(); // the device left: its handles die with it

		if (im.usbListen >= 0) {
			::close(im.usbListen);
			::unlink(im.usbPath.c_str());
			im.usbListen = -1;
		}
		if (m_presence.IsValid())
			m_presence.Reset();
		return;
	}
	std::string err;
	im.usbListen = Listen(im.usbPath, &err);
	if (im.usbListen < 0)
		std::fprintf(stderr, "m71k-scanner-emu: replug failed: %s\n", err.c_str());
	if (m_presence.IsValid())
		m_presence.Set();
}

// ---------------------------------------------------------------- control channel

std::string EmulatorServer::ControlHelp()
{
	return ControlChannel::Help();
}

std::string EmulatorServer::ControlLocked(std::string_view line)
{
	return ControlChannel(m_firmware, m_engine.get(), m_pace).Run(line);
}

} // namespace m71k::emu
