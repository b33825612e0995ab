// The typed accessors, written once for both string flavours.
#include <climits>

#include "common/xmlstore/state.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k {

namespace {

using xmldetail::Guarded;
using xmldetail::LogLayer;
using xmldetail::StoreState;

// How each flavour receives a text from the tree (valid UTF-8). The output
// is only touched when the whole text is ready.
template <class String> struct Flavour;

// The standard-string flavour decodes straight into the caller's string.
template <> struct Flavour<std::u16string> {
	static void Assign(std::u16string &out, std::string_view utf8)
	{
		// In place, so a caller that reads name after name into one string
		// allocates nothing, and in one pass: a byte gives at most one
		// unit. Only the first resize can fail, and it leaves out as it
		// was; the second only shortens.
		out.resize(utf8.size());
		// Example: a 4-byte UTF-8 character first reserves 4 units and ends as a surrogate pair of
		// 2.
		out.resize(xmldetail::DecodeUtf8(utf8, out.data()));
	}
};

// The exact unit count is computed first. Counts at or above UINT32_MAX / 4 are treated as an
// allocation failure. bad_alloc leaves out untouched and becomes E_OUTOFMEMORY in Guarded; Attach
// takes over the allocated string.
template <> struct Flavour<Bstr> {
	static void Assign(Bstr &out, std::string_view utf8)
	{
		const size_t units = xmldetail::Utf16Length(utf8);
		BSTR text = units < UINT32_MAX / 4 ? SysAllocStringLen(nullptr, static_cast<uint32_t>(units)) : nullptr;
		if (!text)
			throw std::bad_alloc();
		xmldetail::DecodeUtf8(utf8, text);
		out = Bstr::Attach(text);
	}
};

// Text arguments converted to UTF-8; a malformed one fails the operation.
// Texts that are stored (values, namespace names) must also be characters
// XML can carry, or the document written out could not be read back.
struct Args {
	// a holds the first argument (a name, path or file path) and b the second (a value or
	// namespace).
	std::string a, b;
	bool ok = true;

	explicit Args(XmlText first) { ok = xmldetail::ArgUtf8(first, a); }
	// Only the second argument is checked with IsXmlText, and only when it is stored. Conversion
	// short-circuits, so b stays empty once a fails.
	Args(XmlText first, XmlText second, bool secondIsStored = true)
	{
		ok = xmldetail::ArgUtf8(first, a) && xmldetail::ArgUtf8(second, b) &&
		     (!secondIsStored || xmldetail::IsXmlText(b));
	}
};

// A text argument that is not valid UTF-16 (a lone surrogate) cannot be
// stored or compared; the operation fails instead of storing a guess.
bool BadText(StoreState &s, xmldetail::StoreLogs &logs)
{
	// Logs under the flavour's class. The result is always false, because E_INVALIDARG is not
	// S_OK.
	if (xmldetail::ErrorLogOn(logs, LogLayer::Flavour))
		xmldetail::LogError(logs, LogLayer::Flavour,
				    "A text argument is not valid UTF-16 or holds characters XML cannot carry\n");
	return s.Done(E_INVALIDARG);
}

// Records the first parse or validation error, logs it and fails the call.
bool ParseFailed(StoreState &s, xmldetail::StoreLogs &logs, XmlParseError error, HRESULT hr)
{
	// Each failure overwrites the previous parse error, so LastParseError describes the latest
	// one.
	s.parseError = std::move(error);
	if (xmldetail::ErrorLogOn(logs, LogLayer::Tmpl))
		xmldetail::LogError(logs, LogLayer::Tmpl, "Parse error in line %d: %s\n", s.parseError.line,
				    s.parseError.reason.c_str());
	return s.Done(hr);
}

// Makes a freshly parsed document the store's, or fails with its error.
bool AdoptParsed(StoreState &s, xmldetail::StoreLogs &logs, xmldetail::ParsedDoc &parsed)
{
	// A null document means parsing failed, and parsed.error says why.
	if (!parsed.doc)
		return ParseFailed(s, logs, std::move(parsed.error), E_FAIL);
	s.Adopt(parsed.doc);
	return s.Done(S_OK);
}

} // namespace

// The store is reset before parsing, so a failed parse leaves an empty, initialized store rather
// than the old document. Any added schemas are dropped too, and parseError is cleared so it
// reflects only this call.
template <class String> bool MSXML6StoreTmpl<String>::ParseXML(XmlText xml)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		s.parseError = {};
		this->Uninitialize();
		if (!this->Initialize())
			return false;
		std::string utf8;
		XmlParseError error;
		// Malformed UTF-16 input fails with E_INVALIDARG; malformed XML fails with E_FAIL, through
		// AdoptParsed.
		if (!xmldetail::Utf16ForParse(xml.View(), utf8, error))
			return ParseFailed(s, *m_logs, std::move(error), E_INVALIDARG);
		xmldetail::ParsedDoc parsed = xmldetail::ParseUtf8(utf8);
		return AdoptParsed(s, *m_logs, parsed);
	});
}

// Serialisation starts at the document element, not the document node. A store without a document
// element fails with E_FAIL and out is untouched.
template <class String> bool MSXML6StoreTmpl<String>::GetXML(String &out)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		xmlNodePtr root = s.doc ? s.doc->Root() : nullptr;
		std::string markup;
		if (!root || !xmldetail::Serialise(root, markup))
			return s.Done(E_FAIL);
		Flavour<String>::Assign(out, markup);
		return s.Done(S_OK);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::GetContextXML(String &out)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		std::string markup;
		if (!s.context || !xmldetail::Serialise(s.context.Get(), markup))
			return s.Done(E_FAIL);
		Flavour<String>::Assign(out, markup);
		return s.Done(S_OK);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::SetContext(XmlText xpath)
{
	return Guarded(*m_state, false, [&] {
		Args args(xpath);
		if (!args.ok)
			return BadText(*m_state, *m_logs);
		return m_state->Done(m_state->SetContext(args.a));
	});
}

// NeedCurrent may move the context and current node to the document element as a side effect.
template <class String> bool MSXML6StoreTmpl<String>::GetCurrentNodeName(String &out)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		if (!s.Done(s.NeedCurrent()))
			return false;
		std::string scratch;
		Flavour<String>::Assign(out, xmldetail::NodeNameView(s.current.Get(), scratch));
		return true;
	});
}

// The new element goes under the context, or under the document node when there is no context.
// AppendNewElement's result is returned unchanged, and on success the new element becomes the
// context.
template <class String> bool MSXML6StoreTmpl<String>::CreateNodeNS(XmlText name, XmlText namespaceUri)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		Args args(name, namespaceUri);
		if (!args.ok)
			return BadText(s, *m_logs);
		if (!s.doc)
			return s.Done(E_FAIL);
		xmlNodePtr parent = s.context ? s.context.Get() : reinterpret_cast<xmlNodePtr>(s.doc->Doc());
		xmlNodePtr created = nullptr;
		const HRESULT hr = xmldetail::AppendNewElement(s.doc->Doc(), parent, args.a, args.b, created);
		if (hr != S_OK)
			return s.Done(hr);
		s.MoveTo(created);
		return s.Done(S_OK);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::CreateNode(XmlText name)
{
	// An empty namespace URI creates the element in no namespace.
	return CreateNodeNS(name, u"");
}

template <class String> bool MSXML6StoreTmpl<String>::SetAttribute(XmlText name, XmlText value)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		Args args(name, value);
		if (!args.ok)
			return BadText(s, *m_logs);
		if (!s.doc || !s.context)
			return s.Done(E_FAIL);
		return s.Done(xmldetail::SetAttribute(*s.doc, s.context.Get(), args.a, args.b) ? S_OK : E_FAIL);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::GetAttribute(XmlText name, String &out)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		Args args(name);
		if (!args.ok)
			return BadText(s, *m_logs);
		if (!s.context)
			return s.Done(E_FAIL);
		// A missing attribute gives S_FALSE and leaves out untouched.
		xmlAttrPtr attr = xmldetail::FindAttribute(s.context.Get(), args.a);
		if (!attr)
			return s.Done(S_FALSE);
		std::string scratch;
		Flavour<String>::Assign(out, xmldetail::NodeTextView(reinterpret_cast<xmlNodePtr>(attr), scratch));
		return s.Done(S_OK);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::SetAttributeInt(XmlText name, int value)
{
	// The number goes through SetAttribute's UTF-16 path, so it passes the same checks as any
	// other value.
	const std::u16string text = ToUtf16Lossy(xmldetail::IntText(value));
	return SetAttribute(name, text);
}

template <class String> unsigned MSXML6StoreTmpl<String>::GetAttributeLength(XmlText name)
{
	return Guarded(*m_state, 0u, [&] {
		StoreState &s = *m_state;
		Args args(name);
		// A malformed name is not logged here. It gives S_FALSE and 0, the same as a missing
		// attribute.
		xmlAttrPtr attr = args.ok && s.context ? xmldetail::FindAttribute(s.context.Get(), args.a) : nullptr;
		if (!attr) {
			s.Done(S_FALSE);
			return 0u;
		}
		std::string scratch;
		const std::string_view value = xmldetail::NodeTextView(reinterpret_cast<xmlNodePtr>(attr), scratch);
		s.Done(S_OK);
		return static_cast<unsigned>(xmldetail::Utf16Length(value));
	});
}

template <class String> int MSXML6StoreTmpl<String>::GetAttributeInt(XmlText name, int def)
{
	return Guarded(*m_state, def, [&] {
		StoreState &s = *m_state;
		Args args(name);
		// A malformed name or missing attribute returns def with S_FALSE. A present value goes
		// through LeadingInt.
		xmlAttrPtr attr = args.ok && s.context ? xmldetail::FindAttribute(s.context.Get(), args.a) : nullptr;
		if (!attr) {
			s.Done(S_FALSE);
			return def;
		}
		std::string scratch;
		const std::string_view value = xmldetail::NodeTextView(reinterpret_cast<xmlNodePtr>(attr), scratch);
		s.Done(S_OK);
		return xmldetail::LeadingInt(value);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::RemoveAttribute(XmlText name)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		Args args(name);
		if (!args.ok)
			return BadText(s, *m_logs);
		// Only elements have attributes here. Removing an absent attribute gives S_FALSE.
		if (!s.doc || !s.context || s.context.Get()->type != XML_ELEMENT_NODE)
			return s.Done(E_FAIL);
		return s.Done(xmldetail::RemoveAttribute(*s.doc, s.context.Get(), args.a) ? S_OK : S_FALSE);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::SetText(XmlText text)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		Args args(text);
		// The single-argument Args only checks UTF-16, so the stored text is checked with
		// IsXmlText here.
		if (!args.ok || !xmldetail::IsXmlText(args.a))
			return BadText(s, *m_logs);
		if (!s.doc || !s.context)
			return s.Done(E_FAIL);
		return s.Done(xmldetail::SetNodeText(*s.doc, s.context.Get(), args.a) ? S_OK : E_FAIL);
	});
}

// The target is resolved in order: the first node the path selects from the context; else the
// context itself if its name equals the path; else a new child element named by the path. Example:
// at <cfg>, SetString("port", "80") with no <port> child appends <port>80</port>.
template <class String> bool MSXML6StoreTmpl<String>::SetString(XmlText xpath, XmlText value)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		Args args(xpath, value);
		if (!args.ok)
			return BadText(s, *m_logs);
		if (!s.doc || !s.context)
			return s.Done(E_FAIL);
		xmlNodePtr target = nullptr;
		// Any non-S_OK lookup, including an evaluation failure, falls through to these fallbacks.
		if (s.SelectFirstFromContext(args.a, target) != S_OK) {
			std::string scratch;
			if (args.a == xmldetail::NodeNameView(s.context.Get(), scratch)) {
				target = s.context.Get();
			} else {
				// Only a valid element name may become a new child; a path
				// that matched nothing fails here.
				const HRESULT hr =
					xmldetail::AppendNewElement(s.doc->Doc(), s.context.Get(), args.a, "", target);
				if (hr != S_OK)
					return s.Done(hr);
			}
		}
		return s.Done(xmldetail::SetNodeText(*s.doc, target, args.b) ? S_OK : E_FAIL);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::SetInt(XmlText xpath, int value)
{
	const std::u16string text = ToUtf16Lossy(xmldetail::IntText(value));
	return SetString(xpath, text);
}

template <class String> bool MSXML6StoreTmpl<String>::GetText(String &out)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		if (!s.context)
			return s.Done(E_FAIL);
		std::string scratch;
		Flavour<String>::Assign(out, xmldetail::NodeTextView(s.context.Get(), scratch));
		return s.Done(S_OK);
	});
}

namespace {

// The text of the first node xpath selects from the context (a view, see
// NodeTextView).
HRESULT LookupText(StoreState &s, xmldetail::StoreLogs &logs, XmlText xpath, std::string &scratch,
		   std::string_view &text)
{
	Args args(xpath);
	if (!args.ok) {
		BadText(s, logs);
		return E_INVALIDARG;
	}
	xmlNodePtr node = nullptr;
	const HRESULT hr = s.SelectFirstFromContext(args.a, node);
	if (hr == S_OK)
		text = xmldetail::NodeTextView(node, scratch);
	return hr;
}

} // namespace

template <class String> bool MSXML6StoreTmpl<String>::GetString(XmlText xpath, String &out)
{
	return Guarded(*m_state, false, [&] {
		std::string scratch;
		std::string_view text;
		// Done returns false for S_FALSE as well, so out is only assigned when a node was found.
		if (!m_state->Done(LookupText(*m_state, *m_logs, xpath, scratch, text)))
			return false;
		Flavour<String>::Assign(out, text);
		return true;
	});
}

template <class String> unsigned MSXML6StoreTmpl<String>::GetStringLength(XmlText xpath)
{
	return Guarded(*m_state, 0u, [&] {
		std::string scratch;
		std::string_view text;
		if (!m_state->Done(LookupText(*m_state, *m_logs, xpath, scratch, text)))
			return 0u;
		return static_cast<unsigned>(xmldetail::Utf16Length(text));
	});
}

template <class String> int MSXML6StoreTmpl<String>::GetInt(XmlText xpath, int def)
{
	return Guarded(*m_state, def, [&] {
		std::string scratch;
		std::string_view text;
		// def is returned only when the lookup fails. Found text, numeric or not, goes through
		// LeadingInt.
		if (!m_state->Done(LookupText(*m_state, *m_logs, xpath, scratch, text)))
			return def;
		return xmldetail::LeadingInt(text);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::SaveToFile(XmlText path)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		Args args(path);
		if (!args.ok)
			return BadText(s, *m_logs);
		// An empty path is refused before the document is serialised.
		if (args.a.empty())
			return s.Done(E_INVALIDARG);
		std::string bytes, why;
		if (!s.doc || !xmldetail::SerialiseDocument(s.doc->Doc(), bytes))
			return s.Done(E_FAIL);
		// A failed write is logged with the path and the reason given by WriteFileAtomically.
		if (!xmldetail::WriteFileAtomically(args.a, bytes, why)) {
			if (xmldetail::ErrorLogOn(*m_logs, LogLayer::Tmpl))
				xmldetail::LogError(*m_logs, LogLayer::Tmpl, "SaveToFile(%s) failed: %s\n",
						    args.a.c_str(), why.c_str());
			return s.Done(E_FAIL);
		}
		return s.Done(S_OK);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::LoadFromFile(XmlText path)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		s.parseError = {};
		this->Uninitialize();
		if (!this->Initialize())
			return false;
		Args args(path);
		if (!args.ok)
			return BadText(s, *m_logs);
		std::string bytes, why;
		if (!xmldetail::ReadFileBytes(args.a, bytes, why))
			return ParseFailed(s, *m_logs, { 0, why }, E_FAIL);
		xmldetail::ParsedDoc parsed = xmldetail::ParseBytes(bytes);
		return AdoptParsed(s, *m_logs, parsed);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::AddSchema(XmlText namespaceUri, XmlText schemaXml)
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		// A schema can only be added while the store has a document. The store's own document is
		// left as it is.
		if (!s.doc)
			return s.Done(E_FAIL);
		std::string uri;
		if (!xmldetail::ArgUtf8(namespaceUri, uri))
			return BadText(s, *m_logs);
		std::string utf8;
		XmlParseError error;
		xmldetail::ParsedDoc parsed;
		// Conversion errors and parse errors both end up in parsed.error, so they share one
		// failure path.
		if (xmldetail::Utf16ForParse(schemaXml.View(), utf8, error))
			parsed = xmldetail::ParseUtf8(utf8);
		else
			parsed.error = error;
		if (!parsed.doc)
			return ParseFailed(s, *m_logs, std::move(parsed.error), E_FAIL);
		// The cache is created on first use and dropped by Uninitialize.
		if (!s.schemas)
			s.schemas = std::make_unique<xmldetail::SchemaCache>();
		// Add takes over parsed.doc and writes its failure reason straight into parseError.
		if (!s.schemas->Add(uri, parsed.doc, s.parseError)) {
			if (xmldetail::ErrorLogOn(*m_logs, LogLayer::Tmpl))
				xmldetail::LogError(*m_logs, LogLayer::Tmpl, "Parse error in %s: %s\n", uri.c_str(),
						    s.parseError.reason.c_str());
			return s.Done(E_FAIL);
		}
		return s.Done(S_OK);
	});
}

template <class String> bool MSXML6StoreTmpl<String>::RemoveSchemas()
{
	StoreState &s = *m_state;
	// Removing when no schemas were added gives E_FAIL.
	if (!s.doc || !s.schemas)
		return s.Done(E_FAIL);
	s.schemas.reset();
	return s.Done(S_OK);
}

template <class String> bool MSXML6StoreTmpl<String>::Validate()
{
	return Guarded(*m_state, false, [&] {
		StoreState &s = *m_state;
		if (!s.doc || !s.schemas)
			return s.Done(E_FAIL);
		s.parseError = {};
		XmlParseError error;
		// The document is validated against the schema added for its document element's namespace.
		// Having no such schema is itself a validation error.
		if (!s.schemas->Validate(s.doc->Doc(), error))
			return ParseFailed(s, *m_logs, std::move(error), E_FAIL);
		return s.Done(S_OK);
	});
}

// Both flavours are instantiated here, because the template bodies live only in this file.
template class MSXML6StoreTmpl<std::u16string>;
template class MSXML6StoreTmpl<Bstr>;

// The flavour's name becomes the log class for this flavour's text conversions.
MSXML6StoreSTL::MSXML6StoreSTL() : MSXML6Root(u"MSXML6StoreSTL")
{
}
MSXML6StoreSTL::~MSXML6StoreSTL() = default;

MSXML6StoreBSTR::MSXML6StoreBSTR() : MSXML6Root(u"MSXML6StoreBSTR")
{
}
MSXML6StoreBSTR::~MSXML6StoreBSTR() = default;

} // namespace m71k
