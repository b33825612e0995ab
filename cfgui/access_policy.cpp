/*
 * Chooses which policy the panel asks: the service's own answer through the scanner, or a test's
 * policy while one is set.
 */
#include "cfgui/access_policy.h"

namespace m71k::cfgui {

namespace {

class ServiceAccessPolicy final : public IAccessPolicy
{
public:
	PanelAccess AccessOf(IScannerAccess *scanner) override
	{
		PanelAccess access;
		// No scanner, or a GET_ACCESS that fails, gives a default PanelAccess instead of a partly
		// filled one.
		if (!scanner || scanner->GetAccess(access) != S_OK)
			return {};
		return access;
	}
};

ServiceAccessPolicy g_service;
IAccessPolicy *g_policy = nullptr; // borrowed from a test

} // namespace

IAccessPolicy &AccessPolicy()
{
	return g_policy ? *g_policy : g_service;
}

void SetAccessPolicy(IAccessPolicy *policy)
{
	g_policy = policy;
}

} // namespace m71k::cfgui
