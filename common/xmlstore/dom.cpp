#include "common/xmlstore/dom.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlschemastypes.h>
#include <libxml/xpathInternals.h>

namespace m71k::xmldetail {

namespace {

const xmlChar *X(const char *s)
{
	return reinterpret_cast<const xmlChar *>(s);
}
const char *C(const xmlChar *s)
{
	return reinterpret_cast<const char *>(s);
}

bool IsXmlSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s)
{
	while (!s.empty() && IsXmlSpace(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && IsXmlSpace(s.back()))
		s.remove_suffix(1);
	return s;
}

bool IsBlank(const xmlChar *s)
{
	if (!s)
		return true;
	for (; *s; ++s)
		if (!IsXmlSpace(static_cast<char>(*s)))
			return false;
	return true;
}

// Without this libxml2 prints some errors (encoding conversion, XPath
// compilation) to stderr. The generic handler is per thread, so it is set
// on each thread that parses or evaluates.
void SilentGeneric(void *, const char *, ...)
{
}
void SilentStructured(void *, xmlErrorPtr)
{
}

void QuietThisThread()
{
	thread_local bool quiet = false;
	if (!quiet) {
		xmlSetGenericErrorFunc(nullptr, SilentGeneric);
		quiet = true;
	}
}

// Pre-order walk of top's descendants; only elements are descended into
// (an entity reference's children belong to its declaration). Iterative,
// because a document built by a caller may be deeper than the stack.
template <class F> void WalkDescendants(const xmlNode *top, F &&visit)
{
	const xmlNode *n = top->children;
	while (n) {
		if (!visit(n))
			return;
		if (n->type == XML_ELEMENT_NODE && n->children) {
			n = n->children;
			continue;
		}
		while (!n->next) {
			n = n->parent;
			if (!n || n == top)
				return;
		}
		n = n->next;
	}
}

bool SubtreeReferenced(const xmlNode *top)
{
	auto referenced = [](const xmlNode *n) {
		if (NodeRef::Count(n))
			return true;
		if (n->type == XML_ELEMENT_NODE) {
			for (const xmlAttr *a = n->properties; a; a = a->next) {
				if (NodeRef::Count(reinterpret_cast<const xmlNode *>(a)))
					return true;
				for (const xmlNode *t = a->children; t; t = t->next)
					if (NodeRef::Count(t))
						return true;
			}
		}
		return false;
	};
	if (referenced(top))
		return true;
	if (top->type != XML_ELEMENT_NODE && top->type != XML_ATTRIBUTE_NODE)
		return false;
	bool found = false;
	WalkDescendants(top, [&](const xmlNode *n) {
		found = referenced(n);
		return !found;
	});
	return found;
}

void FreeSubtree(xmlNodePtr node)
{
	if (node->type == XML_ATTRIBUTE_NODE)
		xmlFreeProp(reinterpret_cast<xmlAttrPtr>(node));
	else
		xmlFreeNode(node);
}

// An attribute that leaves the tree must leave the document's ID table too,
// or id() could reach it while it waits to be freed.
void UnlinkAttribute(xmlDocPtr doc, xmlAttrPtr attr)
{
	if (attr->atype == XML_ATTRIBUTE_ID) {
		xmlRemoveID(doc, attr);
		attr->atype = static_cast<xmlAttributeType>(0);
	}
	xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(attr));
}

// ---- parsing ---------------------------------------------------------------

struct ParseCapture {
	XmlParseError error;
	bool failed = false;

	void Fail(int line, std::string_view reason)
	{
		if (failed)
			return;
		failed = true;
		error.line = line;
		error.reason.assign(Trim(reason));
	}
};

// The parse running on this thread (a parse never nests).
thread_local ParseCapture *tCapture = nullptr;

void OnParseError(void *, xmlErrorPtr err)
{
	if (tCapture && err && err->level >= XML_ERR_ERROR)
		tCapture->Fail(err->line, err->message ? err->message : "XML error");
}

// A DOCTYPE can declare entities (expansion bombs, external files), so
// documents with one are refused before its internal subset is read.
void OnDoctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
	auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
	if (tCapture)
		tCapture->Fail(ctxt->input ? ctxt->input->line : 0, "DTD is prohibited.");
	xmlStopParser(ctxt);
}

bool SpacePreserve(const xmlNode *element, bool inherited)
{
	for (const xmlAttr *a = element->properties; a; a = a->next) {
		if (a->ns && xmlStrEqual(a->ns->href, XML_XML_NAMESPACE) && xmlStrEqual(a->name, X("space"))) {
			const xmlChar *v = a->children ? a->children->content : nullptr;
			if (v && xmlStrEqual(v, X("preserve")))
				return true;
			if (v && xmlStrEqual(v, X("default")))
				return false;
		}
	}
	return inherited;
}

// Whitespace between elements is layout, not data: callers walk children
// with SeekFirstChild/SeekNextSibling and expect elements. Parsed documents
// are at most 256 levels deep (libxml2's limit), so recursion is fine.
void StripBlankText(xmlNodePtr parent, bool preserve)
{
	for (xmlNodePtr child = parent->children; child;) {
		xmlNodePtr next = child->next;
		if (child->type == XML_TEXT_NODE && !preserve && IsBlank(child->content)) {
			xmlUnlinkNode(child);
			xmlFreeNode(child);
		} else if (child->type == XML_ELEMENT_NODE) {
			StripBlankText(child, SpacePreserve(child, preserve));
		}
		child = next;
	}
}

// Adjacent text nodes become one and empty ones go, as in a parsed tree.
void MergeText(xmlNodePtr parent)
{
	for (xmlNodePtr child = parent->children; child;) {
		xmlNodePtr next = child->next;
		if (child->type == XML_TEXT_NODE) {
			for (; next && next->type == XML_TEXT_NODE; next = child->next) {
				xmlNodeAddContent(child, next->content);
				xmlUnlinkNode(next);
				xmlFreeNode(next);
			}
			if (!child->content || !*child->content) {
				xmlUnlinkNode(child);
				xmlFreeNode(child);
			}
		} else if (child->type == XML_ELEMENT_NODE) {
			MergeText(child);
		}
		child = next;
	}
}

// libxml2 writes namespace names into xmlns attributes without escaping
// them, so a name holding '&' or '<' would come out as broken markup.
bool NamespaceNameWritable(const xmlChar *href)
{
	return !href || (!xmlStrchr(href, '&') && !xmlStrchr(href, '<'));
}

const xmlNode *FindUnwritableNamespace(const xmlNode *root)
{
	const xmlNode *bad = nullptr;
	auto check = [&](const xmlNode *n) {
		if (n->type == XML_ELEMENT_NODE)
			for (const xmlNs *ns = n->nsDef; ns && !bad; ns = ns->next)
				if (!NamespaceNameWritable(ns->href))
					bad = n;
		return bad == nullptr;
	};
	if (check(root))
		WalkDescendants(root, check);
	return bad;
}

ParsedDoc Parse(std::string_view bytes, const char *encoding, int extraOptions)
{
	InitLibxml();
	QuietThisThread();
	ParsedDoc result;
	if (bytes.size() > static_cast<size_t>(INT_MAX)) {
		result.error.reason = "Document too large";
		return result;
	}
	xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
	if (!ctxt) {
		result.error.reason = "Out of memory";
		return result;
	}
	ctxt->sax->serror = OnParseError;
	ctxt->sax->internalSubset = OnDoctype;
	ParseCapture capture;
	tCapture = &capture;
	// No XML_PARSE_NOENT, DTDLOAD, DTDATTR or XINCLUDE: nothing outside the
	// text is ever read. XML_PARSE_NOBLANKS: the parser leaves out layout
	// whitespace it can tell from data (never where xml:space preserves
	// it, nor next to text) instead of building nodes StripBlankText then
	// frees; StripBlankText still has the last word.
	const int options =
		XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS | extraOptions;
	xmlDocPtr doc =
		xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding, options);
	tCapture = nullptr;
	const bool ok = doc && !capture.failed && ctxt->wellFormed && ctxt->nsWellFormed && xmlDocGetRootElement(doc);
	xmlFreeParserCtxt(ctxt);
	if (!ok) {
		if (doc)
			xmlFreeDoc(doc);
		result.error = capture.failed ? capture.error : XmlParseError { 0, "Document is not well-formed" };
		return result;
	}
	if (const xmlNode *bad = FindUnwritableNamespace(xmlDocGetRootElement(doc))) {
		result.error = { static_cast<int>(xmlGetLineNo(bad)),
				 "Namespace names with '&' or '<' are not supported" };
		xmlFreeDoc(doc);
		return result;
	}
	StripBlankText(reinterpret_cast<xmlNodePtr>(doc), false);
	result.doc = doc;
	return result;
}

// ---- XPath -----------------------------------------------------------------

// Compiled expressions by text. Callers use a small set of expressions over
// and over (one per setting), so compiling each once per thread saves most
// of a lookup's cost. Bounded: cleared when full.
class CompiledCache
{
public:
	~CompiledCache() { Clear(); }

	xmlXPathCompExprPtr Get(std::string_view expr)
	{
		m_key.assign(expr);
		auto it = m_map.find(m_key);
		if (it != m_map.end())
			return it->second;
		xmlXPathCompExprPtr comp = xmlXPathCompile(X(m_key.c_str()));
		if (!comp)
			return nullptr;
		if (m_map.size() >= kMaxEntries)
			Clear();
		m_map.emplace(m_key, comp);
		return comp;
	}

private:
	static constexpr size_t kMaxEntries = 512;

	void Clear()
	{
		for (auto &entry : m_map)
			xmlXPathFreeCompExpr(entry.second);
		m_map.clear();
	}

	std::unordered_map<std::string, xmlXPathCompExprPtr> m_map;
	std::string m_key;
};

thread_local CompiledCache tCompiled;

bool IsSimpleNameChar(char c, bool first)
{
	if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')
		return true;
	return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

// A path of plain element names ("Name", "A/B/C", "/A/B"): the common case,
// answered by walking children instead of running XPath. Same result as
// XPath: elements in no namespace, in document order.
bool ParseSimplePath(std::string_view expr, bool &absolute, std::vector<std::string_view> &steps)
{
	absolute = !expr.empty() && expr.front() == '/';
	if (absolute)
		expr.remove_prefix(1);
	if (expr.empty())
		return false;
	steps.clear();
	size_t start = 0;
	for (size_t i = 0; i <= expr.size(); ++i) {
		if (i == expr.size() || expr[i] == '/') {
			if (i == start)
				return false;
			steps.push_back(expr.substr(start, i - start));
			start = i + 1;
		} else if (!IsSimpleNameChar(expr[i], i == start)) {
			return false;
		}
	}
	return true;
}

bool NameIs(const xmlNode *n, std::string_view name)
{
	if (n->type != XML_ELEMENT_NODE || n->ns)
		return false;
	const char *s = C(n->name);
	return std::strncmp(s, name.data(), name.size()) == 0 && s[name.size()] == '\0';
}

bool FirstSimple(xmlNodePtr from, const std::vector<std::string_view> &steps, size_t step, xmlNodePtr &out)
{
	for (xmlNodePtr c = from->children; c; c = c->next) {
		if (!NameIs(c, steps[step]))
			continue;
		if (step + 1 == steps.size()) {
			out = c;
			return true;
		}
		if (FirstSimple(c, steps, step + 1, out))
			return true;
	}
	return false;
}

void SelectSimple(xmlNodePtr from, const std::vector<std::string_view> &steps, bool firstOnly,
		  std::vector<xmlNodePtr> &out)
{
	if (firstOnly) {
		xmlNodePtr found = nullptr;
		if (FirstSimple(from, steps, 0, found))
			out.push_back(found);
		return;
	}
	// Each level holds nodes of one depth in document order, so the
	// children of each in turn are again in document order.
	std::vector<xmlNodePtr> level { from }, next;
	for (std::string_view step : steps) {
		next.clear();
		for (xmlNodePtr n : level)
			for (xmlNodePtr c = n->children; c; c = c->next)
				if (NameIs(c, step))
					next.push_back(c);
		level.swap(next);
		if (level.empty())
			break;
	}
	out.insert(out.end(), level.begin(), level.end());
}

bool PrefixEquals(const xmlChar *a, std::string_view b)
{
	if (!a)
		return b.empty();
	return std::string_view(C(a)) == b;
}

} // namespace

xmlDocPtr CopyAsParsed(const xmlNode *root)
{
	InitLibxml();
	xmlDocPtr doc = xmlNewDoc(X("1.0"));
	if (!doc)
		return nullptr;
	xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNodePtr>(root), doc, 1);
	if (!copy) {
		xmlFreeDoc(doc);
		return nullptr;
	}
	xmlDocSetRootElement(doc, copy);
	MergeText(copy);
	StripBlankText(reinterpret_cast<xmlNodePtr>(doc), false);
	return doc;
}

void InitLibxml()
{
	static std::once_flag once;
	// The built-in schema types are set up on first use without a lock in
	// this libxml2: two threads adding their first schemas at once both
	// build the tables and one set leaks. Build them here, once.
	std::call_once(once, [] {
		xmlInitParser();
		xmlSchemaInitTypes();
	});
}

// ---- Document --------------------------------------------------------------

Document::~Document()
{
	// Parked subtrees first: freeing them consults the document's ID
	// table and dictionary.
	for (xmlNodePtr n : m_parked)
		FreeSubtree(n);
	if (m_doc)
		xmlFreeDoc(m_doc);
}

void Document::Dispose(xmlNodePtr unlinked)
{
	if (!unlinked)
		return;
	if (!SubtreeReferenced(unlinked)) {
		FreeSubtree(unlinked);
		return;
	}
	m_parked.push_back(unlinked);
	if (m_parked.size() >= m_sweepAt) {
		Sweep();
		m_sweepAt = std::max<size_t>(16, 2 * m_parked.size());
	}
}

void Document::Sweep()
{
	auto keep = std::partition(m_parked.begin(), m_parked.end(), SubtreeReferenced);
	for (auto it = keep; it != m_parked.end(); ++it)
		FreeSubtree(*it);
	m_parked.erase(keep, m_parked.end());
}

// ---- parsing ---------------------------------------------------------------

ParsedDoc ParseUtf8(std::string_view utf8)
{
	// The text is UTF-8 whatever its declaration says (it was UTF-16 when
	// the caller had it), so the declared encoding is ignored.
	return Parse(utf8, "UTF-8", XML_PARSE_IGNORE_ENC);
}

ParsedDoc ParseBytes(std::string_view bytes)
{
	return Parse(bytes, nullptr, 0);
}

bool Utf16ForParse(std::u16string_view text, std::string &utf8, XmlParseError &error)
{
	if (!text.empty() && text.front() == 0xFEFF)
		text.remove_prefix(1);
	if (Utf16ToUtf8(text, utf8))
		return true;
	int line = 1;
	for (size_t i = 0; i < text.size(); ++i) {
		const char16_t u = text[i];
		if (u == u'\n')
			++line;
		const bool high = u >= 0xD800 && u <= 0xDBFF;
		const bool low = u >= 0xDC00 && u <= 0xDFFF;
		if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
			++i;
			continue;
		}
		if (high || low)
			break;
	}
	error.line = line;
	error.reason = "Invalid UTF-16 text (unpaired surrogate)";
	return false;
}

// ---- node facts ------------------------------------------------------------

std::string_view NodeNameView(const xmlNode *node, std::string &scratch)
{
	switch (node->type) {
	case XML_ELEMENT_NODE:
	case XML_ATTRIBUTE_NODE:
		if (node->ns && node->ns->prefix) {
			scratch = C(node->ns->prefix);
			scratch += ':';
			scratch += C(node->name);
			return scratch;
		}
		return C(node->name);
	case XML_TEXT_NODE:
		return "#text";
	case XML_CDATA_SECTION_NODE:
		return "#cdata-section";
	case XML_COMMENT_NODE:
		return "#comment";
	case XML_DOCUMENT_NODE:
		return "#document";
	case XML_DOCUMENT_FRAG_NODE:
		return "#document-fragment";
	default:
		return node->name ? C(node->name) : "";
	}
}

std::string NodeName(const xmlNode *node)
{
	std::string scratch;
	return std::string(NodeNameView(node, scratch));
}

std::string_view NodeTextView(const xmlNode *node, std::string &scratch)
{
	switch (node->type) {
	case XML_TEXT_NODE:
	case XML_CDATA_SECTION_NODE:
	case XML_COMMENT_NODE:
	case XML_PI_NODE:
		return node->content ? C(node->content) : "";
	case XML_ELEMENT_NODE:
	case XML_ATTRIBUTE_NODE:
	case XML_DOCUMENT_NODE:
	case XML_DOCUMENT_FRAG_NODE:
		break;
	default:
		return {};
	}
	std::string_view text;
	// The common case: a single text child, read in place.
	const xmlNode *only = node->children;
	if (only && !only->next && only->type == XML_TEXT_NODE) {
		if (only->content)
			text = C(only->content);
	} else {
		scratch.clear();
		WalkDescendants(node, [&](const xmlNode *n) {
			if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
				scratch += C(n->content);
			return true;
		});
		text = scratch;
	}
	return node->type == XML_ATTRIBUTE_NODE ? text : Trim(text);
}

void NodeText(const xmlNode *node, std::string &out)
{
	std::string scratch;
	out.assign(NodeTextView(node, scratch));
}

bool SetNodeText(Document &doc, xmlNodePtr node, std::string_view text)
{
	switch (node->type) {
	case XML_COMMENT_NODE:
	case XML_PI_NODE:
		// Markup that would end the comment or instruction early cannot
		// be written out as it is.
		if ((node->type == XML_COMMENT_NODE &&
		     (text.find("--") != text.npos || (!text.empty() && text.back() == '-'))) ||
		    (node->type == XML_PI_NODE && text.find("?>") != text.npos))
			return false;
		[[fallthrough]];
	case XML_TEXT_NODE:
	case XML_CDATA_SECTION_NODE:
		// For character-data nodes libxml2 stores the content as given
		// (no entity parsing), and no node is freed.
		xmlNodeSetContentLen(node, X(text.data()), static_cast<int>(text.size()));
		return true;
	case XML_ELEMENT_NODE:
	case XML_ATTRIBUTE_NODE:
		break;
	default:
		return false;
	}
	if (text.size() > static_cast<size_t>(INT_MAX))
		return false;
	auto *attr = node->type == XML_ATTRIBUTE_NODE ? reinterpret_cast<xmlAttrPtr>(node) : nullptr;
	const bool isId = attr && attr->atype == XML_ATTRIBUTE_ID;
	if (isId)
		xmlRemoveID(doc.Doc(), attr);
	while (xmlNodePtr child = node->children) {
		xmlUnlinkNode(child);
		doc.Dispose(child);
	}
	// A text node holds its text literally; the serialiser escapes it. (The
	// content setters of elements would parse "&..." as references.)
	if (!text.empty()) {
		xmlNodePtr t = xmlNewDocTextLen(doc.Doc(), X(text.data()), static_cast<int>(text.size()));
		if (!t || !xmlAddChild(node, t)) {
			if (t)
				xmlFreeNode(t);
			return false;
		}
	}
	if (isId)
		xmlAddID(nullptr, doc.Doc(), X(std::string(text).c_str()), attr);
	return true;
}

namespace {

bool SaveToString(int options, const std::function<long(xmlSaveCtxtPtr)> &save, std::string &out)
{
	xmlBufferPtr buf = xmlBufferCreate();
	if (!buf)
		return false;
	xmlSaveCtxtPtr ctxt = xmlSaveToBuffer(buf, "UTF-8", options);
	if (!ctxt) {
		xmlBufferFree(buf);
		return false;
	}
	const long rc = save(ctxt);
	const int closed = xmlSaveClose(ctxt);
	const bool ok = rc >= 0 && closed >= 0;
	if (ok)
		out.assign(C(xmlBufferContent(buf)), static_cast<size_t>(xmlBufferLength(buf)));
	xmlBufferFree(buf);
	return ok;
}

} // namespace

bool Serialise(const xmlNode *node, std::string &out)
{
	const bool ok = SaveToString(
		XML_SAVE_NO_DECL | XML_SAVE_AS_XML,
		[&](xmlSaveCtxtPtr ctxt) { return xmlSaveTree(ctxt, const_cast<xmlNodePtr>(node)); }, out);
	// An attribute is written with the blank that separates it in a tag.
	if (ok && node->type == XML_ATTRIBUTE_NODE && !out.empty() && out.front() == ' ')
		out.erase(0, 1);
	return ok;
}

bool SerialiseDocument(xmlDocPtr doc, std::string &out)
{
	return SaveToString(
		XML_SAVE_FORMAT | XML_SAVE_AS_XML, [&](xmlSaveCtxtPtr ctxt) { return xmlSaveDoc(ctxt, doc); }, out);
}

// ---- attributes and names ----------------------------------------------------

xmlAttrPtr FindAttribute(const xmlNode *element, std::string_view name)
{
	if (element->type != XML_ELEMENT_NODE)
		return nullptr;
	for (xmlAttrPtr a = element->properties; a; a = a->next) {
		std::string_view local(C(a->name));
		if (a->ns && a->ns->prefix) {
			std::string_view prefix(C(a->ns->prefix));
			if (name.size() == prefix.size() + 1 + local.size() &&
			    name.substr(0, prefix.size()) == prefix && name[prefix.size()] == ':' &&
			    name.substr(prefix.size() + 1) == local)
				return a;
		} else if (name == local) {
			return a;
		}
	}
	return nullptr;
}

namespace {

// Splits a QName ("local" or "prefix:local", each part an NCName); false
// when it is not one.
bool SplitQName(const std::string &name, std::string &prefix, std::string &local)
{
	const size_t colon = name.find(':');
	if (colon == std::string::npos) {
		prefix.clear();
		local = name;
	} else {
		prefix = name.substr(0, colon);
		local = name.substr(colon + 1);
		if (xmlValidateNCName(X(prefix.c_str()), 0) != 0)
			return false;
	}
	return xmlValidateNCName(X(local.c_str()), 0) == 0;
}

} // namespace

bool SetAttribute(Document &doc, xmlNodePtr element, std::string_view name, std::string_view value)
{
	if (element->type != XML_ELEMENT_NODE)
		return false;
	if (xmlAttrPtr existing = FindAttribute(element, name))
		return SetNodeText(doc, reinterpret_cast<xmlNodePtr>(existing), value);
	std::string qname(name), prefix, local;
	if (!SplitQName(qname, prefix, local) || prefix == "xmlns" || qname == "xmlns")
		return false;
	// A prefixed attribute must use a prefix in scope, or the output would
	// not parse again.
	xmlNsPtr ns = nullptr;
	if (!prefix.empty()) {
		ns = xmlSearchNs(doc.Doc(), element, X(prefix.c_str()));
		if (!ns)
			return false;
	}
	xmlAttrPtr attr = xmlNewNsProp(element, ns, X(local.c_str()), X(std::string(value).c_str()));
	return attr != nullptr;
}

bool RemoveAttribute(Document &doc, xmlNodePtr element, std::string_view name)
{
	xmlAttrPtr attr = FindAttribute(element, name);
	if (!attr)
		return false;
	UnlinkAttribute(doc.Doc(), attr);
	doc.Dispose(reinterpret_cast<xmlNodePtr>(attr));
	return true;
}

bool IsValidElementName(std::string_view name, bool haveNamespace)
{
	std::string qname(name), prefix, local;
	if (!SplitQName(qname, prefix, local))
		return false;
	if (prefix == "xmlns")
		return false;
	return prefix.empty() || haveNamespace;
}

bool IsWritableNamespaceName(std::string_view uri)
{
	// The parser refuses namespace names that are not URI references, and
	// '&' would be written unescaped.
	if (uri.empty())
		return true;
	if (uri.find_first_of("&<") != uri.npos)
		return false;
	xmlURIPtr parsed = xmlParseURI(std::string(uri).c_str());
	if (!parsed)
		return false;
	xmlFreeURI(parsed);
	return true;
}

bool CanAppendChild(const xmlNode *parent, const xmlNode *child)
{
	switch (child->type) {
	case XML_ELEMENT_NODE:
		if (parent->type == XML_DOCUMENT_NODE)
			return xmlDocGetRootElement(reinterpret_cast<const xmlDoc *>(parent)) == nullptr;
		return parent->type == XML_ELEMENT_NODE;
	case XML_COMMENT_NODE:
	case XML_PI_NODE:
		return parent->type == XML_ELEMENT_NODE || parent->type == XML_DOCUMENT_NODE;
	case XML_TEXT_NODE:
	case XML_CDATA_SECTION_NODE:
		return parent->type == XML_ELEMENT_NODE;
	default:
		return false;
	}
}

HRESULT AppendNewElement(xmlDocPtr doc, xmlNodePtr parent, std::string_view name, std::string_view nsUri,
			 xmlNodePtr &created)
{
	created = nullptr;
	if (!IsValidElementName(name, !nsUri.empty()) || !IsWritableNamespaceName(nsUri))
		return E_INVALIDARG;
	// Only elements take element children; the document takes one.
	if (parent->type == XML_DOCUMENT_NODE ? xmlDocGetRootElement(doc) != nullptr : parent->type != XML_ELEMENT_NODE)
		return E_FAIL;
	std::string qname(name), prefix, local, uri(nsUri);
	SplitQName(qname, prefix, local);
	xmlNodePtr node = xmlNewDocNode(doc, nullptr, X(local.c_str()), nullptr);
	if (!node)
		return E_OUTOFMEMORY;
	const bool parentIsElement = parent->type == XML_ELEMENT_NODE;
	if (!uri.empty()) {
		xmlNsPtr ns = parentIsElement ? xmlSearchNsByHref(doc, parent, X(uri.c_str())) : nullptr;
		if (!ns || !PrefixEquals(ns->prefix, prefix))
			ns = xmlNewNs(node, X(uri.c_str()), prefix.empty() ? nullptr : X(prefix.c_str()));
		if (!ns) {
			xmlFreeNode(node);
			return E_FAIL;
		}
		xmlSetNs(node, ns);
	} else if (parentIsElement) {
		// An element in no namespace under a default namespace must undo
		// it, or it would read back in its parent's namespace.
		xmlNsPtr inherited = xmlSearchNs(doc, parent, nullptr);
		if (inherited && inherited->href && inherited->href[0])
			xmlNewNs(node, X(""), nullptr);
	}
	if (!xmlAddChild(parent, node)) {
		xmlFreeNode(node);
		return E_FAIL;
	}
	created = node;
	return S_OK;
}

// ---- XPath -----------------------------------------------------------------

HRESULT SelectNodes(xmlXPathContextPtr &xpath, xmlDocPtr doc, xmlNodePtr node, std::string_view expr, bool firstOnly,
		    std::vector<xmlNodePtr> &out)
{
	out.clear();
	bool absolute = false;
	thread_local std::vector<std::string_view> steps;
	if (ParseSimplePath(expr, absolute, steps)) {
		SelectSimple(absolute ? reinterpret_cast<xmlNodePtr>(doc) : node, steps, firstOnly, out);
		return out.empty() ? S_FALSE : S_OK;
	}
	InitLibxml();
	QuietThisThread();
	xmlXPathCompExprPtr comp = tCompiled.Get(expr);
	if (!comp)
		return E_INVALIDARG;
	if (!xpath || xpath->doc != doc) {
		if (xpath)
			xmlXPathFreeContext(xpath);
		xpath = xmlXPathNewContext(doc);
		if (!xpath)
			return E_OUTOFMEMORY;
		xpath->error = SilentStructured;
	}
	xpath->node = node;
	xmlXPathObjectPtr res = xmlXPathCompiledEval(comp, xpath);
	if (!res)
		return E_INVALIDARG;
	HRESULT hr = S_OK;
	if (res->type != XPATH_NODESET) {
		hr = E_INVALIDARG;
	} else if (xmlNodeSetPtr set = res->nodesetval) {
		xmlXPathNodeSetSort(set);
		for (int i = 0; i < set->nodeNr; ++i) {
			xmlNodePtr n = set->nodeTab[i];
			// Namespace nodes are copies that die with the result.
			if (!n || n->type == XML_NAMESPACE_DECL)
				continue;
			out.push_back(n);
			if (firstOnly)
				break;
		}
	}
	xmlXPathFreeObject(res);
	if (hr == S_OK && out.empty())
		hr = S_FALSE;
	return hr;
}

// ---- files -----------------------------------------------------------------

bool ReadFileBytes(const std::string &path, std::string &out, std::string &why)
{
	// O_NONBLOCK: opening a FIFO must not hang; it is refused below.
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd < 0) {
		why = std::strerror(errno);
		return false;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		why = "Not a regular file";
		close(fd);
		return false;
	}
	out.clear();
	char buf[65536];
	for (;;) {
		const ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			why = std::strerror(errno);
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		out.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return true;
}

namespace {

bool WriteAll(int fd, std::string_view bytes)
{
	while (!bytes.empty()) {
		const ssize_t n = write(fd, bytes.data(), bytes.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		bytes.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

} // namespace

bool WriteFileAtomically(const std::string &path, std::string_view bytes, std::string &why)
{
	// A crash while saving must leave the old file or the new one, never a
	// torn one: write a sibling, flush it, rename it over the target.
	static std::atomic<unsigned> counter { 0 };
	const std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
	if (fd >= 0) {
		struct stat st;
		if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			(void)fchmod(fd, st.st_mode & 07777);
		const bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
		const int saved = errno;
		if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
			why = std::strerror(ok ? errno : saved);
			unlink(tmp.c_str());
			return false;
		}
		return true;
	}
	// The folder may not let us create files while the file itself is
	// writable: write in place then.
	fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0) {
		why = std::strerror(errno);
		return false;
	}
	const bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
	if (!ok)
		why = std::strerror(errno);
	return close(fd) == 0 && ok;
}

// ---- text helpers -------------------------------------------------------------

namespace {

// Names and values are mostly ASCII, where a byte is a unit: both loops
// below take eight such bytes at a time.
constexpr size_t kChunk = 8;

bool AsciiChunk(const char *p) noexcept
{
	uint64_t w;
	std::memcpy(&w, p, kChunk);
	return (w & 0x8080808080808080ull) == 0;
}

} // namespace

size_t Utf16Length(std::string_view utf8) noexcept
{
	size_t i = 0;
	while (i + kChunk <= utf8.size() && AsciiChunk(utf8.data() + i))
		i += kChunk;
	size_t n = i;
	for (unsigned char c : utf8.substr(i)) {
		if ((c & 0xC0) != 0x80)
			++n;
		if (c >= 0xF0)
			++n; // a surrogate pair
	}
	return n;
}

size_t DecodeUtf8(std::string_view utf8, char16_t *out) noexcept
{
	char16_t *const start = out;
	const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
	const auto *end = p + utf8.size();
	while (p < end) {
		// A run of ASCII: eight bytes at a time, then one by one.
		while (end - p >= static_cast<ptrdiff_t>(kChunk) && AsciiChunk(reinterpret_cast<const char *>(p))) {
			for (size_t k = 0; k < kChunk; ++k)
				out[k] = p[k];
			p += kChunk;
			out += kChunk;
		}
		while (p < end && *p < 0x80)
			*out++ = *p++;
		if (p == end)
			break;
		uint32_t c = *p++;
		int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
		if (extra)
			c &= 0x3F >> extra;
		for (; extra > 0 && p < end; --extra)
			c = (c << 6) | (*p++ & 0x3F);
		if (c >= 0x10000) {
			c -= 0x10000;
			*out++ = static_cast<char16_t>(0xD800 + (c >> 10));
			*out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
		} else {
			*out++ = static_cast<char16_t>(c);
		}
	}
	return static_cast<size_t>(out - start);
}

int LeadingInt(std::string_view text) noexcept
{
	size_t i = 0;
	while (i < text.size() && IsXmlSpace(text[i]))
		++i;
	bool negative = false;
	if (i < text.size() && (text[i] == '-' || text[i] == '+'))
		negative = text[i++] == '-';
	int64_t value = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
		value = value * 10 + (text[i] - '0');
		if (value > static_cast<int64_t>(INT_MAX) + 1)
			value = static_cast<int64_t>(INT_MAX) + 1;
	}
	if (negative)
		value = -value;
	return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

bool IsXmlText(std::string_view utf8) noexcept
{
	for (size_t i = 0; i < utf8.size(); ++i) {
		const auto c = static_cast<unsigned char>(utf8[i]);
		if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
			return false;
		// U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters either.
		if (c == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF &&
		    (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xBE)
			return false;
	}
	return true;
}

std::string IntText(int value)
{
	char buf[16];
	auto res = std::to_chars(buf, buf + sizeof(buf), value);
	return std::string(buf, res.ptr);
}

} // namespace m71k::xmldetail
