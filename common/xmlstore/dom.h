// Internal to the XML store: the libxml2 layer under the store classes.
//
// Node lifetime. libxml2 nodes are plain structures that the tree owns, so
// a pointer kept in a cursor, a node list or a saved position would dangle
// the moment the tree frees the node. Every such pointer is a NodeRef,
// which counts itself in the node's _private field (the store is the only
// user of that field). Nodes leave the tree only through
// Document::Dispose, which frees an unlinked subtree at once when nothing
// in it is referenced and otherwise parks it until its references are gone
// or the document ends. No libxml2 call that frees nodes on its own
// (xmlNodeSetContent on elements or attributes, xmlSetProp on an existing
// attribute, xmlRemoveProp) is used on a document that may be referenced.
//
// A Document is shared (std::shared_ptr) by the store, its node lists and
// saved positions, so a position outlives a reset of its store safely.
//
// Threads: one thread per store at a time; the libxml2 global
// initialisation happens once (InitLibxml) and is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "common/platform/errors.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k::xmldetail {

void InitLibxml();

// A counted reference to a node (element, attribute, text, document...).
class NodeRef
{
public:
	NodeRef() noexcept = default;
	explicit NodeRef(xmlNodePtr node) noexcept : m_node(node) { Acquire(); }
	NodeRef(const NodeRef &other) noexcept : m_node(other.m_node) { Acquire(); }
	NodeRef(NodeRef &&other) noexcept : m_node(other.m_node) { other.m_node = nullptr; }
	NodeRef &operator=(const NodeRef &other) noexcept
	{
		if (this != &other) {
			NodeRef copy(other);
			Swap(copy);
		}
		return *this;
	}
	NodeRef &operator=(NodeRef &&other) noexcept
	{
		NodeRef taken(std::move(other));
		Swap(taken);
		return *this;
	}
	~NodeRef() { Drop(); }

	xmlNodePtr Get() const noexcept { return m_node; }
	explicit operator bool() const noexcept { return m_node != nullptr; }
	void Reset() noexcept
	{
		Drop();
		m_node = nullptr;
	}

	static uintptr_t Count(const xmlNode *node) noexcept { return reinterpret_cast<uintptr_t>(node->_private); }

private:
	void Swap(NodeRef &other) noexcept { std::swap(m_node, other.m_node); }
	void Acquire() noexcept
	{
		if (m_node)
			m_node->_private = reinterpret_cast<void *>(Count(m_node) + 1);
	}
	void Drop() noexcept
	{
		if (m_node)
			m_node->_private = reinterpret_cast<void *>(Count(m_node) - 1);
	}

	xmlNodePtr m_node = nullptr;
};

// One libxml2 document and the removed subtrees that are still referenced.
class Document
{
public:
	explicit Document(xmlDocPtr doc) noexcept : m_doc(doc) {}
	Document(const Document &) = delete;
	Document &operator=(const Document &) = delete;
	~Document();

	xmlDocPtr Doc() const noexcept { return m_doc; }
	xmlNodePtr Root() const noexcept { return xmlDocGetRootElement(m_doc); }
	// Takes over a subtree already unlinked from the tree: frees it now if
	// no NodeRef points into it, else keeps it until none does.
	void Dispose(xmlNodePtr unlinked);
	size_t ParkedCount() const noexcept { return m_parked.size(); }

private:
	void Sweep();

	xmlDocPtr m_doc;
	std::vector<xmlNodePtr> m_parked; // unlinked subtrees still referenced
	size_t m_sweepAt = 16;
};

// The result of a SetContext selection and how far SeekNextMatch has got.
// Shared between the store and saved positions, as one list object.
struct NodeList {
	std::shared_ptr<Document> doc; // first: outlives the references below
	std::vector<NodeRef> nodes;
	size_t next = 0;
};

} // namespace m71k::xmldetail

namespace m71k {

struct XmlSavedContext {
	std::shared_ptr<xmldetail::Document> doc; // first: outlives the references below
	xmldetail::NodeRef context;
	xmldetail::NodeRef current;
	std::shared_ptr<xmldetail::NodeList> list;
};

} // namespace m71k

namespace m71k::xmldetail {

// Compiled XML Schemas by namespace.
class SchemaCache;

struct ParsedDoc {
	xmlDocPtr doc = nullptr; // owned by the caller on success
	XmlParseError error;
};

// Parses UTF-8 text, ignoring any encoding declaration.
ParsedDoc ParseUtf8(std::string_view utf8);
// Parses bytes of any encoding libxml2 detects (file contents).
ParsedDoc ParseBytes(std::string_view bytes);
// A new document holding a deep copy of an element, as parsing its markup
// would give it: adjacent text merged, empty and blank text dropped as the
// parser drops it. Owned by the caller; null when memory runs out.
xmlDocPtr CopyAsParsed(const xmlNode *root);
// UTF-16 text (a leading U+FEFF skipped) to UTF-8 for ParseUtf8; false with
// error filled in when the text is not valid UTF-16.
bool Utf16ForParse(std::u16string_view text, std::string &utf8, XmlParseError &error);

// The DOM name of a node: element/attribute QName, "#text", "#document"...
std::string NodeName(const xmlNode *node);
// The same without a copy: a view of the tree's own text (or a fixed
// name), or of scratch when a prefix is joined on. Valid until the node or
// scratch changes.
std::string_view NodeNameView(const xmlNode *node, std::string &scratch);
// The DOM text of a node: descendant character data, trimmed for elements
// and the document.
void NodeText(const xmlNode *node, std::string &out);
// The same without a copy where the text is one node's (the common case);
// else gathered in scratch. Valid until the tree or scratch changes.
std::string_view NodeTextView(const xmlNode *node, std::string &scratch);
// Replaces a node's text (children go through Dispose); false for node
// types without text.
bool SetNodeText(Document &doc, xmlNodePtr node, std::string_view text);
// Markup of a node (UTF-8, no declaration).
bool Serialise(const xmlNode *node, std::string &out);
// The whole document with declaration, indented, UTF-8.
bool SerialiseDocument(xmlDocPtr doc, std::string &out);

// The attribute of an element whose qualified name is name.
xmlAttrPtr FindAttribute(const xmlNode *element, std::string_view name);
bool SetAttribute(Document &doc, xmlNodePtr element, std::string_view name, std::string_view value);
bool RemoveAttribute(Document &doc, xmlNodePtr element, std::string_view name);

// Checks a QName; with an empty namespace a prefix is not allowed.
bool IsValidElementName(std::string_view name, bool haveNamespace);
// Whether a namespace name can be declared and read back.
bool IsWritableNamespaceName(std::string_view uri);
// Creates an element and appends it to parent (an element, or the document
// node while it has no document element). E_INVALIDARG for a bad name.
HRESULT AppendNewElement(xmlDocPtr doc, xmlNodePtr parent, std::string_view name, std::string_view nsUri,
			 xmlNodePtr &created);
// Whether node may receive child as its last child.
bool CanAppendChild(const xmlNode *parent, const xmlNode *child);

// Evaluates an XPath expression against node and collects the nodes it
// selects (in document order), or only the first when firstOnly.
// E_INVALIDARG for an expression that does not compile or select nodes.
HRESULT SelectNodes(xmlXPathContextPtr &xpath, xmlDocPtr doc, xmlNodePtr node, std::string_view expr, bool firstOnly,
		    std::vector<xmlNodePtr> &out);

// Reads a regular file completely.
bool ReadFileBytes(const std::string &path, std::string &out, std::string &why);
// Writes a file through a temporary file and rename where possible.
bool WriteFileAtomically(const std::string &path, std::string_view bytes, std::string &why);

// Lengths and conversion from the tree's UTF-8 (which libxml2 keeps valid).
size_t Utf16Length(std::string_view utf8) noexcept;
// Writes Utf16Length(utf8) units, never more than utf8.size(); returns how
// many.
size_t DecodeUtf8(std::string_view utf8, char16_t *out) noexcept;
// Leading-digits decimal conversion (optional sign), clamped to int.
int LeadingInt(std::string_view text) noexcept;
std::string IntText(int value);
// Whether the text holds only characters XML 1.0 can carry (no control
// characters but tab, line feed and carriage return; no U+FFFE/U+FFFF).
bool IsXmlText(std::string_view utf8) noexcept;

} // namespace m71k::xmldetail
