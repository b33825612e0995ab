// The store's shared state and the lifecycle and navigation operations.
#include <libxml/xpath.h>

#include "common/xmlstore/state.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k {

// Deleting the saved position releases the document, node and list references it took from the
// store.
void FreeXmlSavedContext(XmlSavedContext *saved) noexcept
{
	delete saved;
}

namespace xmldetail {

// The destructor goes through Uninitialize, so the XPath context is freed while its document still
// exists.
StoreState::~StoreState()
{
	Uninitialize();
}

// Node references and the list are dropped first, then the XPath context bound to doc, then doc
// itself. Schemas go too, so Initialize, ParseXML and LoadFromFile all start without added
// schemas.
void StoreState::Uninitialize() noexcept
{
	context.Reset();
	current.Reset();
	list.reset();
	if (xpath) {
		xmlXPathFreeContext(xpath);
		xpath = nullptr;
	}
	doc.reset();
	schemas.reset();
}

// The new store holds an empty version "1.0" document with no document element. Select and
// SeekRootNode fail until content is parsed or created.
HRESULT StoreState::Initialize()
{
	Uninitialize();
	InitLibxml();
	xmlDocPtr fresh = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
	if (!fresh)
		return E_OUTOFMEMORY;
	Adopt(fresh);
	return S_OK;
}

// If the Document wrapper cannot be made, the parsed tree is freed here and the exception goes on
// to Guarded, which turns a bad_alloc into E_OUTOFMEMORY. On success the previous document is
// released when doc is reassigned.
void StoreState::Adopt(xmlDocPtr parsed)
{
	try {
		doc = std::make_shared<Document>(parsed);
	} catch (...) {
		xmlFreeDoc(parsed);
		throw;
	}
}

void StoreState::MoveTo(xmlNodePtr node)
{
	context = NodeRef(node);
	current = context;
}

// out is cleared first, so a caller sees no nodes on any failure. For example, with the context at
// <a>, "b/c" is evaluated under <a>, while "/x/y" is evaluated against the document element.
HRESULT StoreState::Select(std::string_view expr, bool firstOnly, std::vector<xmlNodePtr> &out)
{
	out.clear();
	if (!doc)
		return E_FAIL;
	xmlNodePtr base = context.Get();
	// An empty expression keeps the context as its base.
	if (!base || (!expr.empty() && expr.front() == '/')) {
		base = doc->Root();
		if (!base)
			return E_FAIL;
	}
	return SelectNodes(xpath, doc->Doc(), base, expr, firstOnly, out);
}

HRESULT StoreState::SelectFirstFromContext(std::string_view expr, xmlNodePtr &out)
{
	out = nullptr;
	if (!doc || !context)
		return E_FAIL;
	// The thread-local vector keeps its capacity across calls, so repeated single-node lookups do
	// not reallocate.
	thread_local std::vector<xmlNodePtr> found;
	const HRESULT hr = SelectNodes(xpath, doc->Doc(), context.Get(), expr, true, found);
	if (hr == S_OK)
		out = found.front();
	return hr;
}

// ".." goes straight to SeekParent and keeps the existing match list. Any other path first drops
// the old list.
HRESULT StoreState::SetContext(std::string_view expr)
{
	if (expr == "..")
		return SeekParent();
	list.reset();
	std::vector<xmlNodePtr> found;
	const HRESULT hr = Select(expr, false, found);
	// Without a document, Select has already returned E_FAIL and there is nothing to record.
	if (!doc)
		return hr;
	auto selection = std::make_shared<NodeList>();
	selection->doc = doc;
	selection->nodes.reserve(found.size());
	for (xmlNodePtr n : found)
		selection->nodes.emplace_back(n);
	// The new list replaces the old one even when hr is not S_OK. In that case the context is not
	// moved.
	list = selection;
	if (hr != S_OK)
		return hr;
	// Match 0 becomes the context now, so SeekNextMatch starts at index 1. With three matches,
	// SetContext moves to match 0, two SeekNextMatch calls move to matches 1 and 2, and the third
	// returns S_FALSE.
	selection->next = 1;
	MoveTo(found.front());
	return S_OK;
}

// From the document element this moves to the document node. The document node has no parent and
// yields S_FALSE.
HRESULT StoreState::SeekParent()
{
	if (!context)
		return E_FAIL;
	// An attribute's parent is its element, as XPath's ".." has it.
	xmlNodePtr parent = context.Get()->parent;
	if (!parent)
		return S_FALSE;
	MoveTo(parent);
	return S_OK;
}

// The list holds only the document node, with next already 1, so a following SeekNextMatch returns
// S_FALSE straight away.
HRESULT StoreState::SeekRootNode()
{
	// Like SetContext("/"), which is evaluated against the document element
	// and so fails while there is none.
	xmlNodePtr root = doc ? doc->Root() : nullptr;
	if (!root)
		return E_FAIL;
	// libxml2 lays out an xmlDoc so that it can be used as a node.
	auto *docNode = reinterpret_cast<xmlNodePtr>(doc->Doc());
	auto selection = std::make_shared<NodeList>();
	selection->doc = doc;
	selection->nodes.emplace_back(docNode);
	selection->next = 1;
	list = selection;
	// Then to the document element, even when comments or processing
	// instructions come first: callers go on with lookups relative to it.
	MoveTo(root);
	return S_OK;
}

HRESULT StoreState::NeedCurrent()
{
	// After Initialize or Uninitialize there is no current node. The first navigation call then
	// starts at the document element.
	if (current)
		return S_OK;
	return SeekRootNode();
}

HRESULT StoreState::SeekFirstChild()
{
	const HRESULT hr = NeedCurrent();
	if (hr != S_OK)
		return hr;
	xmlNodePtr n = current.Get();
	// An entity reference's children belong to its entity declaration, so the reference counts as
	// childless.
	if (n->type == XML_ENTITY_REF_NODE || !n->children)
		return S_FALSE;
	MoveTo(n->children);
	return S_OK;
}

} // namespace xmldetail

using xmldetail::Guarded;
using xmldetail::LogLayer;

MSXML6StoreBase::~MSXML6StoreBase() = default;

bool MSXML6StoreBase::Initialize()
{
	// Every public operation follows this pattern. Done stores the HRESULT and returns true only
	// for S_OK, so an S_FALSE result also returns false; LastResult tells the two apart.
	return Guarded(*m_state, false, [&] {
		const HRESULT hr = m_state->Initialize();
		if (hr != S_OK && xmldetail::ErrorLogOn(*m_logs, LogLayer::Base))
			xmldetail::LogError(*m_logs, LogLayer::Base, "MSXML6StoreBase::Initialize failed, hr=%x\n",
					    static_cast<unsigned>(hr));
		return m_state->Done(hr);
	});
}

void MSXML6StoreBase::Uninitialize()
{
	m_state->Uninitialize();
}

// The object deletes itself and must not be used after this call.
void MSXML6StoreBase::Release()
{
	delete this;
}

bool MSXML6StoreBase::SeekRootNode()
{
	return Guarded(*m_state, false, [&] { return m_state->Done(m_state->SeekRootNode()); });
}

bool MSXML6StoreBase::SeekParent()
{
	return Guarded(*m_state, false, [&] { return m_state->Done(m_state->SeekParent()); });
}

bool MSXML6StoreBase::SeekFirstChild()
{
	return Guarded(*m_state, false, [&] { return m_state->Done(m_state->SeekFirstChild()); });
}

bool MSXML6StoreBase::SeekNextSibling()
{
	return Guarded(*m_state, false, [&] {
		xmldetail::StoreState &s = *m_state;
		HRESULT hr = s.NeedCurrent();
		if (hr != S_OK)
			return s.Done(hr);
		// Attributes have no siblings in the DOM.
		xmlNodePtr n = s.current.Get();
		if (n->type == XML_ATTRIBUTE_NODE || !n->next)
			return s.Done(S_FALSE);
		s.MoveTo(n->next);
		return s.Done(S_OK);
	});
}

// This needs both a context and a list, as left by SetContext, SeekRootNode or RestoreContext. The
// position moves by index through the shared list.
bool MSXML6StoreBase::SeekNextMatch()
{
	return Guarded(*m_state, false, [&] {
		xmldetail::StoreState &s = *m_state;
		if (!s.context || !s.list)
			return s.Done(E_FAIL);
		xmldetail::NodeList &l = *s.list;
		if (l.next >= l.nodes.size())
			return s.Done(S_FALSE);
		s.MoveTo(l.nodes[l.next++].Get());
		return s.Done(S_OK);
	});
}

// The length is counted in UTF-16 units, matching what GetCurrentNodeName yields. 0 is also
// returned on failure; LastResult distinguishes that from an empty name.
unsigned MSXML6StoreBase::GetCurrentNodeNameLength()
{
	return Guarded(*m_state, 0u, [&] {
		xmldetail::StoreState &s = *m_state;
		if (!s.Done(s.NeedCurrent()))
			return 0u;
		std::string scratch;
		return static_cast<unsigned>(xmldetail::Utf16Length(xmldetail::NodeNameView(s.current.Get(), scratch)));
	});
}

// The other store must derive from MSXML6Root. Its context node is deep-copied into this document,
// so the source is left unchanged, and the added node becomes the context and current node.
bool MSXML6StoreBase::AppendStore(const XmlStoreRoot &other)
{
	return Guarded(*m_state, false, [&] {
		xmldetail::StoreState &s = *m_state;
		const auto *src = dynamic_cast<const MSXML6Root *>(&other);
		if (!src)
			return s.Done(E_INVALIDARG);
		const xmldetail::StoreState &o = StateOf(*src);
		if (!s.doc || !s.context || !o.context)
			return s.Done(E_FAIL);
		xmlNodePtr from = o.context.Get();
		xmlNodePtr parent = s.context.Get();
		if (!xmldetail::CanAppendChild(parent, from))
			return s.Done(E_FAIL);
		xmlNodePtr copy = xmlDocCopyNode(from, s.doc->Doc(), 1);
		if (!copy)
			return s.Done(E_OUTOFMEMORY);
		// A text copy may be merged into a text node already there; then
		// the merged node is the one appended.
		xmlNodePtr added = xmlAddChild(parent, copy);
		// On failure xmlAddChild leaves the copy unlinked, so it is freed here.
		if (!added) {
			xmlFreeNode(copy);
			return s.Done(E_FAIL);
		}
		s.MoveTo(added);
		return s.Done(S_OK);
	});
}

// The source's context is deep-copied in place of this store's context node. An attribute or a
// parentless context (the document node) is refused.
bool MSXML6StoreBase::ReplaceContextWithStore(const XmlStoreRoot &other)
{
	return Guarded(*m_state, false, [&] {
		xmldetail::StoreState &s = *m_state;
		const auto *src = dynamic_cast<const MSXML6Root *>(&other);
		if (!src)
			return s.Done(E_INVALIDARG);
		const xmldetail::StoreState &o = StateOf(*src);
		if (!s.doc || !s.context || !o.context)
			return s.Done(E_FAIL);
		xmlNodePtr from = o.context.Get();
		xmlNodePtr old = s.context.Get();
		xmlNodePtr parent = old->parent;
		if (!parent || old->type == XML_ATTRIBUTE_NODE)
			return s.Done(E_FAIL);
		// The replacement must fit where the old node was: an element in
		// place of the document element is fine, a second one is not.
		const bool fits = parent->type == XML_DOCUMENT_NODE && from->type == XML_ELEMENT_NODE
					  ? old->type == XML_ELEMENT_NODE || !s.doc->Root()
					  : xmldetail::CanAppendChild(parent, from);
		if (!fits)
			return s.Done(E_FAIL);
		xmlNodePtr copy = xmlDocCopyNode(from, s.doc->Doc(), 1);
		if (!copy)
			return s.Done(E_OUTOFMEMORY);
		// xmlReplaceNode returns the unlinked old node, or null when it fails and leaves the copy
		// unused.
		if (!xmlReplaceNode(old, copy)) {
			xmlFreeNode(copy);
			return s.Done(E_FAIL);
		}
		// The context is moved off the old node before that node is disposed.
		s.MoveTo(copy);
		s.doc->Dispose(old);
		return s.Done(S_OK);
	});
}

// The context moves to the parent before removal, so it never names the removed node. A parentless
// context (the document node) gives S_FALSE and nothing is removed.
bool MSXML6StoreBase::RemoveContextNode()
{
	return Guarded(*m_state, false, [&] {
		xmldetail::StoreState &s = *m_state;
		if (!s.doc || !s.context)
			return s.Done(E_FAIL);
		xmlNodePtr node = s.context.Get();
		xmlNodePtr parent = node->parent;
		if (!parent)
			return s.Done(S_FALSE);
		s.MoveTo(parent);
		if (node->type == XML_ATTRIBUTE_NODE) {
			xmldetail::RemoveAttribute(*s.doc, parent, xmldetail::NodeName(node));
		} else {
			xmlUnlinkNode(node);
			s.doc->Dispose(node);
		}
		return s.Done(S_OK);
	});
}

// RestoreContext accepts the snapshot only while the store still has the same document. ParseXML,
// LoadFromFile and Initialize each adopt a new document, after which the snapshot is refused.
XmlSavedContext *MSXML6StoreBase::SaveContext()
{
	return Guarded(*m_state, static_cast<XmlSavedContext *>(nullptr), [&]() -> XmlSavedContext * {
		xmldetail::StoreState &s = *m_state;
		if (!s.context) {
			s.Done(S_FALSE);
			return nullptr;
		}
		// The list is shared, not copied. After a restore, SeekNextMatch continues from the list's
		// index as it stands then, which may have moved since the save.
		auto *saved = new XmlSavedContext { s.doc, s.context, s.current, s.list };
		s.Done(S_OK);
		return saved;
	});
}

void MSXML6StoreBase::FreeSavedContext(XmlSavedContext *saved)
{
	FreeXmlSavedContext(saved);
}

void MSXML6StoreBase::RestoreContext(const XmlSavedContext *saved)
{
	if (!saved)
		return;
	xmldetail::StoreState &s = *m_state;
	// A position names nodes of the document it was saved from; in another
	// document they would be foreign nodes, so it is not taken.
	if (!s.doc || saved->doc != s.doc) {
		s.Done(E_INVALIDARG);
		if (xmldetail::ErrorLogOn(*m_logs, LogLayer::Root))
			xmldetail::LogError(*m_logs, LogLayer::Root,
					    "MSXML6Root::RestoreContext ignored a position of another document\n");
		return;
	}
	s.context = saved->context;
	s.current = saved->current;
	s.list = saved->list;
	s.Done(S_OK);
}

// The integer's text replaces the context node's text through the same SetNodeText path that
// SetText uses.
bool MSXML6StoreBase::SetContextInt(int value)
{
	return Guarded(*m_state, false, [&] {
		xmldetail::StoreState &s = *m_state;
		if (!s.doc || !s.context)
			return s.Done(E_FAIL);
		return s.Done(xmldetail::SetNodeText(*s.doc, s.context.Get(), xmldetail::IntText(value)) ? S_OK
													 : E_FAIL);
	});
}

// The text length is counted in UTF-16 units, matching what GetText yields.
unsigned MSXML6StoreBase::GetContextTextLength()
{
	return Guarded(*m_state, 0u, [&] {
		xmldetail::StoreState &s = *m_state;
		if (!s.context) {
			s.Done(E_FAIL);
			return 0u;
		}
		std::string scratch;
		const std::string_view text = xmldetail::NodeTextView(s.context.Get(), scratch);
		s.Done(S_OK);
		return static_cast<unsigned>(xmldetail::Utf16Length(text));
	});
}

// def is returned only when there is no context. Text that is present goes through LeadingInt, and
// its result is returned as is.
int MSXML6StoreBase::GetContextInt(int def)
{
	return Guarded(*m_state, def, [&] {
		xmldetail::StoreState &s = *m_state;
		if (!s.context) {
			s.Done(E_FAIL);
			return def;
		}
		std::string scratch;
		const std::string_view text = xmldetail::NodeTextView(s.context.Get(), scratch);
		s.Done(S_OK);
		return xmldetail::LeadingInt(text);
	});
}

} // namespace m71k
