#include "lld/session/xml_query.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "common/platform/utf.h"

namespace m71k::lld {

struct XmlQuery::Impl {
	xmlDocPtr doc = nullptr;
	xmlNodePtr node = nullptr;
};

namespace {

void Silence(void *, const char *, ...)
{
}

} // namespace

XmlQuery::XmlQuery() : m_impl(new Impl)
{
}

XmlQuery::~XmlQuery()
{
	if (m_impl->doc)
		xmlFreeDoc(m_impl->doc);
	delete m_impl;
}

bool XmlQuery::Parse(std::u16string_view text)
{
	if (m_impl->doc) {
		xmlFreeDoc(m_impl->doc);
		m_impl->doc = nullptr;
		m_impl->node = nullptr;
	}
	if (!text.empty() && text.front() == 0xFEFF)
		text.remove_prefix(1);
	std::string utf8;
	if (!Utf16ToUtf8(text, utf8))
		return false;
	xmlSetGenericErrorFunc(nullptr, Silence);
	xmlDocPtr doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
				      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
	if (!doc)
		return false;
	if (doc->intSubset || !xmlDocGetRootElement(doc)) {
		xmlFreeDoc(doc);
		return false;
	}
	m_impl->doc = doc;
	m_impl->node = xmlDocGetRootElement(doc);
	return true;
}

bool XmlQuery::Select(std::u16string_view xpath)
{
	if (!m_impl->doc)
		return false;
	std::string expr;
	if (!Utf16ToUtf8(xpath, expr) || expr.empty())
		return false;
	xmlXPathContextPtr ctx = xmlXPathNewContext(m_impl->doc);
	if (!ctx)
		return false;
	ctx->node = m_impl->node;
	xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr.c_str()), ctx);
	bool found = false;
	if (res && res->type == XPATH_NODESET && res->nodesetval && res->nodesetval->nodeNr > 0) {
		m_impl->node = res->nodesetval->nodeTab[0];
		found = true;
	}
	if (res)
		xmlXPathFreeObject(res);
	xmlXPathFreeContext(ctx);
	return found;
}

bool XmlQuery::SeekParent()
{
	if (!m_impl->node || !m_impl->node->parent || m_impl->node->parent->type != XML_ELEMENT_NODE)
		return false;
	m_impl->node = m_impl->node->parent;
	return true;
}

bool XmlQuery::GetAttribute(std::string_view name, std::u16string &value) const
{
	if (!m_impl->node || m_impl->node->type != XML_ELEMENT_NODE)
		return false;
	const std::string n(name);
	xmlChar *v = xmlGetProp(m_impl->node, reinterpret_cast<const xmlChar *>(n.c_str()));
	if (!v)
		return false;
	value = ToUtf16Lossy(reinterpret_cast<const char *>(v));
	xmlFree(v);
	return true;
}

std::u16string XmlQuery::NodeName() const
{
	if (!m_impl->node || !m_impl->node->name)
		return {};
	return ToUtf16Lossy(reinterpret_cast<const char *>(m_impl->node->name));
}

} // namespace m71k::lld
