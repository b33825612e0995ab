/*
 * Maps the two resource identifiers to UTF-16 arrays compiled into the library and hands out their
 * text, with or without the leading byte-order mark, as views or as copies.
 */
#include "lld/settings/resources.h"

#include <cstddef>

namespace m71k::settings {

namespace detail {
extern const char16_t kSupportedSettingsXml[];
extern const size_t kSupportedSettingsXmlLength;
extern const char16_t kMetadataTemplateXml[];
extern const size_t kMetadataTemplateXmlLength;
} // namespace detail

std::u16string_view GetRawXmlResource(uint32_t id)
{
	switch (id) {
	case IDR_XML_SUPPORTED_SETTINGS:
		return { detail::kSupportedSettingsXml, detail::kSupportedSettingsXmlLength };
	case IDR_XML_METADATA:
		return { detail::kMetadataTemplateXml, detail::kMetadataTemplateXmlLength };
	default:
		return {};
	}
}

std::u16string_view XmlResourceText(uint32_t id)
{
	std::u16string_view raw = GetRawXmlResource(id);
	// Only one leading 0xFEFF is dropped; an array without it is returned as it is.
	if (!raw.empty() && raw.front() == u'\xFEFF')
		raw.remove_prefix(1);
	return raw;
}

bool GetXMLfromResources(uint32_t id, std::u16string &out)
{
	// The raw lookup alone decides failure; the text is then fetched a second time for the copy.
	if (GetRawXmlResource(id).empty())
		return false;
	out.assign(XmlResourceText(id));
	return true;
}

} // namespace m71k::settings
