// Constants of the scanner model this driver serves.
//
// The USB identifiers are build-time constants of the model; the names are
// the texts the information document and the device list carry.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/platform/usb/usb_backend.h"

namespace m71k::lld {

using usb::kModelProductId;
using usb::kModelVendorId;

inline constexpr std::u16string_view kProductName = u"Kovan M71k Scanner";
inline constexpr std::u16string_view kVendorName = u"Kovan Incorporated";
inline constexpr std::u16string_view kScannerModel = u"M71k";

// Prefix of the scanner semaphore and transaction event names.
inline constexpr std::string_view kNamePrefix = "Global\\M71kLLD_";
// Prefix of the object shared with the older driver generation.
inline constexpr std::string_view kOldDriverPrefix = "DIZur2006ODUVOV";

// Resource numbers of the two XML resources the driver carries.
inline constexpr int kIdrXmlSupportedSettings = 110;
inline constexpr int kIdrXmlMetadataTemplate = 120;

// Base address of the four schema namespaces; the settings document uses
// the same one.
inline constexpr std::u16string_view kNamespaceBase = u"http://www.orvendale.com";

// The still-image device class key the device's values live under.
inline constexpr std::u16string_view kStillImageClassKey =
	u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

} // namespace m71k::lld
