// Who may change what, as the panel shows it. The service decides and
// enforces (its answer to GET_ACCESS); the panel only mirrors that answer
// in enabled states and tooltips, so the two never disagree. Without a
// scanner nobody may change anything. Tests put in a fixed policy to
// reach the levels no Linux login has (an administrator not acting as
// one). User-interface thread.
#pragma once

#include "cfgui/scanner_access.h"

namespace m71k::cfgui {

class IAccessPolicy
{
public:
	virtual ~IAccessPolicy() = default;
	// scanner may be null.
	virtual PanelAccess AccessOf(IScannerAccess *scanner) = 0;
};

// The service's answer (or no rights when it cannot be asked), unless a
// test put its own policy in (borrowed until it puts nullptr back).
IAccessPolicy &AccessPolicy();
void SetAccessPolicy(IAccessPolicy *policy);

} // namespace m71k::cfgui
