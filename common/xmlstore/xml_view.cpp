#include "common/xmlstore/xml_view.h"

#include <cstring>
#include <mutex>

#include "common/xmlstore/dom.h"
#include "common/xmlstore/state.h"

namespace m71k {

namespace {

// Text, comments and the document node have DOM names starting with '#'.
bool IsElementName(std::u16string_view name)
{
	return !name.empty() && name[0] != u'#';
}

// The first element from node on along its siblings (a processing
// instruction has a name too, but is no element).
xmlNode *ElementFrom(xmlNode *node)
{
	while (node && node->type != XML_ELEMENT_NODE)
		node = node->next;
	return node;
}

// The children the cursor would step into: none below an entity
// reference, whose children belong to the entity.
xmlNode *FirstChild(const xmlNode *node)
{
	return node->type == XML_ENTITY_REF_NODE ? nullptr : node->children;
}

// The first child element of node with that name (UTF-8).
xmlNode *ChildNamed(const xmlNode *node, std::string_view name, std::string &scratch)
{
	for (xmlNode *c = ElementFrom(FirstChild(node)); c; c = ElementFrom(c->next))
		if (xmldetail::NodeNameView(c, scratch) == name)
			return c;
	return nullptr;
}

// The tree ReadKept keeps for the next ParseKept of its text.
struct Keeper {
	std::mutex lock; // guards text and view (reading a view writes the reference counts in its nodes)
	std::u16string text;
	std::unique_ptr<XmlView> view; // null while no tree is kept
};

// Never destroyed: a static destructor that runs after this module's may
// still open a scanner.
Keeper &TheKeeper()
{
	static Keeper *keeper = new Keeper;
	return *keeper;
}

// Whether the kept tree is text's. Called under the keeper's lock.
bool Holds(const Keeper &k, std::u16string_view text)
{
	// Compared as bytes: the texts are long, and a char16_t comparison
	// goes unit by unit.
	return k.view && k.text.size() == text.size() &&
	       std::memcmp(k.text.data(), text.data(), text.size() * sizeof(char16_t)) == 0;
}

} // namespace

bool XmlView::Parse(std::u16string_view text)
{
	m_loaded = m_store.ParseXML(text);
	return m_loaded;
}

bool XmlView::ReadKept(std::u16string text, const std::function<void(XmlView &)> &read)
{
	Keeper &k = TheKeeper();
	std::lock_guard<std::mutex> lock(k.lock);
	if (!Holds(k, text)) {
		auto view = std::make_unique<XmlView>();
		if (!view->Parse(text))
			return false;
		k.view = std::move(view);
		k.text = std::move(text);
	}
	read(*k.view);
	return true;
}

bool XmlView::ParseKept(std::u16string_view text)
{
	std::unique_ptr<XmlView> kept;
	{
		Keeper &k = TheKeeper();
		std::lock_guard<std::mutex> lock(k.lock);
		if (Holds(k, text)) {
			kept = std::move(k.view);
			// Freed now (an assignment would keep the capacity).
			std::u16string().swap(k.text);
		}
	}
	if (!kept)
		return Parse(text);
	// The tree is taken over whole: the kept view lets go of it (its
	// cursor and selections) and this view's document becomes it.
	xmldetail::StoreState &from = *kept->m_store.m_state;
	std::shared_ptr<xmldetail::Document> doc = from.doc;
	from.Uninitialize();
	xmldetail::StoreState &s = *m_store.m_state;
	s.Uninitialize();
	s.parseError = {};
	s.doc = std::move(doc);
	s.Done(S_OK);
	m_loaded = true;
	return true;
}

bool XmlView::Serialize(std::u16string &out)
{
	return m_loaded && m_store.GetXML(out);
}

bool XmlView::CopyFrom(XmlView &other)
{
	const xmldetail::StoreState &from = *other.m_store.m_state;
	const xmlNode *root = other.m_loaded && from.doc ? from.doc->Root() : nullptr;
	xmlDocPtr copy = root ? xmldetail::CopyAsParsed(root) : nullptr;
	if (!copy)
		return false;
	xmldetail::StoreState &s = *m_store.m_state;
	s.Uninitialize();
	s.parseError = {};
	s.Adopt(copy);
	s.Done(S_OK);
	m_loaded = true;
	return true;
}

void XmlView::Clear()
{
	m_store.Uninitialize();
	m_loaded = false;
}

bool XmlView::Go(const Node &node)
{
	if (!Element(node))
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

XmlView::Node XmlView::At(xmlNode *node)
{
	const xmldetail::StoreState &s = *m_store.m_state;
	return std::make_shared<XmlSavedContext>(
		XmlSavedContext { s.doc, xmldetail::NodeRef(node), xmldetail::NodeRef(node), s.list });
}

xmlNode *XmlView::Element(const Node &node) const
{
	const xmldetail::StoreState &s = *m_store.m_state;
	if (!node || !s.doc || node->doc != s.doc)
		return nullptr;
	return node->current.Get();
}

std::vector<XmlView::Node> XmlView::Children(const Node &node)
{
	std::vector<Node> out;
	xmlNode *n = Element(node);
	if (!n)
		return out;
	for (xmlNode *c = ElementFrom(FirstChild(n)); c; c = ElementFrom(c->next))
		out.push_back(At(c));
	return out;
}

XmlView::Node XmlView::Child(const Node &node, std::u16string_view want)
{
	xmlNode *n = Element(node);
	std::string name, scratch;
	if (!n || !Utf16ToUtf8(want, name))
		return nullptr;
	xmlNode *c = ChildNamed(n, name, scratch);
	return c ? At(c) : nullptr;
}

XmlView::Node XmlView::ChildPath(const Node &node, std::u16string_view path)
{
	xmlNode *cur = Element(node);
	if (!cur || path.empty())
		return cur ? node : nullptr;
	std::string steps, scratch;
	if (!Utf16ToUtf8(path, steps))
		return nullptr;
	std::string_view rest = steps;
	while (cur && !rest.empty()) {
		const size_t slash = rest.find('/');
		cur = ChildNamed(cur, rest.substr(0, slash), scratch);
		rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
	}
	return cur ? At(cur) : nullptr;
}

XmlView::Node XmlView::WalkDescendants(const Node &node, std::u16string_view want, std::vector<Node> *all)
{
	xmlNode *top = Element(node);
	std::string name, scratch;
	if (!top || !Utf16ToUtf8(want, name))
		return nullptr;
	// Preorder over the elements below top, along the tree's own links.
	xmlNode *n = ElementFrom(FirstChild(top));
	while (n) {
		if (xmldetail::NodeNameView(n, scratch) == name) {
			if (!all)
				return At(n);
			all->push_back(At(n));
		}
		if (xmlNode *down = ElementFrom(FirstChild(n))) {
			n = down;
			continue;
		}
		while (n != top) {
			if (xmlNode *next = ElementFrom(n->next)) {
				n = next;
				break;
			}
			n = n->parent;
		}
		if (n == top)
			break;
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
