/*
 * Walks the document once, keeping a stack of open elements and the slash-joined path of the
 * innermost one. As each element closes, it records the element's trimmed text if that path is
 * wanted. The views point into doc, so they last only as long as doc does. LeadingInt reads an
 * integer from such a text.
 */
#include "tools/scan/flat_xml.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace m71k::scan {

namespace {

// The declaration the driver writes, if any.
constexpr std::u16string_view kDeclaration = u"<?xml version=\"1.0\"?>";

bool IsBlank(char16_t c)
{
	return c == u' ' || c == u'\t' || c == u'\n';
}

bool IsNameChar(char16_t c, bool first)
{
	const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
	return letter || (!first && ((c >= u'0' && c <= u'9') || c == u'-' || c == u'.'));
}

// Printable ASCII but the markup characters ('>' too: "]]>" may not stand
// in text), tabs and line feeds.
bool IsTextChar(char16_t c)
{
	return c == u'\t' || c == u'\n' || (c >= 0x20 && c <= 0x7E && c != u'<' && c != u'>' && c != u'&');
}

std::u16string_view Trim(std::u16string_view t)
{
	while (!t.empty() && IsBlank(t.front()))
		t.remove_prefix(1);
	while (!t.empty() && IsBlank(t.back()))
		t.remove_suffix(1);
	return t;
}

} // namespace

std::optional<std::vector<std::optional<std::u16string_view>>> ReadFlatXml(std::u16string_view doc,
									   std::span<const std::u16string_view> paths)
{
	std::vector<std::optional<std::u16string_view>> values(paths.size());
	struct Open {
		size_t pathLength; // of the parent's path
		bool elements = false;
		std::u16string_view text;
	};
	std::vector<Open> open;
	std::u16string path;
	bool rootDone = false;
	size_t i = doc.starts_with(kDeclaration) ? kDeclaration.size() : 0;
	while (i < doc.size()) {
		if (doc[i] != u'<') {
			const size_t from = i;
			for (; i < doc.size() && doc[i] != u'<'; i++)
				if (!IsTextChar(doc[i]))
					return std::nullopt;
			const std::u16string_view text = Trim(doc.substr(from, i - from));
			if (text.empty())
				continue;
			// Text is taken only inside an element that has no child elements, and only once;
			// blank runs between elements are skipped.
			if (open.empty() || open.back().elements || !open.back().text.empty())
				return std::nullopt;
			open.back().text = text;
			continue;
		}
		const bool closing = i + 1 < doc.size() && doc[i + 1] == u'/';
		i += closing ? 2 : 1;
		const size_t nameFrom = i;
		for (; i < doc.size() && IsNameChar(doc[i], i == nameFrom); i++) {
		}
		// The name must end at '>': attributes, spaces, comments and any declaration other than
		// kDeclaration are declined here.
		if (i == nameFrom || i >= doc.size() || doc[i] != u'>')
			return std::nullopt;
		const std::u16string_view name = doc.substr(nameFrom, i - nameFrom);
		i++;
		if (!closing) {
			// A second root, or an element after text in its parent, is declined.
			if (rootDone || (!open.empty() && !open.back().text.empty()))
				return std::nullopt;
			if (!open.empty())
				open.back().elements = true;
			open.push_back({ path.size(), false, {} });
			path += u'/';
			path += name;
			continue;
		}
		// Compares against the last path segment: for path "/Result/Address" with the parent's
		// length 7, substr(8) is "Address".
		if (open.empty() || std::u16string_view(path).substr(open.back().pathLength + 1) != name)
			return std::nullopt;
		for (size_t k = 0; k < paths.size(); k++) {
			if (paths[k] != path)
				continue;
			// A wanted path met twice, or one holding elements, declines the whole document; an
			// empty element gives an empty but present value.
			if (values[k] || open.back().elements)
				return std::nullopt;
			values[k] = open.back().text;
		}
		path.resize(open.back().pathLength);
		open.pop_back();
		rootDone = open.empty();
	}
	// A document without a closed root, or one cut short, is declined.
	if (!rootDone)
		return std::nullopt;
	return values;
}

int LeadingInt(std::u16string_view text)
{
	size_t i = 0;
	while (i < text.size() && (IsBlank(text[i]) || text[i] == u'\r'))
		i++;
	bool negative = false;
	if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
		negative = text[i++] == u'-';
	int64_t value = 0;
	for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; i++)
		value = std::min<int64_t>(value * 10 + (text[i] - u'0'), int64_t(INT_MAX) + 1);
	if (negative)
		value = -value;
	return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

} // namespace m71k::scan
