#include "lld/settings/settings_doc.h"

namespace m71k::settings {

bool SettingsDoc::Parse(std::u16string_view text)
{
	m_loaded = m_store.ParseXML(text);
	return m_loaded;
}

bool SettingsDoc::Serialize(std::u16string &out)
{
	return m_loaded && m_store.GetXML(out);
}

bool SettingsDoc::CopyFrom(SettingsDoc &other)
{
	std::u16string text;
	if (!other.Serialize(text))
		return false;
	return Parse(text);
}

void SettingsDoc::Clear()
{
	m_store.Uninitialize();
	m_loaded = false;
}

bool SettingsDoc::Go(const XmlNode &node)
{
	if (!node)
		return false;
	m_store.RestoreContext(node.get());
	return true;
}

XmlNode SettingsDoc::Save()
{
	XmlSavedContext *saved = m_store.SaveContext();
	if (!saved)
		return nullptr;
	return XmlNode(saved, [](XmlSavedContext *p) { FreeXmlSavedContext(p); });
}

XmlNode SettingsDoc::Root()
{
	if (!m_loaded || !m_store.SeekRootNode())
		return nullptr;
	return Save();
}

XmlNode SettingsDoc::Parent(const XmlNode &node)
{
	if (!Go(node) || !m_store.SeekParent())
		return nullptr;
	std::u16string name;
	// The document node is not an element.
	if (!m_store.GetCurrentNodeName(name) || name.empty() || name[0] == u'#')
		return nullptr;
	return Save();
}

std::vector<XmlNode> SettingsDoc::Children(const XmlNode &node)
{
	std::vector<XmlNode> out;
	if (!Go(node) || !m_store.SeekFirstChild())
		return out;
	std::u16string name;
	do {
		// Comments and text have DOM names starting with '#'.
		if (m_store.GetCurrentNodeName(name) && !name.empty() && name[0] != u'#')
			out.push_back(Save());
	} while (m_store.SeekNextSibling());
	return out;
}

XmlNode SettingsDoc::Child(const XmlNode &node, std::u16string_view want)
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

XmlNode SettingsDoc::ChildPath(const XmlNode &node, std::u16string_view path)
{
	XmlNode cur = node;
	while (cur && !path.empty()) {
		size_t slash = path.find(u'/');
		cur = Child(cur, path.substr(0, slash));
		path = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
	}
	return cur;
}

std::vector<XmlNode> SettingsDoc::Descendants(const XmlNode &node, std::u16string_view want)
{
	std::vector<XmlNode> out;
	std::vector<XmlNode> stack;
	auto kids = Children(node);
	stack.insert(stack.end(), kids.rbegin(), kids.rend());
	while (!stack.empty()) {
		XmlNode n = std::move(stack.back());
		stack.pop_back();
		if (Name(n) == want)
			out.push_back(n);
		kids = Children(n);
		stack.insert(stack.end(), kids.rbegin(), kids.rend());
	}
	return out;
}

XmlNode SettingsDoc::Descendant(const XmlNode &node, std::u16string_view want)
{
	std::vector<XmlNode> stack;
	auto kids = Children(node);
	stack.insert(stack.end(), kids.rbegin(), kids.rend());
	while (!stack.empty()) {
		XmlNode n = std::move(stack.back());
		stack.pop_back();
		if (Name(n) == want)
			return n;
		kids = Children(n);
		stack.insert(stack.end(), kids.rbegin(), kids.rend());
	}
	return nullptr;
}

std::u16string SettingsDoc::Name(const XmlNode &node)
{
	std::u16string name;
	if (Go(node))
		m_store.GetCurrentNodeName(name);
	return name;
}

std::optional<std::u16string> SettingsDoc::Attr(const XmlNode &node, std::u16string_view name)
{
	std::u16string v;
	if (!Go(node) || !m_store.GetAttribute(name, v))
		return std::nullopt;
	return v;
}

bool SettingsDoc::AttrIs(const XmlNode &node, std::u16string_view name, std::u16string_view value)
{
	auto v = Attr(node, name);
	return v && *v == value;
}

std::u16string SettingsDoc::Text(const XmlNode &node)
{
	std::u16string v;
	if (Go(node))
		m_store.GetText(v);
	return v;
}

bool SettingsDoc::SetText(const XmlNode &node, std::u16string_view text)
{
	return Go(node) && m_store.SetText(text);
}

bool SettingsDoc::SetAttr(const XmlNode &node, std::u16string_view name, std::u16string_view value)
{
	return Go(node) && m_store.SetAttribute(name, value);
}

bool SettingsDoc::RemoveAttr(const XmlNode &node, std::u16string_view name)
{
	return Go(node) && m_store.RemoveAttribute(name);
}

bool SettingsDoc::Remove(const XmlNode &node)
{
	return Go(node) && m_store.RemoveContextNode();
}

XmlNode SettingsDoc::AppendChild(const XmlNode &node, std::u16string_view name, std::u16string_view text)
{
	if (!Go(node) || !m_store.CreateNode(name) || !m_store.SetText(text))
		return nullptr;
	return Save();
}

bool SettingsDoc::ReplaceWith(const XmlNode &node, SettingsDoc &other, const XmlNode &otherNode)
{
	if (!Go(node) || !other.Go(otherNode))
		return false;
	return m_store.ReplaceContextWithStore(other.m_store);
}

std::optional<std::u16string> SettingsDoc::CurrentValue(const XmlNode &setting)
{
	if (XmlNode e = Child(setting, u"Enum")) {
		for (const XmlNode &v : Children(e)) {
			if (Name(v) == u"Value" && AttrIs(v, u"IsCurrent", u"true"))
				return Text(v);
		}
		return std::nullopt;
	}
	if (XmlNode v = ChildPath(setting, u"Range/Value"))
		return Text(v);
	return std::nullopt;
}

namespace {

void AppendLiteral(std::u16string &out, std::u16string_view v)
{
	if (v.find(u'"') == std::u16string_view::npos) {
		out += u'"';
		out += v;
		out += u'"';
	} else if (v.find(u'\'') == std::u16string_view::npos) {
		out += u'\'';
		out += v;
		out += u'\'';
	} else {
		// XPath 1.0 literals cannot escape; split at the double quotes.
		out += u"concat(";
		size_t start = 0;
		bool first = true;
		while (true) {
			size_t q = v.find(u'"', start);
			std::u16string_view part = v.substr(start, q == std::u16string_view::npos ? v.npos : q - start);
			if (!first)
				out += u", ";
			out += u'"';
			out += part;
			out += u'"';
			first = false;
			if (q == std::u16string_view::npos)
				break;
			out += u", '\"'";
			start = q + 1;
		}
		out += u')';
	}
}

} // namespace

std::u16string NodePath(SettingsDoc &doc, const XmlNode &node)
{
	std::u16string path;
	for (XmlNode n = node; n; n = doc.Parent(n)) {
		std::u16string step(1, u'/');
		step += doc.Name(n);
		if (auto id = doc.Attr(n, u"ID")) {
			step += u"[@ID=";
			AppendLiteral(step, *id);
			step += u']';
		}
		if (auto dep = doc.Attr(n, u"DependsOnValue")) {
			step += u"[@DependsOnValue=";
			AppendLiteral(step, *dep);
			step += u']';
		}
		path.insert(0, step);
	}
	return path;
}

} // namespace m71k::settings
