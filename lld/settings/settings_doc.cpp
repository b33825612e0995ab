/*
 * Reads the current value of a setting and builds a node's path for logs. The path prepends one
 * "/name" step per ancestor, with ID and DependsOnValue qualifiers quoted as XPath literals.
 */
#include "lld/settings/settings_doc.h"

namespace m71k::settings {

std::optional<std::u16string> CurrentValue(SettingsDoc &doc, const XmlNode &setting)
{
	// An Enum child takes precedence. If the Enum has no current Value, the result is nullopt and
	// Range is not consulted.
	if (XmlNode e = doc.Child(setting, u"Enum")) {
		for (const XmlNode &v : doc.Children(e)) {
			if (doc.Name(v) == u"Value" && doc.AttrIs(v, u"IsCurrent", u"true"))
				return doc.Text(v);
		}
		return std::nullopt;
	}
	if (XmlNode v = doc.ChildPath(setting, u"Range/Value"))
		return doc.Text(v);
	return std::nullopt;
}

namespace {

void AppendLiteral(std::u16string &out, std::u16string_view v)
{
	if (v.find(u'"') == std::u16string_view::npos) {
		out += u'"';
		out += v;
		out += u'"';
	} else if (v.find(u'\'') == std::u16string_view::npos) {
		out += u'\'';
		out += v;
		out += u'\'';
	} else {
		// XPath 1.0 literals cannot escape; split at the double quotes.
		out += u"concat(";
		size_t start = 0;
		bool first = true;
		while (true) {
			// Example: a"b'c is written as concat("a", '"', "b'c"), with each double quote
			// supplied by a single-quoted literal between the parts.
			size_t q = v.find(u'"', start);
			std::u16string_view part = v.substr(start, q == std::u16string_view::npos ? v.npos : q - start);
			if (!first)
				out += u", ";
			out += u'"';
			out += part;
			out += u'"';
			first = false;
			if (q == std::u16string_view::npos)
				break;
			out += u", '\"'";
			start = q + 1;
		}
		out += u')';
	}
}

} // namespace

std::u16string NodePath(SettingsDoc &doc, const XmlNode &node)
{
	std::u16string path;
	for (XmlNode n = node; n; n = doc.Parent(n)) {
		std::u16string step(1, u'/');
		step += doc.Name(n);
		if (auto id = doc.Attr(n, u"ID")) {
			step += u"[@ID=";
			AppendLiteral(step, *id);
			step += u']';
		}
		if (auto dep = doc.Attr(n, u"DependsOnValue")) {
			step += u"[@DependsOnValue=";
			AppendLiteral(step, *dep);
			step += u']';
		}
		// Steps are prepended while walking up the parents, so the outermost element ends up
		// first.
		path.insert(0, step);
	}
	return path;
}

} // namespace m71k::settings
