#include "common/xmlstore/xml_view.h"

namespace m71k {

namespace {

// Text, comments and the document node have DOM names starting with '#'.
bool IsElementName(const std::u16string &name)
{
	return !name.empty() && name[0] != u'#';
}

} // namespace

bool XmlView::Parse(std::u16string_view text)
{
	m_loaded = m_store.ParseXML(text);
	return m_loaded;
}

bool XmlView::Serialize(std::u16string &out)
{
	return m_loaded && m_store.GetXML(out);
}

bool XmlView::CopyFrom(XmlView &other)
{
	std::u16string text;
	if (!other.Serialize(text))
		return false;
	return Parse(text);
}

void XmlView::Clear()
{
	m_store.Uninitialize();
	m_loaded = false;
}

bool XmlView::Go(const Node &node)
{
	if (!node)
		return false;
	m_store.RestoreContext(node.get());
	return true;
}

XmlView::Node XmlView::Save()
{
	XmlSavedContext *saved = m_store.SaveContext();
	if (!saved)
		return nullptr;
	return Node(saved, [](XmlSavedContext *p) { FreeXmlSavedContext(p); });
}

XmlView::Node XmlView::Root()
{
	if (!m_loaded || !m_store.SeekRootNode())
		return nullptr;
	return Save();
}

XmlView::Node XmlView::ParentNode(const Node &node)
{
	if (!Go(node) || !m_store.SeekParent())
		return nullptr;
	return Save();
}

XmlView::Node XmlView::Parent(const Node &node)
{
	Node parent = ParentNode(node);
	std::u16string name;
	if (!parent || !m_store.GetCurrentNodeName(name) || !IsElementName(name))
		return nullptr;
	return parent;
}

std::vector<XmlView::Node> XmlView::Children(const Node &node)
{
	std::vector<Node> out;
	if (!Go(node) || !m_store.SeekFirstChild())
		return out;
	std::u16string name;
	do {
		if (m_store.GetCurrentNodeName(name) && IsElementName(name))
			out.push_back(Save());
	} while (m_store.SeekNextSibling());
	return out;
}

XmlView::Node XmlView::Child(const Node &node, std::u16string_view want)
{
	if (!Go(node) || !m_store.SeekFirstChild())
		return nullptr;
	std::u16string name;
	do {
		if (m_store.GetCurrentNodeName(name) && name == want)
			return Save();
	} while (m_store.SeekNextSibling());
	return nullptr;
}

XmlView::Node XmlView::ChildPath(const Node &node, std::u16string_view path)
{
	Node cur = node;
	while (cur && !path.empty()) {
		size_t slash = path.find(u'/');
		cur = Child(cur, path.substr(0, slash));
		path = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
	}
	return cur;
}

XmlView::Node XmlView::WalkDescendants(const Node &node, std::u16string_view want, std::vector<Node> *all)
{
	std::vector<Node> stack;
	auto kids = Children(node);
	stack.insert(stack.end(), kids.rbegin(), kids.rend());
	while (!stack.empty()) {
		Node n = std::move(stack.back());
		stack.pop_back();
		if (Name(n) == want) {
			if (!all)
				return n;
			all->push_back(n);
		}
		kids = Children(n);
		stack.insert(stack.end(), kids.rbegin(), kids.rend());
	}
	return nullptr;
}

std::vector<XmlView::Node> XmlView::Descendants(const Node &node, std::u16string_view want)
{
	std::vector<Node> out;
	WalkDescendants(node, want, &out);
	return out;
}

XmlView::Node XmlView::Descendant(const Node &node, std::u16string_view want)
{
	return WalkDescendants(node, want, nullptr);
}

XmlView::Node XmlView::Select(const Node &context, std::u16string_view xpath)
{
	// The store takes ".." as a step to the parent, not as an expression.
	if (xpath.empty() || xpath == u"..")
		return nullptr;
	if (!Go(context) || !m_store.SetContext(xpath))
		return nullptr;
	return Save();
}

std::u16string XmlView::Name(const Node &node)
{
	std::u16string name;
	if (Go(node))
		m_store.GetCurrentNodeName(name);
	return name;
}

std::optional<std::u16string> XmlView::Attr(const Node &node, std::u16string_view name)
{
	std::u16string v;
	if (!Go(node) || !m_store.GetAttribute(name, v))
		return std::nullopt;
	return v;
}

bool XmlView::AttrIs(const Node &node, std::u16string_view name, std::u16string_view value)
{
	auto v = Attr(node, name);
	return v && *v == value;
}

std::u16string XmlView::Text(const Node &node)
{
	std::u16string v;
	if (Go(node))
		m_store.GetText(v);
	return v;
}

bool XmlView::SetText(const Node &node, std::u16string_view text)
{
	return Go(node) && m_store.SetText(text);
}

bool XmlView::SetAttr(const Node &node, std::u16string_view name, std::u16string_view value)
{
	return Go(node) && m_store.SetAttribute(name, value);
}

bool XmlView::RemoveAttr(const Node &node, std::u16string_view name)
{
	return Go(node) && m_store.RemoveAttribute(name);
}

bool XmlView::Remove(const Node &node)
{
	return Go(node) && m_store.RemoveContextNode();
}

XmlView::Node XmlView::AppendChild(const Node &node, std::u16string_view name, std::u16string_view text)
{
	if (!Go(node) || !m_store.CreateNode(name) || !m_store.SetText(text))
		return nullptr;
	return Save();
}

bool XmlView::ReplaceWith(const Node &node, XmlView &other, const Node &otherNode)
{
	if (!Go(node) || !other.Go(otherNode))
		return false;
	return m_store.ReplaceContextWithStore(other.m_store);
}

} // namespace m71k
