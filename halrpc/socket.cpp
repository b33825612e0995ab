/*
 * Provides the service's listening AF_UNIX stream socket, either by binding a path or by taking
 * the one socket systemd passed. It also reads a connected peer's kernel credentials for
 * PeerPolicy to judge. Listen replaces an existing socket file only when a connect probe is
 * refused. ListenFdFromSystemd takes the passed fd only if it is a listening stream socket.
 */
#include "halrpc/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace m71k::halrpc {

namespace {

constexpr int kBacklog = 64;
// systemd hands passed sockets to a process starting at descriptor 3.
constexpr int kFirstSystemdFd = 3;

// Zeroing addr supplies the terminating NUL, so the path must be shorter than sun_path. It is
// refused when empty.
bool MakeAddress(const std::string &path, sockaddr_un &addr)
{
	addr = {};
	addr.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof addr.sun_path)
		return false;
	std::memcpy(addr.sun_path, path.data(), path.size());
	return true;
}

// A socket file nobody listens on any more (its service died) may be
// replaced; anything else at the path stays.
bool IsStaleSocket(const std::string &path, const sockaddr_un &addr)
{
	// lstat, so a symlink at the path is never taken for a socket.
	struct stat st;
	if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
		return false;
	UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!probe)
		return false;
	// Only ECONNREFUSED counts as stale. A successful connect means a live listener, and any other
	// error keeps the file.
	return ::connect(probe.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
	       errno == ECONNREFUSED;
}

// -1 on failure, a value none of the checks below accept.
int IntOption(int fd, int option)
{
	int v = -1;
	socklen_t len = sizeof v;
	return ::getsockopt(fd, SOL_SOCKET, option, &v, &len) == 0 ? v : -1;
}

} // namespace

DWORD Listen(const std::string &path, mode_t mode, std::optional<gid_t> group, UniqueFd &out)
{
	sockaddr_un addr;
	if (!MakeAddress(path, addr))
		return ERROR_INVALID_PARAMETER;
	UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!sock)
		return Win32FromErrno(errno);
	// EADDRINUSE means a file already holds the path; anything else is a real failure.
	if (::bind(sock.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
		if (errno != EADDRINUSE)
			return Win32FromErrno(errno);
		if (!IsStaleSocket(path, addr))
			return ERROR_ALREADY_EXISTS;
		::unlink(path.c_str());
		if (::bind(sock.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
			return Win32FromErrno(errno);
	}
	// Until the mode is set the file has the umask's mode; the peer check
	// at accept is what keeps strangers out in any case.
	if (::chmod(path.c_str(), mode) != 0 || (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
	    ::listen(sock.Get(), kBacklog) != 0) {
		// errno is read before unlink can change it.
		const DWORD err = Win32FromErrno(errno);
		::unlink(path.c_str());
		return err;
	}
	out = std::move(sock);
	return ERROR_SUCCESS;
}

UniqueFd ListenFdFromSystemd()
{
	const char *pid = std::getenv("LISTEN_PID");
	const char *fds = std::getenv("LISTEN_FDS");
	// Both variables are required, LISTEN_PID must be this process, and exactly one socket must be
	// passed. The variables are cleared either way.
	const bool ours =
		pid && fds && std::strtol(pid, nullptr, 10) == ::getpid() && std::strtol(fds, nullptr, 10) == 1;
	::unsetenv("LISTEN_PID");
	::unsetenv("LISTEN_FDS");
	::unsetenv("LISTEN_FDNAMES");
	if (!ours)
		return UniqueFd();
	const int fd = kFirstSystemdFd;
	if (IntOption(fd, SO_DOMAIN) != AF_UNIX || IntOption(fd, SO_TYPE) != SOCK_STREAM ||
	    IntOption(fd, SO_ACCEPTCONN) != 1)
		return UniqueFd();
	::fcntl(fd, F_SETFD, FD_CLOEXEC);
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
	return UniqueFd(fd);
}

bool ReadPeerCredentials(int sock, PeerCredentials &out)
{
	ucred cred = {};
	socklen_t len = sizeof cred;
	if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
		return false;
	// Starts with room for 16 groups. On ERANGE the kernel reports the bytes needed, and the call
	// is retried with that size. A peer in 40 groups gets 160 bytes back, is resized to 40, and
	// the retry succeeds. A reported size that is no larger fails, so the loop cannot repeat
	// forever.
	std::vector<gid_t> groups(16);
	for (;;) {
		socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
		if (::getsockopt(sock, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
			groups.resize(bytes / sizeof(gid_t));
			break;
		}
		// ERANGE tells how much room the list needs.
		if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size())
			return false;
		groups.resize(bytes / sizeof(gid_t));
	}
	out.pid = cred.pid;
	out.uid = cred.uid;
	out.gid = cred.gid;
	out.groups = std::move(groups);
	return true;
}

bool PeerPolicy::Allows(const PeerCredentials &peer) const
{
	// Root and the service's uid always pass. Without a client group everyone else is refused;
	// with one, the primary or any supplementary group must match it.
	if (peer.uid == 0 || peer.uid == serviceUid)
		return true;
	if (!clientGroup)
		return false;
	return peer.gid == *clientGroup ||
	       std::find(peer.groups.begin(), peer.groups.end(), *clientGroup) != peer.groups.end();
}

} // namespace m71k::halrpc
