// The driver's XML resources: the supported-settings document (110) and the
// image metadata template (120).
//
// They are compiled into the library as UTF-16 arrays that begin with the
// byte-order mark 0xFEFF. The arrays are constant and live for the whole
// process; any thread may call these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace m71k::settings {

constexpr uint32_t IDR_XML_SUPPORTED_SETTINGS = 110;
constexpr uint32_t IDR_XML_METADATA = 120;

// The resource exactly as embedded, byte-order mark first; empty for an
// unknown identifier.
std::u16string_view GetRawXmlResource(uint32_t id);

// The resource's text without its byte-order mark, ready for a parser.
// false (out untouched) for an unknown identifier.
bool GetXMLfromResources(uint32_t id, std::u16string &out);
// The same text without a copy; empty for an unknown identifier.
std::u16string_view XmlResourceText(uint32_t id);

} // namespace m71k::settings
