// Internal to the XML store: the per-store state behind MSXML6Root and the
// logging seam. One thread per store at a time.
#pragma once

#include <cstdarg>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/xmlstore/dom.h"

namespace m71k::xmldetail {

class SchemaCache
{
public:
	SchemaCache();
	SchemaCache(const SchemaCache &) = delete;
	SchemaCache &operator=(const SchemaCache &) = delete;
	~SchemaCache();

	// Compiles schemaDoc (taken over) for nsUri, replacing an earlier
	// schema of that namespace. On failure error says why.
	bool Add(const std::string &nsUri, xmlDocPtr schemaDoc, XmlParseError &error);
	// Validates doc against the schema of its document element's namespace.
	bool Validate(xmlDocPtr doc, XmlParseError &error) const;

private:
	struct Entry;
	std::vector<std::unique_ptr<Entry>> m_entries;
};

// The store classes whose names messages go out under.
enum class LogLayer { Root, Base, Tmpl, Flavour };

struct StoreState {
	StoreState() = default;
	StoreState(const StoreState &) = delete;
	StoreState &operator=(const StoreState &) = delete;
	~StoreState();

	// Declared first: the references below are dropped before it.
	std::shared_ptr<Document> doc;
	NodeRef context;
	NodeRef current;
	std::shared_ptr<NodeList> list;
	std::unique_ptr<SchemaCache> schemas;
	xmlXPathContextPtr xpath = nullptr; // bound to doc; remade with it
	HRESULT lastResult = S_OK;
	XmlParseError parseError;

	bool Done(HRESULT hr) noexcept
	{
		lastResult = hr;
		return hr == S_OK;
	}
	void Uninitialize() noexcept;
	HRESULT Initialize();
	// Takes over a parsed document in place of the current one.
	void Adopt(xmlDocPtr parsed);
	void MoveTo(xmlNodePtr node);

	// Select with the store's rules: against the context unless there is
	// none or expr is absolute (then against the document element).
	HRESULT Select(std::string_view expr, bool firstOnly, std::vector<xmlNodePtr> &out);
	// First node expr selects against the context node.
	HRESULT SelectFirstFromContext(std::string_view expr, xmlNodePtr &out);
	HRESULT SetContext(std::string_view expr);
	HRESULT SeekParent();
	HRESULT SeekFirstChild();
	HRESULT SeekRootNode();
	// Makes sure there is a current node (SeekRootNode when there is none).
	HRESULT NeedCurrent();
};

// Logging seam: the store's per-class logging state.
// (MSXML6Root's constructor, destructor and SetLogObject2 live with it.)
// Whether an error message of that layer would be written.
bool ErrorLogOn(StoreLogs &logs, LogLayer layer) noexcept;
void LogError(StoreLogs &logs, LogLayer layer, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Runs an operation body; an allocation failure (or any other exception,
// which libxml2 callbacks do not raise) becomes a failed result instead of
// escaping to the caller.
template <class T, class F> T Guarded(StoreState &state, T failed, F &&body) noexcept
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		state.lastResult = E_OUTOFMEMORY;
	} catch (...) {
		state.lastResult = E_FAIL;
	}
	return failed;
}

// Converts a text argument to UTF-8; false for malformed UTF-16.
inline bool ArgUtf8(XmlText text, std::string &out)
{
	return Utf16ToUtf8(text.View(), out);
}

} // namespace m71k::xmldetail
