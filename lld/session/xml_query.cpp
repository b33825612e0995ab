/*
 * Wraps an XML store created by the constructor. Parse loads UTF-16 text and moves to the root
 * node, Select moves the store's context by an XPath expression, and the readers report on the
 * current node, so Parse has to succeed first.
 */
#include "lld/session/xml_query.h"

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k::lld {

XmlQuery::XmlQuery() : m_store(std::make_unique<MSXML6StoreSTL>())
{
}

XmlQuery::~XmlQuery() = default;

bool XmlQuery::Parse(std::u16string_view text)
{
	return m_store->ParseXML(text) && m_store->SeekRootNode();
}

bool XmlQuery::Select(std::u16string_view xpath)
{
	// ".." means the parent to the store; here it is an expression like
	// any other.
	if (xpath.empty() || xpath == u"..")
		return false;
	return m_store->SetContext(xpath);
}

bool XmlQuery::SeekParent()
{
	return m_store->SeekParent();
}

bool XmlQuery::GetAttribute(std::string_view name, std::u16string &value) const
{
	std::u16string n;
	// The name is converted first. If it is not valid UTF-8, the && stops there and the store is
	// never asked, so value is left as the caller passed it.
	return Utf8ToUtf16(name, n) && m_store->GetAttribute(n, value);
}

std::u16string XmlQuery::NodeName() const
{
	std::u16string name;
	m_store->GetCurrentNodeName(name);
	return name;
}

} // namespace m71k::lld
