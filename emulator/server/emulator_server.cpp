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
#include "common/platform/usb/emu_protocol.h"

namespace m71k::emu {

using namespace m71k::usb::emuproto;

namespace {

// A control line longer than this is not a command: the peer is dropped.
constexpr size_t kMaxControlLine = 4096;
// Answers a peer leaves unread beyond this: it is dropped rather than
// letting it grow the server's memory.
constexpr size_t kMaxControlBacklog = 1 << 20;
// Socket buffers big enough for a whole image transfer, so one writev
// usually moves a completion with its payload.
constexpr int kSocketBuffer = 1 << 20;

std::string Hex4(uint16_t v)
{
	char buf[8];
	std::snprintf(buf, sizeof(buf), "%04x", v);
	return buf;
}

bool PeerAllowed(int fd)
{
	ucred cred {};
	socklen_t len = sizeof(cred);
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return false;
	return cred.uid == ::getuid() || cred.uid == 0;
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

DWORD Win32Of(UsbStatus s)
{
	switch (s) {
	case UsbStatus::Ok:
		return ERROR_SUCCESS;
	case UsbStatus::Stall:
		return ERROR_GEN_FAILURE;
	case UsbStatus::NoDevice:
		return ERROR_DEVICE_NOT_CONNECTED;
	case UsbStatus::Refused:
		return ERROR_ACCESS_DENIED;
	case UsbStatus::Nak:
	case UsbStatus::Ignored:
		break;
	}
	return ERROR_GEN_FAILURE;
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text)
{
	std::vector<uint8_t> out;
	if (text == "-")
		return out; // a zero-length unit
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
			out.push_back(uint8_t(hi << 4 | v));
			hi = -1;
		}
	}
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
	rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
	return { line.substr(0, e), rest };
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

struct UsbConn {
	int fd = -1;
	RequestHeader hdr {};
	size_t hdrGot = 0;
	size_t payloadGot = 0;
	bool readingPayload = false;
	std::vector<uint8_t> buf; // out payload or in data; reused for every transfer
	bool opened = false;
	// The outstanding request while the device has not answered it.
	bool pending = false;
	bool pendingIgnored = false; // never answered: only a cancel ends it
	RequestHeader pendingHdr {};
	// A completion being written.
	Completion out {};
	size_t outDone = 0;
	size_t outTotal = 0;
	bool dead = false;
};

struct CtlConn {
	int fd = -1;
	std::string in;
	std::string out;
	bool dead = false;
};

struct EmulatorServer::Impl {
	std::string dir;
	std::string usbPath;
	std::string ctlPath;
	int usbListen = -1;
	int ctlListen = -1;
	std::vector<std::unique_ptr<UsbConn>> usb;
	std::vector<std::unique_ptr<CtlConn>> ctl;
	bool plugged = true; // plug state the sockets reflect

	// Wake-ups from other threads and their acknowledgement, so a caller's
	// change has reached the sockets when WithFirmware/Control returns.
	std::mutex ackLock; // guards ackDone
	std::condition_variable ackCv;
	uint64_t ackDone = 0;
	std::atomic<uint64_t> wakeTicket { 0 };
};

EmulatorServer::EmulatorServer(EmulatorOptions options)
    : m_options(std::move(options)), m_impl(std::make_unique<Impl>())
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
	for (auto &c : im.usb)
		::close(c->fd);
	im.usb.clear();
	for (auto &c : im.ctl)
		::close(c->fd);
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

namespace {

void StartCompletion(UsbConn &c, uint32_t id, DWORD result, uint32_t length)
{
	c.out = { kCompletionMagic, id, result, length };
	c.outDone = 0;
	const bool payload = result == ERROR_SUCCESS && IsInDirection(c.pendingHdr) && length > 0;
	c.outTotal = sizeof(c.out) + (payload ? length : 0);
}

// Writes as much of the completion as the socket takes; true when done.
bool FlushCompletion(UsbConn &c)
{
	while (c.outDone < c.outTotal) {
		iovec iov[2];
		int cnt = 0;
		if (c.outDone < sizeof(c.out))
			iov[cnt++] = { reinterpret_cast<char *>(&c.out) + c.outDone, sizeof(c.out) - c.outDone };
		const size_t payloadDone = c.outDone > sizeof(c.out) ? c.outDone - sizeof(c.out) : 0;
		if (c.outTotal > sizeof(c.out))
			iov[cnt++] = { c.buf.data() + payloadDone, c.outTotal - sizeof(c.out) - payloadDone };
		msghdr msg {};
		msg.msg_iov = iov;
		msg.msg_iovlen = size_t(cnt);
		const ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN)
				c.dead = true;
			return false;
		}
		c.outDone += size_t(n);
	}
	c.outDone = c.outTotal = 0;
	return true;
}

bool Writing(const UsbConn &c)
{
	return c.outTotal > 0;
}

} // namespace

void EmulatorServer::Loop()
{
	Impl &im = *m_impl;

	// Runs the outstanding request of c against the firmware.
	auto run = [&](UsbConn &c, bool retry) {
		const RequestHeader &h = c.pendingHdr;
		TransferRequest req;
		req.retry = retry;
		req.bmRequestType = h.bmRequestType;
		req.bRequest = h.bRequest;
		req.wValue = h.wValue;
		req.wIndex = h.wIndex;
		req.endpoint = h.endpoint;
		req.length = h.length;
		std::span<uint8_t> in;
		switch (Op(h.op)) {
		case Op::Control:
			req.kind = TransferKind::Control;
			if (HasOutPayload(h))
				req.data = std::span<const uint8_t>(c.buf.data(), h.length);
			else
				in = std::span<uint8_t>(c.buf.data(), h.length);
			break;
		case Op::BulkOut:
			req.kind = TransferKind::BulkOut;
			req.data = std::span<const uint8_t>(c.buf.data(), h.length);
			break;
		case Op::BulkIn:
			req.kind = TransferKind::BulkIn;
			in = std::span<uint8_t>(c.buf.data(), h.length);
			break;
		case Op::InterruptIn:
			req.kind = TransferKind::InterruptIn;
			in = std::span<uint8_t>(c.buf.data(), h.length);
			break;
		case Op::ClearHalt:
			req.kind = TransferKind::ClearHalt;
			break;
		default:
			c.dead = true;
			return;
		}
		TransferResult r;
		{
			std::lock_guard lock(m_firmwareLock);
			r = m_firmware.Submit(req, in);
		}
		if (r.status == UsbStatus::Nak || r.status == UsbStatus::Ignored) {
			c.pending = true;
			c.pendingIgnored = r.status == UsbStatus::Ignored;
			return;
		}
		c.pending = false;
		StartCompletion(c, h.id, Win32Of(r.status), r.status == UsbStatus::Ok ? r.bytes : 0);
		FlushCompletion(c);
	};

	auto dispatch = [&](UsbConn &c) {
		const RequestHeader &h = c.hdr;
		if (h.op == uint8_t(Op::Cancel)) {
			if (c.pending && c.pendingHdr.id == h.id) {
				c.pending = false;
				StartCompletion(c, h.id, ERROR_OPERATION_ABORTED, 0);
				FlushCompletion(c);
			}
			return;
		}
		if (c.pending) {
			c.dead = true; // a second request while one is outstanding
			return;
		}
		c.pendingHdr = h;
		if (h.op == uint8_t(Op::Open) || h.op == uint8_t(Op::Close)) {
			TransferRequest req;
			req.kind = h.op == uint8_t(Op::Open) ? TransferKind::Open : TransferKind::Close;
			TransferResult r;
			{
				std::lock_guard lock(m_firmwareLock);
				r = m_firmware.Submit(req);
			}
			if (req.kind == TransferKind::Close) {
				c.opened = false;
				return; // the host does not wait for a close
			}
			c.opened = r.status == UsbStatus::Ok;
			StartCompletion(c, h.id, Win32Of(r.status), 0);
			FlushCompletion(c);
			return;
		}
		if (!c.opened) {
			StartCompletion(c, h.id, ERROR_INVALID_HANDLE, 0);
			FlushCompletion(c);
			return;
		}
		if (IsInDirection(h) && c.buf.size() < h.length)
			c.buf.resize(h.length);
		run(c, false);
	};

	// Reads what the peer sent; dispatches each complete request.
	auto readUsb = [&](UsbConn &c) {
		while (!c.dead && !Writing(c)) {
			if (!c.readingPayload) {
				const ssize_t n = ::recv(c.fd, reinterpret_cast<char *>(&c.hdr) + c.hdrGot,
							 sizeof(c.hdr) - c.hdrGot, 0);
				if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
					c.dead = true;
					return;
				}
				if (n < 0)
					return;
				c.hdrGot += size_t(n);
				if (c.hdrGot < sizeof(c.hdr))
					continue;
				c.hdrGot = 0;
				if (c.hdr.magic != kRequestMagic || c.hdr.op < uint8_t(Op::Open) ||
				    c.hdr.op > uint8_t(Op::Cancel) || c.hdr.length > kMaxTransfer) {
					c.dead = true;
					return;
				}
				if (HasOutPayload(c.hdr) && c.hdr.length > 0) {
					if (c.pending) {
						c.dead = true;
						return;
					}
					if (c.buf.size() < c.hdr.length)
						c.buf.resize(c.hdr.length);
					c.readingPayload = true;
					c.payloadGot = 0;
					continue;
				}
				dispatch(c);
				continue;
			}
			const ssize_t n = ::recv(c.fd, c.buf.data() + c.payloadGot, c.hdr.length - c.payloadGot, 0);
			if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
				c.dead = true;
				return;
			}
			if (n < 0)
				return;
			c.payloadGot += size_t(n);
			if (c.payloadGot == c.hdr.length) {
				c.readingPayload = false;
				dispatch(c);
			}
		}
	};

	// Transfers that waited for data: ask again until nothing moves.
	auto retryPending = [&] {
		for (int pass = 0; pass < 16; ++pass) {
			bool progress = false;
			for (auto &c : im.usb) {
				if (c->dead || !c->pending || c->pendingIgnored || Writing(*c))
					continue;
				run(*c, true);
				progress = progress || !c->pending;
			}
			if (!progress)
				break;
		}
	};

	auto readCtl = [&](CtlConn &c) {
		char buf[1024];
		for (;;) {
			const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
			if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
				c.dead = true;
				break;
			}
			if (n < 0)
				break;
			c.in.append(buf, size_t(n));
			size_t nl;
			while ((nl = c.in.find('\n')) != std::string::npos) {
				std::string line = c.in.substr(0, nl);
				c.in.erase(0, nl + 1);
				if (!line.empty() && line.back() == '\r')
					line.pop_back();
				std::string answer;
				{
					std::lock_guard lock(m_firmwareLock);
					answer = ControlLocked(line);
				}
				c.out += answer;
			}
			if (c.out.size() > kMaxControlBacklog) {
				c.dead = true;
				break;
			}
			if (c.in.size() > kMaxControlLine) {
				c.dead = true;
				break;
			}
		}
	};

	auto flushCtl = [](CtlConn &c) {
		while (!c.out.empty()) {
			const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
			if (n < 0) {
				if (errno != EAGAIN && errno != EINTR)
					c.dead = true;
				return;
			}
			c.out.erase(0, size_t(n));
		}
	};

	std::vector<pollfd> fds;
	while (!m_stop.load()) {
		SyncPlugState();
		retryPending();
		fds.clear();
		fds.push_back({ m_wakeFd, POLLIN, 0 });
		fds.push_back({ im.ctlListen, POLLIN, 0 });
		fds.push_back({ im.usbListen, short(im.usbListen >= 0 ? POLLIN : 0), 0 });
		for (auto &c : im.usb)
			fds.push_back({ c->fd, short(Writing(*c) ? POLLOUT : POLLIN), 0 });
		for (auto &c : im.ctl)
			fds.push_back({ c->fd, short(c->out.empty() ? POLLIN : POLLIN | POLLOUT), 0 });
		if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
			break;
		if (fds[0].revents) {
			uint64_t v;
			(void)!::read(m_wakeFd, &v, sizeof(v));
			// Every change made before this ticket was drawn is acted on
			// below; later ones wrote the eventfd again for the next round.
			const uint64_t seen = im.wakeTicket.load();
			SyncPlugState();
			retryPending();
			std::lock_guard lock(im.ackLock);
			im.ackDone = std::max(im.ackDone, seen);
			im.ackCv.notify_all();
		}
		size_t i = 3;
		for (auto &c : im.usb) {
			const short re = fds[i++].revents;
			if (re & POLLOUT)
				FlushCompletion(*c);
			if (re & (POLLIN | POLLHUP | POLLERR))
				readUsb(*c);
		}
		for (auto &c : im.ctl) {
			const short re = fds[i++].revents;
			if (re & (POLLIN | POLLHUP | POLLERR))
				readCtl(*c);
			flushCtl(*c);
		}
		auto accept = [&](int listenFd, bool usb) {
			for (;;) {
				const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
				if (fd < 0)
					return;
				if (!PeerAllowed(fd)) {
					::close(fd);
					continue;
				}
				if (usb) {
					::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
					auto c = std::make_unique<UsbConn>();
					c->fd = fd;
					im.usb.push_back(std::move(c));
				} else {
					auto c = std::make_unique<CtlConn>();
					c->fd = fd;
					im.ctl.push_back(std::move(c));
				}
			}
		};
		if (fds[1].revents)
			accept(im.ctlListen, false);
		if (fds[2].revents && im.usbListen >= 0)
			accept(im.usbListen, true);
		// A closed connection is a closed device handle.
		for (auto &c : im.usb)
			if (c->dead && c->opened) {
				std::lock_guard lock(m_firmwareLock);
				TransferRequest req;
				req.kind = TransferKind::Close;
				m_firmware.Submit(req);
			}
		std::erase_if(im.usb, [](const auto &c) {
			if (c->dead)
				::close(c->fd);
			return c->dead;
		});
		std::erase_if(im.ctl, [](const auto &c) {
			if (c->dead)
				::close(c->fd);
			return c->dead;
		});
	}
	std::lock_guard lock(im.ackLock);
	im.ackDone = im.wakeTicket.load();
	im.ackCv.notify_all();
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
		for (auto &c : im.usb) {
			::close(c->fd);
		}
		im.usb.clear();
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
	       "clock [advance MS]        show the virtual clock, or move it on\n";
}

std::string EmulatorServer::ControlLocked(std::string_view line)
{
	Firmware &fw = m_firmware;
	const auto [verb, rest] = SplitWord(line);
	if (verb.empty())
		return "ERR empty command\n";
	if (verb == "help") {
		std::string text = ControlHelp();
		if (m_engine)
			text += m_engine->ControlHelp();
		return text + "OK\n";
	}
	if (verb == "status") {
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
		if (!bytes || rest.empty())
			return "ERR expected hexadecimal bytes\n";
		if (verb == "bulkin")
			fw.QueueBulkIn(*bytes);
		else
			fw.QueueInterrupt(*bytes);
		return "OK " + std::to_string(bytes->size()) + "\n";
	}
	if (verb == "stall") {
		const auto ep = EndpointByName(rest);
		if (!ep)
			return "ERR expected bulkin, bulkout, interrupt or control\n";
		fw.Stall(*ep);
		return "OK\n";
	}
	if (verb == "clock") {
		if (!rest.empty()) {
			const auto [word, ms] = SplitWord(rest);
			uint64_t v = 0;
			const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
			if (word != "advance" || ms.empty() || ec != std::errc() || end != ms.data() + ms.size())
				return "ERR usage: clock [advance MS]\n";
			fw.AdvanceClock(v);
		}
		return "OK " + std::to_string(fw.Now()) + "\n";
	}
	if (m_engine) {
		if (auto answer = m_engine->OnControl(fw, line)) {
			if (answer->empty() || answer->back() != '\n')
				answer->push_back('\n');
			return *answer;
		}
	}
	return "ERR unknown command '" + std::string(verb) + "' (try help)\n";
}

} // namespace m71k::emu
