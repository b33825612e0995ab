// Helpers for the settings tests: an editable XML document addressed by
// the tests' own XPath literals, and the node paths of the resource.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k::settings::test {

// The paths build on one another: the ADF document source, then its Front1 and Back1 image
// sources, then the stream items under each. Tests append sub-paths such as /Frame/Top to them.
inline const std::u16string kAdf = u"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]";
inline const std::u16string kFront = kAdf + u"/ImageSources/List/Item[@ID=\"Front1\"]";
inline const std::u16string kBack = kAdf + u"/ImageSources/List/Item[@ID=\"Back1\"]";
inline const std::u16string kColor1 = kFront + u"/Streams/List/Item[@ID=\"Color1\"]";
inline const std::u16string kColor2 = kBack + u"/Streams/List/Item[@ID=\"Color2\"]";
inline const std::u16string kGray2 = kBack + u"/Streams/List/Item[@ID=\"Gray2\"]";
inline const std::u16string kMono1 = kFront + u"/Streams/List/Item[@ID=\"Mono1\"]";

// Every accessor starts with SetContext on its own path, so no call depends on where an earlier
// call left the store's context.
class EditDoc
{
public:
	// A parse failure is only a non-fatal expectation; the object is still built and later calls
	// run against whatever the store holds.
	explicit EditDoc(const std::u16string &text) { EXPECT_TRUE(m_s.ParseXML(text)); }

	bool Has(const std::u16string &xpath) { return m_s.SetContext(xpath); }
	// SetContext lands on the first match, so counting starts at 1 and each successful
	// SeekNextMatch adds one. A path with no match gives 0.
	int Count(const std::u16string &xpath)
	{
		if (!m_s.SetContext(xpath))
			return 0;
		int n = 1;
		while (m_s.SeekNextMatch())
			n++;
		return n;
	}
	std::u16string Text(const std::u16string &xpath)
	{
		std::u16string t;
		// EXPECT rather than ASSERT is used because gtest's ASSERT macros need a void function. On
		// a miss, the result is whatever GetText leaves in t.
		EXPECT_TRUE(m_s.SetContext(xpath)) << ToUtf8Lossy(xpath);
		m_s.GetText(t);
		return t;
	}
	std::string Text8(const std::u16string &xpath) { return ToUtf8Lossy(Text(xpath)); }
	void SetText(const std::u16string &xpath, const std::u16string &text)
	{
		// A fatal failure here returns only from this helper, not from the calling test, which
		// keeps running.
		ASSERT_TRUE(m_s.SetContext(xpath)) << ToUtf8Lossy(xpath);
		ASSERT_TRUE(m_s.SetText(text));
	}
	void SetAttr(const std::u16string &xpath, const std::u16string &name, const std::u16string &value)
	{
		ASSERT_TRUE(m_s.SetContext(xpath)) << ToUtf8Lossy(xpath);
		// The do-while sets the attribute on the first match and then on every further match of
		// the path.
		do
			ASSERT_TRUE(m_s.SetAttribute(name, value));
		while (m_s.SeekNextMatch());
	}
	void RemoveAttr(const std::u16string &xpath, const std::u16string &name)
	{
		// A path that matches nothing is treated as nothing to remove.
		if (!m_s.SetContext(xpath))
			return;
		do
			m_s.RemoveAttribute(name);
		while (m_s.SeekNextMatch());
	}
	void Remove(const std::u16string &xpath)
	{
		// The path is resolved again after each removal, so the loop ends only when no node
		// matches.
		while (m_s.SetContext(xpath))
			ASSERT_TRUE(m_s.RemoveContextNode());
	}
	// Makes value the one current value of the enumeration setting.
	void Select(const std::u16string &setting, const std::u16string &value)
	{
		// Clearing IsCurrent on every value before marking the one whose text equals value leaves
		// exactly one current value.
		RemoveAttr(setting + u"/Enum/Value", u"IsCurrent");
		SetAttr(setting + u"/Enum/Value[.=\"" + value + u"\"]", u"IsCurrent", u"true");
	}
	// Makes item the one selected item of its list.
	void SelectItem(const std::u16string &list, const std::u16string &id)
	{
		// Works the same way as Select, for IsSet on list items matched by their ID attribute
		// rather than by their text.
		RemoveAttr(list + u"/Item", u"IsSet");
		SetAttr(list + u"/Item[@ID=\"" + id + u"\"]", u"IsSet", u"true");
	}
	std::u16string Xml()
	{
		std::u16string x;
		EXPECT_TRUE(m_s.GetXML(x));
		return x;
	}
	MSXML6StoreSTL &Store() { return m_s; }

private:
	MSXML6StoreSTL m_s;
};

} // namespace m71k::settings::test
