// XML document store: the one object layer through which the stack parses,
// queries, builds, serialises and validates its XML texts.
//
// A store owns one document (libxml2 underneath; UTF-8 inside, UTF-16 at
// the edges) and a cursor over it: the context node (what XPath lookups,
// attribute, text and append operations act on), the current node (where
// SeekFirstChild/SeekNextSibling/GetCurrentNodeName start) and the node list
// of the last SetContext selection (walked by SeekNextMatch). Every
// navigation that succeeds moves context and current node together.
//
// Two string flavours share all logic: MSXML6StoreSTL hands out
// std::u16string, MSXML6StoreBSTR hands out Bstr. Text arguments of both are
// borrowed UTF-16 views (XmlText): a literal, a std::u16string, a Bstr or a
// raw BSTR (null is an empty text).
//
// Behaviour every caller relies on: whitespace-only text nodes are dropped
// after parsing (unless under xml:space="preserve"); element text is
// trimmed on read; written text and attribute values are stored literally
// and escaped on output, and texts XML cannot carry (control characters,
// malformed UTF-16) are refused, so whatever is written reads back; names
// and namespace names are checked before a node is created; a document has
// at most one document element; a DOCTYPE, external entities and network
// loads are refused; output never starts with a byte-order mark.
// Operations never throw: they report false, 0 or the caller's default,
// and LastResult() keeps the reason (S_FALSE nothing found, E_INVALIDARG
// bad name or text, E_OUTOFMEMORY, E_FAIL otherwise).
//
// Logging: errors go out at level 1 under the class whose code reports
// them ("MSXML6StoreBase", "MSXML6StoreTmpl", "MSXML6Root", and the
// flavour's "MSXML6StoreSTL"/"MSXML6StoreBSTR" for text conversions),
// through the module's log slot unless SetLogObject2 names another.
//
// Ownership: the store owns its document. A saved position (SaveContext)
// belongs to the caller and keeps the nodes it names alive, even if they
// are removed from the document or the store is reset or destroyed; free it
// with FreeSavedContext (or hold it in an XmlSavedContextPtr). Removed
// nodes that something still refers to are kept until the last reference
// goes, so no reference ever dangles.
//
// Threads: a store is used by one thread at a time; different stores may
// be used on different threads concurrently. Saved positions are used on
// the thread that uses their store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/platform/bstr.h"
#include "common/platform/errors.h"
#include "common/platform/utf.h"

namespace m71k {

namespace diag {
class CLogInterfacePtr;
}

namespace xmldetail {
struct StoreState;
struct StoreLogs;
} // namespace xmldetail

// A borrowed UTF-16 text argument; valid for the duration of the call.
class XmlText
{
public:
	XmlText(const char16_t *s) noexcept : m_view(U16View(s)) {}
	XmlText(std::u16string_view s) noexcept : m_view(s) {}
	XmlText(const std::u16string &s) noexcept : m_view(s) {}
	XmlText(const Bstr &s) noexcept : m_view(s.View()) {}

	std::u16string_view View() const noexcept { return m_view; }

private:
	std::u16string_view m_view;
};

// A saved cursor position (context node, current node, node list).
struct XmlSavedContext;
void FreeXmlSavedContext(XmlSavedContext *saved) noexcept;
struct XmlSavedContextFree {
	void operator()(XmlSavedContext *saved) const noexcept { FreeXmlSavedContext(saved); }
};
using XmlSavedContextPtr = std::unique_ptr<XmlSavedContext, XmlSavedContextFree>;

// The first error of the last parse or validation (line 0 when the error
// has no position, for example a file that cannot be read).
struct XmlParseError {
	int line = 0;
	std::string reason; // UTF-8, without a trailing line break
};

// Lifecycle and navigation, common to both flavours.
class XmlStoreRoot
{
public:
	virtual ~XmlStoreRoot() = default;

	// A fresh empty document (dropping the old one, its cursor and schemas).
	virtual bool Initialize() = 0;
	virtual void Uninitialize() = 0;
	// Deletes a store created with new.
	virtual void Release() = 0;

	// Selects the document node (as SetContext("/")), then moves context and
	// current node to the document element, also when comments or processing
	// instructions come before it. False when there is no document element.
	virtual bool SeekRootNode() = 0;
	virtual bool SeekParent() = 0;
	virtual bool SeekFirstChild() = 0;
	virtual bool SeekNextSibling() = 0;
	virtual bool SeekNextMatch() = 0;
	virtual unsigned GetCurrentNodeNameLength() = 0;

	// Appends a deep copy of other's context node as the last child of
	// this context (which must be an element, or the document while it has
	// no document element); the copy becomes context and current.
	virtual bool AppendStore(const XmlStoreRoot &other) = 0;
	// Replaces this context node with a deep copy of other's context node.
	virtual bool ReplaceContextWithStore(const XmlStoreRoot &other) = 0;
	// Removes the context node; its parent becomes context and current.
	virtual bool RemoveContextNode() = 0;

	// Null when there is no context node. A position from another document
	// (or from before ParseXML/LoadFromFile/Initialize) is ignored by
	// RestoreContext.
	virtual XmlSavedContext *SaveContext() = 0;
	virtual void FreeSavedContext(XmlSavedContext *saved) = 0;
	virtual void RestoreContext(const XmlSavedContext *saved) = 0;

	virtual bool SetContextInt(int value) = 0;
	virtual unsigned GetContextTextLength() = 0;
	// Leading-digits decimal conversion of the context text (0 when it has
	// none); def when there is no context.
	virtual int GetContextInt(int def) = 0;

	// Owned by the caller, who frees it with FreeXmlSavedContext.
	XmlSavedContextPtr SaveContextPtr() { return XmlSavedContextPtr(SaveContext()); }
};

// The shared state of a store: document, cursor, schemas, last result and
// the logging state.
class MSXML6Root : public virtual XmlStoreRoot
{
public:
	MSXML6Root(const MSXML6Root &) = delete;
	MSXML6Root &operator=(const MSXML6Root &) = delete;
	~MSXML6Root() override;

	// Logs through this slot from now on (default: the module's slot).
	void SetLogObject2(diag::CLogInterfacePtr &slot);

	// Result of the last operation that touched the document.
	HRESULT LastResult() const noexcept;
	const XmlParseError &LastParseError() const noexcept;

protected:
	// The element view walks its store's tree directly instead of moving
	// the cursor node by node.
	friend class XmlView;

	explicit MSXML6Root(std::u16string_view flavourLogName = u"MSXML6Root");

	// The state of another store (AppendStore reads its context node).
	static const xmldetail::StoreState &StateOf(const MSXML6Root &store) noexcept { return *store.m_state; }

	std::unique_ptr<xmldetail::StoreState> m_state;
	std::unique_ptr<xmldetail::StoreLogs> m_logs;
};

// The XmlStoreRoot operations.
class MSXML6StoreBase : public virtual MSXML6Root
{
public:
	~MSXML6StoreBase() override;

	bool Initialize() override;
	void Uninitialize() override;
	void Release() override;
	bool SeekRootNode() override;
	bool SeekParent() override;
	bool SeekFirstChild() override;
	bool SeekNextSibling() override;
	bool SeekNextMatch() override;
	unsigned GetCurrentNodeNameLength() override;
	bool AppendStore(const XmlStoreRoot &other) override;
	bool ReplaceContextWithStore(const XmlStoreRoot &other) override;
	bool RemoveContextNode() override;
	XmlSavedContext *SaveContext() override;
	void FreeSavedContext(XmlSavedContext *saved) override;
	void RestoreContext(const XmlSavedContext *saved) override;
	bool SetContextInt(int value) override;
	unsigned GetContextTextLength() override;
	int GetContextInt(int def) override;

protected:
	MSXML6StoreBase() = default;
};

// Typed accessors; String is std::u16string or Bstr. Every lookup that
// takes an XPath evaluates it against the context node (an expression that
// starts with "/" is absolute). Lengths are counted in UTF-16 units.
template <class String> class XmlStoreTmpl : public virtual XmlStoreRoot
{
public:
	using StringType = String;

	// Starts from a fresh document (dropping schemas); context and current
	// node are empty afterwards. A leading U+FEFF is skipped; an encoding
	// declaration is ignored (the text is UTF-16 already). On failure the
	// store holds an empty document and LastParseError() says why.
	virtual bool ParseXML(XmlText xml) = 0;
	// The document element's markup (no declaration, no byte-order mark).
	virtual bool GetXML(String &out) = 0;
	virtual bool GetContextXML(String &out) = 0;
	// ".." is SeekParent. Otherwise selects the node list (against the
	// context node, or against the document element when there is no
	// context or the expression is absolute); its first node becomes
	// context and current. No match: false, context unchanged.
	virtual bool SetContext(XmlText xpath) = 0;
	virtual bool GetCurrentNodeName(String &out) = 0;
	// Creates an element (a checked QName; a prefix needs a namespace) as
	// last child of the context, or as document element when there is no
	// context; it becomes context and current.
	virtual bool CreateNodeNS(XmlText name, XmlText namespaceUri) = 0;
	virtual bool CreateNode(XmlText name) = 0;
	virtual bool SetAttribute(XmlText name, XmlText value) = 0;
	virtual bool GetAttribute(XmlText name, String &out) = 0;
	virtual bool SetAttributeInt(XmlText name, int value) = 0;
	virtual unsigned GetAttributeLength(XmlText name) = 0;
	// def only when the attribute is absent; 0 when it has no leading digits.
	virtual int GetAttributeInt(XmlText name, int def) = 0;
	virtual bool RemoveAttribute(XmlText name) = 0;
	virtual bool SetText(XmlText text) = 0;
	// Sets the text of the first node xpath selects; else, when xpath is
	// the context node's own name, the context's text; else creates a child
	// element named xpath holding the value (only if xpath is a valid name).
	// The context does not move.
	virtual bool SetString(XmlText xpath, XmlText value) = 0;
	virtual bool SetInt(XmlText xpath, int value) = 0;
	virtual bool GetText(String &out) = 0;
	virtual bool GetString(XmlText xpath, String &out) = 0;
	virtual unsigned GetStringLength(XmlText xpath) = 0;
	// def only when nothing matches; 0 when the text has no leading digits.
	virtual int GetInt(XmlText xpath, int def) = 0;
	// Writes the document (UTF-8, with declaration, no byte-order mark),
	// replacing the file atomically where the folder allows it.
	virtual bool SaveToFile(XmlText path) = 0;
	// Loads a local file (any encoding libxml2 detects); a DOCTYPE is
	// refused, nothing is fetched from the network.
	virtual bool LoadFromFile(XmlText path) = 0;
	// Compiles an XML Schema for a namespace (its targetNamespace must
	// match; includes and imports that name a location are refused).
	virtual bool AddSchema(XmlText namespaceUri, XmlText schemaXml) = 0;
	virtual bool RemoveSchemas() = 0;
	// Validates the document against the schema of its document element's
	// namespace.
	virtual bool Validate() = 0;
};

template <class String> class MSXML6StoreTmpl : public XmlStoreTmpl<String>, public virtual MSXML6Root
{
public:
	bool ParseXML(XmlText xml) override;
	bool GetXML(String &out) override;
	bool GetContextXML(String &out) override;
	bool SetContext(XmlText xpath) override;
	bool GetCurrentNodeName(String &out) override;
	bool CreateNodeNS(XmlText name, XmlText namespaceUri) override;
	bool CreateNode(XmlText name) override;
	bool SetAttribute(XmlText name, XmlText value) override;
	bool GetAttribute(XmlText name, String &out) override;
	bool SetAttributeInt(XmlText name, int value) override;
	unsigned GetAttributeLength(XmlText name) override;
	int GetAttributeInt(XmlText name, int def) override;
	bool RemoveAttribute(XmlText name) override;
	bool SetText(XmlText text) override;
	bool SetString(XmlText xpath, XmlText value) override;
	bool SetInt(XmlText xpath, int value) override;
	bool GetText(String &out) override;
	bool GetString(XmlText xpath, String &out) override;
	unsigned GetStringLength(XmlText xpath) override;
	int GetInt(XmlText xpath, int def) override;
	bool SaveToFile(XmlText path) override;
	bool LoadFromFile(XmlText path) override;
	bool AddSchema(XmlText namespaceUri, XmlText schemaXml) override;
	bool RemoveSchemas() override;
	bool Validate() override;

protected:
	MSXML6StoreTmpl() = default;
};

extern template class MSXML6StoreTmpl<std::u16string>;
extern template class MSXML6StoreTmpl<Bstr>;

// The std::u16string flavour (HAL service, in-process HAL, panel).
class MSXML6StoreSTL final : public MSXML6StoreTmpl<std::u16string>, public MSXML6StoreBase
{
public:
	MSXML6StoreSTL();
	~MSXML6StoreSTL() override;
};

// The Bstr flavour (low-level driver). Outputs are fresh Bstrs; an empty
// text is an empty, non-null Bstr.
class MSXML6StoreBSTR final : public MSXML6StoreTmpl<Bstr>, public MSXML6StoreBase
{
public:
	MSXML6StoreBSTR();
	~MSXML6StoreBSTR() override;
};

} // namespace m71k
