/*
 * Decides access from the peer credentials the kernel reports, and loads the service's group
 * configuration. ServiceConfig::Load yields group names, and GroupId turns a name into a gid.
 * GroupAccessPolicy compares that gid with the peer's primary and supplementary groups, and
 * RightsOf maps the resulting level to its bit set.
 */
#include "halsvc/access_policy.h"

#include <algorithm>
#include <grp.h>
#include <vector>

#include "common/platform/ini.h"
#include "common/platform/paths.h"
#include "common/platform/trusted_file.h"
#include "common/platform/utf.h"
#include "halrpc/instances.h"

namespace m71k::halsvc {

uint32_t RightsOf(AccessLevel level)
{
	// Rights every level holds; only Administrator adds the rest, so AdminMember gets the user's
	// set.
	const uint32_t everyone = kMayResetCleanCounter | kMaySetPower;
	return level == AccessLevel::Administrator
		       ? everyone | kMayResetOtherCounters | kMayWriteOptions | kMayUseFirmwareCodes
		       : everyone;
}

ServiceConfig ServiceConfig::Load(std::string *warning)
{
	ServiceConfig c;
	const std::string path = paths::ConfigDir() + "/" + std::string(halrpc::kServiceConfigFileName);
	IniFile ini(path);
	if (!ini.Exists())
		return c;
	if (!platform::IsTrustedFile(path)) {
		if (warning)
			*warning = path + " is ignored: it or its folder may be written by others";
		return c;
	}
	// An empty value keeps the default group name.
	if (auto v = ini.GetString(u"Service", u"AdminGroup"); v && !v->empty())
		c.adminGroup = ToUtf8Lossy(*v);
	if (auto v = ini.GetString(u"Service", u"ClientGroup"); v && !v->empty())
		c.clientGroup = ToUtf8Lossy(*v);
	return c;
}

std::optional<gid_t> GroupId(const std::string &name)
{
	if (name.empty())
		return std::nullopt;
	std::vector<char> buf(4096);
	for (;;) {
		group g {};
		group *found = nullptr;
		const int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
		// ERANGE doubles the buffer from 4 KiB up to 1 MiB; past that, the ERANGE falls through to
		// the failure below and gives nullopt.
		if (rc == ERANGE && buf.size() < (1u << 20)) {
			buf.resize(buf.size() * 2);
			continue;
		}
		if (rc != 0 || !found)
			return std::nullopt;
		return found->gr_gid;
	}
}

AccessLevel GroupAccessPolicy::LevelOf(const halrpc::PeerCredentials &peer) const
{
	if (peer.uid == 0)
		return AccessLevel::Administrator;
	if (m_adminGroup && (peer.gid == *m_adminGroup ||
			     std::find(peer.groups.begin(), peer.groups.end(), *m_adminGroup) != peer.groups.end()))
		return AccessLevel::Administrator;
	return AccessLevel::User;
}

} // namespace m71k::halsvc
