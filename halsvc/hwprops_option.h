// The driver options a client may write into HWProps.ini through the
// service (SET_OPTION): the configuration panel's options, nothing else.
//
// The file sits in the configuration folder, which only the service and
// root may write; the panel asks the service instead of writing it. The
// service checks the caller's level (kernel credentials) and the name:
// only administrators write, only into the section "TWAIN", only the keys
// the panel's pages own. The on/off options take "0" or "1"; the default
// preset takes a name (a file name without its folder, at most 255
// characters). Any thread; the file's own lock orders concurrent writers.
#pragma once

#include <string>
#include <string_view>

#include "common/platform/errors.h"
#include "halrpc/messages.h"
#include "halsvc/access_policy.h"

namespace m71k::halsvc {

// $M71K_CONFIG_DIR/HWProps.ini
std::string HwPropsPath();

// True when section/key names an option the panel may write.
bool IsPanelOption(std::u16string_view section, std::u16string_view key);

// Writes one option for a caller of level into the file at path.
// E_ACCESSDENIED: not an administrator, or not a panel option;
// E_INVALIDARG: a null text or a value the option cannot take;
// E_FAIL: the file could not be written.
HRESULT WriteHwPropsOption(AccessLevel level, const halrpc::SetOptionRequest &request, const std::string &path);

} // namespace m71k::halsvc
