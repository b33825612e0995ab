// Small helpers shared by the XML store tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k::test {

inline std::u16string U(const std::u16string &s)
{
	return s;
}
inline std::u16string U(const Bstr &s)
{
	return std::u16string(s.View());
}
inline std::u16string U(std::string_view utf8)
{
	return ToUtf16Lossy(utf8);
}

// Reads a string result of any flavour as std::u16string ("<failed>" when
// the call returned false).
template <class Store, class F> std::u16string Read(Store &store, F &&call)
{
	typename Store::StringType out;
	if (!call(store, out))
		return u"<failed>";
	return U(out);
}

template <class Store> std::u16string Xml(Store &store)
{
	return Read(store, [](Store &s, auto &out) { return s.GetXML(out); });
}

template <class Store> std::u16string ContextXml(Store &store)
{
	return Read(store, [](Store &s, auto &out) { return s.GetContextXML(out); });
}

template <class Store> std::u16string Text(Store &store)
{
	return Read(store, [](Store &s, auto &out) { return s.GetText(out); });
}

template <class Store> std::u16string StringAt(Store &store, std::u16string_view xpath)
{
	return Read(store, [&](Store &s, auto &out) { return s.GetString(xpath, out); });
}

template <class Store> std::u16string Attr(Store &store, std::u16string_view name)
{
	return Read(store, [&](Store &s, auto &out) { return s.GetAttribute(name, out); });
}

template <class Store> std::u16string CurrentName(Store &store)
{
	return Read(store, [](Store &s, auto &out) { return s.GetCurrentNodeName(out); });
}

} // namespace m71k::test
