// Compiled XML Schemas of a store, one per target namespace.
#include <cstring>

#include <libxml/schemasInternals.h>
#include <libxml/xmlschemas.h>

#include "common/xmlstore/state.h"

namespace m71k::xmldetail {

namespace {

// Schema elements are recognised by comparing a node's namespace href byte for byte with this URI.
constexpr const char *kXsdNamespace = "http://www.w3.org/2001/XMLSchema";

// Collects the first error-level message that libxml2 reports through its structured error
// callback. Once failed is set, later messages leave error as it is.
struct ErrorCapture {
	XmlParseError error;
	bool failed = false;
};

// Warnings (levels below XML_ERR_ERROR) and every message after the first error are ignored.
// Trailing newlines and spaces are trimmed, so "Element 'x': invalid.\n" is stored as "Element
// 'x': invalid.".
void OnSchemaError(void *ctx, xmlErrorPtr err)
{
	auto *capture = static_cast<ErrorCapture *>(ctx);
	if (capture->failed || !err || err->level < XML_ERR_ERROR)
		return;
	capture->failed = true;
	capture->error.line = err->line;
	std::string reason = err->message ? err->message : "Schema error";
	while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
		reason.pop_back();
	capture->error.reason = std::move(reason);
}

// A schema that includes or imports another document by location would
// make the compiler read files or fetch URLs; such schemas are refused
// (everything a schema needs has to be added to the cache by the caller).
bool NamesOtherDocument(xmlDocPtr schemaDoc, std::string &location)
{
	// Only the direct children of the schema's root element are examined. The first include,
	// import, redefine or override found with a location is the one reported.
	xmlNodePtr root = xmlDocGetRootElement(schemaDoc);
	for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next) {
		if (n->type != XML_ELEMENT_NODE || !n->ns ||
		    std::strcmp(reinterpret_cast<const char *>(n->ns->href), kXsdNamespace) != 0)
			continue;
		const char *name = reinterpret_cast<const char *>(n->name);
		// strcmp returns nonzero on a mismatch, so a child named none of the four keywords is
		// skipped.
		if (std::strcmp(name, "include") && std::strcmp(name, "import") && std::strcmp(name, "redefine") &&
		    std::strcmp(name, "override"))
			continue;
		// A reference without a schemaLocation attribute is not reported here.
		if (xmlAttrPtr loc = FindAttribute(n, "schemaLocation")) {
			NodeText(reinterpret_cast<xmlNodePtr>(loc), location);
			return true;
		}
	}
	return false;
}

} // namespace

// Each entry owns both the parsed schema document and its compiled form. The destructor frees the
// compiled schema before the document it refers to.
struct SchemaCache::Entry {
	std::string nsUri;
	xmlDocPtr doc = nullptr;       // the schema text; the compiled form refers to it
	xmlSchemaPtr schema = nullptr; // compiled

	~Entry()
	{
		if (schema)
			xmlSchemaFree(schema);
		if (doc)
			xmlFreeDoc(doc);
	}
};

SchemaCache::SchemaCache() = default;
SchemaCache::~SchemaCache() = default;

// schemaDoc belongs to the entry from the start. Every early return destroys the entry, and the
// document with it. The checks run in order: external references, compilation, then target
// namespace; only after all three is the cache changed.
bool SchemaCache::Add(const std::string &nsUri, xmlDocPtr schemaDoc, XmlParseError &error)
{
	auto entry = std::make_unique<Entry>();
	entry->nsUri = nsUri;
	entry->doc = schemaDoc;
	std::string location;
	if (NamesOtherDocument(schemaDoc, location)) {
		error = { 0, "Schema refers to another document (" + location + "), which is not loaded" };
		return false;
	}
	xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewDocParserCtxt(schemaDoc);
	if (!pctxt) {
		error = { 0, "Out of memory" };
		return false;
	}
	ErrorCapture capture;
	// The capture lives on the stack only for xmlSchemaParse. The parser context is freed before
	// the capture goes out of scope.
	xmlSchemaSetParserStructuredErrors(pctxt, OnSchemaError, &capture);
	entry->schema = xmlSchemaParse(pctxt);
	xmlSchemaFreeParserCtxt(pctxt);
	// A schema counts as failed even when compilation returned one, if an error-level message was
	// reported along the way.
	if (!entry->schema || capture.failed) {
		error = capture.failed ? capture.error : XmlParseError { 0, "Schema could not be compiled" };
		return false;
	}
	const char *target = reinterpret_cast<const char *>(entry->schema->targetNamespace);
	// A missing target namespace compares as empty. A schema without targetNamespace is therefore
	// accepted only for nsUri "".
	if (nsUri != (target ? target : "")) {
		error = { 0, std::string("The schema's target namespace '") + (target ? target : "") +
				     "' differs from '" + nsUri + "'" };
		return false;
	}
	// A schema of the same namespace is replaced in place. The old entry's destructor frees its
	// schema and document when its unique_ptr is overwritten.
	for (auto &existing : m_entries) {
		if (existing->nsUri == nsUri) {
			existing = std::move(entry);
			return true;
		}
	}
	m_entries.push_back(std::move(entry));
	return true;
}

bool SchemaCache::Validate(xmlDocPtr doc, XmlParseError &error) const
{
	xmlNodePtr root = xmlDocGetRootElement(doc);
	if (!root) {
		error = { 0, "The document has no document element" };
		return false;
	}
	// A document element with no namespace looks up the entry added for "".
	const char *ns = root->ns && root->ns->href ? reinterpret_cast<const char *>(root->ns->href) : "";
	const Entry *match = nullptr;
	// The loop does not stop early. Add keeps at most one entry per namespace, so at most one
	// entry matches.
	for (const auto &entry : m_entries)
		if (entry->nsUri == ns)
			match = entry.get();
	if (!match) {
		error = { 0, std::string("No schema for the namespace '") + ns + "'" };
		return false;
	}
	xmlSchemaValidCtxtPtr vctxt = xmlSchemaNewValidCtxt(match->schema);
	if (!vctxt) {
		error = { 0, "Out of memory" };
		return false;
	}
	ErrorCapture capture;
	xmlSchemaSetValidStructuredErrors(vctxt, OnSchemaError, &capture);
	// xmlSchemaValidateDoc returns 0 for a valid document and a nonzero code otherwise.
	const int rc = xmlSchemaValidateDoc(vctxt, doc);
	xmlSchemaFreeValidCtxt(vctxt);
	if (rc == 0 && !capture.failed)
		return true;
	// The generic message covers a nonzero result for which no error-level message was captured.
	error = capture.failed ? capture.error : XmlParseError { 0, "The document is not valid" };
	return false;
}

} // namespace m71k::xmldetail
