// XmlView: one XML document in a store, read and changed through node
// handles instead of the store's single cursor, so that code can walk and
// match trees structurally, hold several places at once, and select with an
// XPath expression only where the expression itself is the input (a node
// path a client names). The settings model and the driver session's
// read-only queries both use it.
//
// A handle (Node) is a saved store position: it keeps its node alive even
// after the node is removed from the document, and is valid only with the
// view it came from; a null handle is "no such node", and every operation
// given one fails (false, null, empty). The view owns its store. A view and
// its handles are used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xmlstore/xmlstore.h"

struct _xmlNode; // libxml2's node, for the view's private walks

namespace m71k {

class XmlView
{
public:
	using Node = std::shared_ptr<XmlSavedContext>;

	XmlView() = default;
	XmlView(const XmlView &) = delete;
	XmlView &operator=(const XmlView &) = delete;

	// Replaces the document; false (and no document) when the text does
	// not parse. Handles from before must not be used with the view
	// afterwards.
	bool Parse(std::u16string_view text);
	// A parse shared by two readers of the same text in a row, such as the
	// steps of a scanner's open that read the same compiled-in resource:
	// ReadKept parses text (unless its tree is kept already), lets read
	// look at it and keeps the tree; the next ParseKept of that text takes
	// the kept tree over instead of parsing the text again, and otherwise
	// is Parse. One tree is kept at most. read runs under the lock of the
	// kept tree; it must not change the view, and no handle of the view
	// may outlive it. false (read not called) when the text does not parse.
	static bool ReadKept(std::u16string text, const std::function<void(XmlView &)> &read);
	bool ParseKept(std::u16string_view text);
	bool Serialize(std::u16string &out);
	// A deep copy of other's document element: the tree a parse of its
	// markup would give (adjacent text merged, blank text dropped).
	bool CopyFrom(XmlView &other);
	bool Loaded() const { return m_loaded; }
	void Clear();

	// The document element.
	Node Root();
	// The parent element; null at the document element.
	Node Parent(const Node &node);
	// The parent node: an element, or the document node above the
	// document element (which has no name but "#document" and no
	// attributes); null above that.
	Node ParentNode(const Node &node);
	// Child elements only: text and comments are skipped.
	std::vector<Node> Children(const Node &node);
	// The first child element with that name, or null.
	Node Child(const Node &node, std::u16string_view name);
	// Follows a "A/B/C" chain of child names; null when a step is missing.
	Node ChildPath(const Node &node, std::u16string_view path);
	// Every descendant element with that name, in document order.
	std::vector<Node> Descendants(const Node &node, std::u16string_view name);
	// The first descendant element with that name, in document order.
	Node Descendant(const Node &node, std::u16string_view name);
	// The first node an XPath expression selects, evaluated against
	// context (an absolute one against the document); null when it selects
	// nothing or is malformed. The empty expression and ".." select
	// nothing.
	Node Select(const Node &context, std::u16string_view xpath);

	std::u16string Name(const Node &node);
	std::optional<std::u16string> Attr(const Node &node, std::u16string_view name);
	bool AttrIs(const Node &node, std::u16string_view name, std::u16string_view value);
	std::u16string Text(const Node &node);

	bool SetText(const Node &node, std::u16string_view text);
	bool SetAttr(const Node &node, std::u16string_view name, std::u16string_view value);
	bool RemoveAttr(const Node &node, std::u16string_view name);
	bool Remove(const Node &node);
	// Appends a new child element with text; returns it, or null.
	Node AppendChild(const Node &node, std::u16string_view name, std::u16string_view text);
	// Replaces node by a deep copy of other's node.
	bool ReplaceWith(const Node &node, XmlView &other, const Node &otherNode);

	// The store underneath, for what the view does not offer (its cursor
	// is wherever the last operation left it).
	MSXML6StoreSTL &Store() { return m_store; }

private:
	bool Go(const Node &node);
	Node Save();
	// A handle on a node of this document, as the cursor would save it
	// after moving there.
	Node At(_xmlNode *node);
	// The node a handle names, when it belongs to this view's document.
	_xmlNode *Element(const Node &node) const;
	// Depth first, in document order: the first element named want, or
	// (with all) every one of them appended there and null returned.
	Node WalkDescendants(const Node &node, std::u16string_view want, std::vector<Node> *all);

	MSXML6StoreSTL m_store;
	bool m_loaded = false;
};

} // namespace m71k
