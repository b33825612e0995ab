// The registry side of a service instance: what the device's class key
// must hold for the instance to run, and how a newly attached scanner gets
// its class key and instance digit.
//
//   RegisterInstance   writes the instance's class ids and component names
//                      into the existing class key DDDD;
//   UnregisterInstance removes them again;
//   ProvisionDevice    finds the class key whose SymbolicName is the
//                      device path, or makes one (lowest free DDDD, lowest
//                      free digit 0-9), fills in the device's values and
//                      registers the instance.
//
// All work on the machine hive ($M71K_STATE_DIR/registry.db); one caller at
// a time per machine (the provisioning unit runs them in turn).
#pragma once

#include <string>

#include "common/platform/errors.h"
#include "halsvc/instance_id.h"

namespace m71k::halsvc {

// The registry path of an instance's class key.
std::u16string DeviceKeyPath(const std::string &deviceKey);

// ERROR_FILE_NOT_FOUND when the class key does not exist.
DWORD RegisterInstance(const InstanceId &id);
DWORD UnregisterInstance(const InstanceId &id);

// The name of the first scanner, " #<n>" appended for later ones.
inline constexpr std::u16string_view kFriendlyNameBase = u"Kovan M71k Scanner";

// The instance for devicePath (a device path of this model); the same
// device provisioned again keeps its instance. ERROR_INVALID_PARAMETER for
// a path that is not a device path, ERROR_NO_MORE_ITEMS when all ten digits
// are taken.
DWORD ProvisionDevice(const std::u16string &devicePath, InstanceId &out);

// The instance provisioned for devicePath (read only);
// ERROR_FILE_NOT_FOUND when there is none.
DWORD FindInstance(const std::u16string &devicePath, InstanceId &out);

// The socket a systemd socket unit of the instance listens on,
// $M71K_RUNTIME_DIR/hal-DDDD_N.sock, and the link clients dial,
// hal-N.sock, pointing at it (systemd names units by the whole instance;
// clients know only the digit). LinkInstanceSocket replaces an older link
// but nothing else (a live socket or a file stays, ERROR_ALREADY_EXISTS);
// UnlinkInstanceSocket removes the link only when it points at this
// instance's socket.
std::string InstanceSocketPath(const InstanceId &id);
DWORD LinkInstanceSocket(const InstanceId &id);
DWORD UnlinkInstanceSocket(const InstanceId &id);

// "DDDD_N"
std::string FormatInstanceId(const InstanceId &id);

} // namespace m71k::halsvc
