// Who may do what with the scanner, decided from the kernel's word about
// the client (SO_PEERCRED, SO_PEERGROUPS), never from anything it sends.
//
// Administrators are root and the members of the configured admin group;
// everyone else who may connect at all (see the client group) is a user.
// Users may scan, change settings and the power times, and reset the
// cleaning counter to 0; resetting the other counters, the firmware codes,
// the hardware reset and the pass-through code are for administrators.
//
// The configuration is $M71K_CONFIG_DIR/hal.conf (INI):
//
//     [Service]
//     AdminGroup=sudo      ; members administer the scanner
//     ClientGroup=scanner  ; members may connect (root and the service's
//                          ; own user always may)
//
// A file that others could have written (see IsTrustedFile) is not
// believed: the defaults hold then. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "halrpc/socket.h"

namespace m71k::halsvc {

enum class AccessLevel : uint32_t {
	User = 0,
	AdminMember = 1, // an administrator not acting as one (no Linux form; test policies)
	Administrator = 2,
};

// Actions, as the bits of GET_ACCESS's answer.
enum AccessRight : uint32_t {
	kMayResetCleanCounter = 1,
	kMayResetOtherCounters = 2,
	kMaySetPower = 4,
	kMayWriteOptions = 8,
	kMayUseFirmwareCodes = 16, // firmware, hardware reset, pass-through
};

uint32_t RightsOf(AccessLevel level);

class IAccessPolicy
{
public:
	virtual ~IAccessPolicy() = default;
	virtual AccessLevel LevelOf(const halrpc::PeerCredentials &peer) const = 0;
	bool IsAdministrator(const halrpc::PeerCredentials &peer) const
	{
		return LevelOf(peer) == AccessLevel::Administrator;
	}
};

struct ServiceConfig {
	std::string adminGroup = "sudo";
	std::string clientGroup = "scanner";

	// From hal.conf; warning gets a line when the file is there but not
	// believed.
	static ServiceConfig Load(std::string *warning = nullptr);
};

// The id of a group by name; nullopt when there is none.
std::optional<gid_t> GroupId(const std::string &name);

// Administrator: uid 0, or adminGroup among the peer's groups.
class GroupAccessPolicy final : public IAccessPolicy
{
public:
	explicit GroupAccessPolicy(std::optional<gid_t> adminGroup) : m_adminGroup(adminGroup) {}
	AccessLevel LevelOf(const halrpc::PeerCredentials &peer) const override;

private:
	std::optional<gid_t> m_adminGroup;
};

} // namespace m71k::halsvc
