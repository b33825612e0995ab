// The service's socket and who is on the other end of it.
//
// Listen() binds the instance's socket file by path (a stale socket left by
// a dead service is replaced; a live one, or anything that is not a socket,
// is not) and gives it its mode and group. ListenFdFromSystemd() takes the
// socket systemd passed instead (LISTEN_FDS/LISTEN_PID, one socket).
//
// PeerPolicy decides from the kernel's word about a connected peer
// (SO_PEERCRED, SO_PEERGROUPS) whether it may talk to the service at all:
// root, the service's own user, or a member of the client group. Nothing a
// peer sends is ever consulted for this.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "common/platform/errors.h"
#include "common/platform/unique_fd.h"

namespace m71k::halrpc {

// Binds path as a listening socket with mode (and group, when given).
// ERROR_ALREADY_EXISTS when a live socket or another kind of file holds the
// path; other failures as Win32 errors.
DWORD Listen(const std::string &path, mode_t mode, std::optional<gid_t> group, UniqueFd &out);

// The listening AF_UNIX stream socket systemd passed to this process, or an
// invalid fd when there is none (or it is not such a socket). Clears the
// LISTEN_* variables, so children do not take it for theirs.
UniqueFd ListenFdFromSystemd();

struct PeerCredentials {
	pid_t pid = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups; // supplementary groups
};

// The peer of a connected socket, from the kernel. false when unknown.
bool ReadPeerCredentials(int sock, PeerCredentials &out);

struct PeerPolicy {
	uid_t serviceUid = ::geteuid();
	std::optional<gid_t> clientGroup; // none: only root and the service's user
	bool Allows(const PeerCredentials &peer) const;
};

} // namespace m71k::halrpc
