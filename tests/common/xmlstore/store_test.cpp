// The store's operations, run for both string flavours.
#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "common/xmlstore/xmlstore.h"
#include "tests/common/xmlstore/helpers.h"

using namespace m71k;
using namespace m71k::test;

namespace {

constexpr char16_t kSettings[] = u"<ScannerSettings>"
				 u"<DocumentSources>"
				 u"<Item Name=\"DocumentSource\" ID=\"ADF\"><Value>Feeder</Value>"
				 u"<ImageSource ID=\"Front\"><Width>2480</Width></ImageSource>"
				 u"<ImageSource ID=\"Back\"><Width>2470</Width></ImageSource>"
				 u"</Item>"
				 u"<Item Name=\"DocumentSource\" ID=\"Flatbed\"><Value>Glass</Value></Item>"
				 u"</DocumentSources>"
				 u"<Resolution>300</Resolution>"
				 u"</ScannerSettings>";

template <class Store> class StoreTest : public testing::Test
{
protected:
	void Parse(std::u16string_view xml = kSettings) { ASSERT_TRUE(store.ParseXML(xml)) << ToUtf8Lossy(xml); }

	Store store;
};

using Flavours = testing::Types<MSXML6StoreSTL, MSXML6StoreBSTR>;
TYPED_TEST_SUITE(StoreTest, Flavours);

TYPED_TEST(StoreTest, ParseThenGetXmlGivesTheDocumentElement)
{
	this->Parse(u"<A x=\"1\"><B>t</B><C/></A>");
	EXPECT_EQ(Xml(this->store), u"<A x=\"1\"><B>t</B><C/></A>");
}

TYPED_TEST(StoreTest, MalformedTextFailsAndLeavesAnEmptyDocument)
{
	this->Parse(u"<A/>");
	EXPECT_FALSE(this->store.ParseXML(u"<A>\n<B>\n</A>"));
	EXPECT_EQ(this->store.LastParseError().line, 3);
	EXPECT_FALSE(this->store.LastParseError().reason.empty());
	EXPECT_EQ(Xml(this->store), u"<failed>");
	EXPECT_FALSE(this->store.SeekFirstChild());
	// The empty document can still be built.
	EXPECT_TRUE(this->store.CreateNode(u"Result"));
	EXPECT_EQ(Xml(this->store), u"<Result/>");
}

TYPED_TEST(StoreTest, RelativeLookupNeedsAContext)
{
	this->Parse();
	EXPECT_EQ(StringAt(this->store, u"Resolution"), u"<failed>");
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_EQ(CurrentName(this->store), u"ScannerSettings");
	EXPECT_EQ(StringAt(this->store, u"Resolution"), u"300");
}

TYPED_TEST(StoreTest, RelativeSetContextWithoutContextStartsAtTheDocumentElement)
{
	this->Parse();
	ASSERT_TRUE(this->store.SetContext(u"Resolution"));
	EXPECT_EQ(Text(this->store), u"300");
}

TYPED_TEST(StoreTest, SetContextPathsAndPredicates)
{
	this->Parse();
	ASSERT_TRUE(this->store.SetContext(u"/ScannerSettings/DocumentSources/Item[@ID=\"ADF\"]"));
	// Relative to the context...
	ASSERT_TRUE(this->store.SetContext(u"ImageSource[@ID=\"Back\"]"));
	EXPECT_EQ(StringAt(this->store, u"Width"), u"2470");
	// ...absolute from the root whatever the context.
	ASSERT_TRUE(this->store.SetContext(u"/ScannerSettings/Resolution"));
	EXPECT_EQ(Text(this->store), u"300");
	ASSERT_TRUE(this->store.SetContext(u"//Item[@Name=\"DocumentSource\"][@ID=\"Flatbed\"]"));
	EXPECT_EQ(StringAt(this->store, u"Value"), u"Glass");
}

TYPED_TEST(StoreTest, NoMatchLeavesTheContextAndEmptiesTheNodeList)
{
	this->Parse();
	ASSERT_TRUE(this->store.SetContext(u"//Item"));
	ASSERT_TRUE(this->store.SetContext(u"ImageSource"));
	EXPECT_FALSE(this->store.SetContext(u"Missing"));
	EXPECT_EQ(this->store.LastResult(), S_FALSE);
	EXPECT_EQ(Attr(this->store, u"ID"), u"Front");
	EXPECT_FALSE(this->store.SeekNextMatch());
}

TYPED_TEST(StoreTest, DotDotIsSeekParent)
{
	this->Parse();
	ASSERT_TRUE(this->store.SetContext(u"//ImageSource[@ID=\"Back\"]/Width"));
	ASSERT_TRUE(this->store.SetContext(u".."));
	EXPECT_EQ(Attr(this->store, u"ID"), u"Back");
	// The node list of the earlier selection is kept by "..".
	ASSERT_TRUE(this->store.SetContext(u"//Item"));
	ASSERT_TRUE(this->store.SetContext(u"Value"));
	ASSERT_TRUE(this->store.SetContext(u".."));
	ASSERT_TRUE(this->store.SetContext(u"/ScannerSettings"));
	ASSERT_TRUE(this->store.SetContext(u".."));
	EXPECT_EQ(CurrentName(this->store), u"#document");
	EXPECT_FALSE(this->store.SeekParent());
}

TYPED_TEST(StoreTest, BadOrNonNodeExpressionsFail)
{
	this->Parse();
	ASSERT_TRUE(this->store.SeekRootNode());
	for (const char16_t *expr : { u"", u"Item[", u"count(//Item)", u"1+1", u"//Item/@ID | ", u"$var" }) {
		EXPECT_FALSE(this->store.SetContext(expr)) << ToUtf8Lossy(expr);
		EXPECT_EQ(StringAt(this->store, expr), u"<failed>");
	}
	EXPECT_EQ(CurrentName(this->store), u"ScannerSettings");
}

TYPED_TEST(StoreTest, SeekNextMatchWalksTheSelection)
{
	this->Parse();
	ASSERT_TRUE(this->store.SetContext(u"//ImageSource/@ID"));
	std::vector<std::u16string> seen { Text(this->store) };
	while (this->store.SeekNextMatch())
		seen.push_back(Text(this->store));
	EXPECT_EQ(seen, (std::vector<std::u16string> { u"Front", u"Back" }));
}

TYPED_TEST(StoreTest, ChildAndSiblingWalk)
{
	this->Parse(u"<!-- layout --><A><B/>text<C>c</C></A>");
	ASSERT_TRUE(this->store.SeekFirstChild()); // via SeekRootNode: the document element, not the comment
	EXPECT_EQ(CurrentName(this->store), u"B");
	ASSERT_TRUE(this->store.SeekNextSibling());
	EXPECT_EQ(CurrentName(this->store), u"#text");
	EXPECT_EQ(this->store.GetCurrentNodeNameLength(), 5u);
	ASSERT_TRUE(this->store.SeekNextSibling());
	EXPECT_EQ(CurrentName(this->store), u"C");
	EXPECT_FALSE(this->store.SeekNextSibling());
	ASSERT_TRUE(this->store.SeekFirstChild());
	EXPECT_FALSE(this->store.SeekFirstChild());
}

TYPED_TEST(StoreTest, SetStringOnAChildNameCreatesIt)
{
	this->Parse(u"<Result><ErrorCode>0</ErrorCode></Result>");
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_TRUE(this->store.SetString(u"ErrorCode", u"32774"));
	EXPECT_TRUE(this->store.SetString(u"Description", u"Bad XML value"));
	EXPECT_EQ(CurrentName(this->store), u"Result");
	EXPECT_EQ(Xml(this->store),
		  u"<Result><ErrorCode>32774</ErrorCode><Description>Bad XML value</Description></Result>");
}

TYPED_TEST(StoreTest, SetStringWithTheContextsOwnNameSetsItsText)
{
	this->Parse(u"<Result><Value>1</Value></Result>");
	ASSERT_TRUE(this->store.SetContext(u"/Result/Value"));
	EXPECT_TRUE(this->store.SetString(u"Value", u"2"));
	EXPECT_EQ(Xml(this->store), u"<Result><Value>2</Value></Result>");
}

TYPED_TEST(StoreTest, SetStringWithAPathOnlyWritesExistingNodes)
{
	this->Parse(u"<Result><Address/></Result>");
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_TRUE(this->store.SetString(u"/Result/Address", u"x"));
	EXPECT_FALSE(this->store.SetString(u"/Result/EstimateLength", u"7"));
	EXPECT_EQ(this->store.LastResult(), E_INVALIDARG);
	EXPECT_EQ(Xml(this->store), u"<Result><Address>x</Address></Result>");
}

struct IntCase {
	const char *name;
	const char16_t *xml;
	int expected;
};

class GetIntTest : public testing::TestWithParam<IntCase>
{
};

TEST_P(GetIntTest, LeadingDigitsAndDefault)
{
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(GetParam().xml));
	ASSERT_TRUE(store.SeekRootNode());
	EXPECT_EQ(store.GetInt(u"V", -1), GetParam().expected);
	EXPECT_EQ(store.GetAttributeInt(u"a", -1), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
	Store, GetIntTest,
	testing::Values(IntCase { "Missing", u"<R/>", -1 }, IntCase { "Word", u"<R a=\"word\"><V>word</V></R>", 0 },
			IntCase { "DigitsThenLetters", u"<R a=\"12abc\"><V>12abc</V></R>", 12 },
			IntCase { "Negative", u"<R a=\"-40\"><V> -40 </V></R>", -40 },
			IntCase { "Empty", u"<R a=\"\"><V/></R>", 0 },
			IntCase { "Overflow", u"<R a=\"99999999999\"><V>99999999999</V></R>", INT_MAX },
			IntCase { "Minimum", u"<R a=\"-2147483648\"><V>-2147483648</V></R>", INT_MIN }),
	[](const auto &info) { return info.param.name; });

TYPED_TEST(StoreTest, IntegersAreWrittenInDecimal)
{
	ASSERT_TRUE(this->store.Initialize());
	ASSERT_TRUE(this->store.CreateNode(u"R"));
	ASSERT_TRUE(this->store.SetInt(u"Min", INT_MIN));
	ASSERT_TRUE(this->store.SetAttributeInt(u"max", INT_MAX));
	ASSERT_TRUE(this->store.SetContext(u"Min"));
	EXPECT_EQ(this->store.GetContextTextLength(), 11u);
	EXPECT_EQ(this->store.GetContextInt(5), INT_MIN);
	ASSERT_TRUE(this->store.SetContextInt(-7));
	EXPECT_EQ(Xml(this->store), u"<R max=\"2147483647\"><Min>-7</Min></R>");
}

TYPED_TEST(StoreTest, OperationsWithoutContextFail)
{
	this->Parse();
	typename TypeParam::StringType out;
	EXPECT_FALSE(this->store.GetText(out));
	EXPECT_FALSE(this->store.SetText(u"x"));
	EXPECT_FALSE(this->store.GetContextXML(out));
	EXPECT_FALSE(this->store.GetAttribute(u"ID", out));
	EXPECT_FALSE(this->store.SetAttribute(u"ID", u"x"));
	EXPECT_FALSE(this->store.SetString(u"Resolution", u"1"));
	EXPECT_FALSE(this->store.SeekNextMatch());
	EXPECT_FALSE(this->store.SetContextInt(1));
	EXPECT_EQ(this->store.GetContextInt(-3), -3);
	EXPECT_EQ(this->store.GetStringLength(u"Resolution"), 0u);
	EXPECT_EQ(this->store.GetInt(u"Resolution", -2), -2);
	EXPECT_EQ(this->store.SaveContext(), nullptr);
}

TYPED_TEST(StoreTest, OperationsWithoutDocumentFail)
{
	typename TypeParam::StringType out;
	EXPECT_FALSE(this->store.SeekRootNode());
	EXPECT_FALSE(this->store.SetContext(u"/A"));
	EXPECT_FALSE(this->store.CreateNode(u"A"));
	EXPECT_FALSE(this->store.GetXML(out));
	EXPECT_FALSE(this->store.AddSchema(u"", u"<x/>"));
	EXPECT_FALSE(this->store.Validate());
	EXPECT_EQ(this->store.GetCurrentNodeNameLength(), 0u);
}

TYPED_TEST(StoreTest, CreateNodeBuildsADocument)
{
	ASSERT_TRUE(this->store.Initialize());
	ASSERT_TRUE(this->store.CreateNode(u"Operation"));
	ASSERT_TRUE(this->store.CreateNode(u"Result"));
	ASSERT_TRUE(this->store.SetAttribute(u"ID", u"1"));
	ASSERT_TRUE(this->store.SetContext(u"/Operation"));
	ASSERT_TRUE(this->store.CreateNodeNS(u"t:Item", u"urn:types"));
	ASSERT_TRUE(this->store.SetContext(u".."));
	ASSERT_TRUE(this->store.CreateNodeNS(u"Plain", u"urn:default"));
	ASSERT_TRUE(this->store.CreateNode(u"Inner"));
	EXPECT_EQ(Xml(this->store), u"<Operation><Result ID=\"1\"/><t:Item xmlns:t=\"urn:types\"/>"
				    u"<Plain xmlns=\"urn:default\"><Inner xmlns=\"\"/></Plain></Operation>");
	// What was written reads back with the same structure.
	const std::u16string xml = Xml(this->store);
	TypeParam again;
	ASSERT_TRUE(again.ParseXML(xml));
	EXPECT_TRUE(again.SetContext(u"/Operation/*[local-name()=\"Plain\"]/Inner"));
}

TYPED_TEST(StoreTest, ThereIsOnlyOneDocumentElement)
{
	ASSERT_TRUE(this->store.Initialize());
	ASSERT_TRUE(this->store.CreateNode(u"First"));
	ASSERT_TRUE(this->store.SeekRootNode());
	ASSERT_TRUE(this->store.SetContext(u".."));
	EXPECT_FALSE(this->store.CreateNode(u"Second"));
	EXPECT_FALSE(this->store.SetString(u"Second", u"x"));
	EXPECT_EQ(Xml(this->store), u"<First/>");
}

TYPED_TEST(StoreTest, ElementNamesAreCheckedBeforeCreation)
{
	ASSERT_TRUE(this->store.Initialize());
	ASSERT_TRUE(this->store.CreateNode(u"R"));
	for (const char16_t *bad :
	     { u"", u"1st", u"a b", u"/R/X", u"X[1]", u"a<b", u"p:x", u"xmlns:p", u"-x", u"p:", u":x", u"a:b:c" }) {
		EXPECT_FALSE(this->store.CreateNode(bad)) << ToUtf8Lossy(bad);
		EXPECT_EQ(this->store.LastResult(), E_INVALIDARG) << ToUtf8Lossy(bad);
		EXPECT_FALSE(this->store.SetString(bad, u"v")) << ToUtf8Lossy(bad);
	}
	for (const char16_t *bad : { u"p:", u":x", u"a:b:c", u"p:1x" })
		EXPECT_FALSE(this->store.CreateNodeNS(bad, u"urn:x")) << ToUtf8Lossy(bad);
	EXPECT_FALSE(this->store.SetAttribute(u"a b", u"v"));
	EXPECT_FALSE(this->store.SetAttribute(u"q:a", u"v")); // prefix not declared
	EXPECT_EQ(Xml(this->store), u"<R/>");
}

TYPED_TEST(StoreTest, TextIsStoredLiterallyAndEscapedOnOutput)
{
	ASSERT_TRUE(this->store.Initialize());
	ASSERT_TRUE(this->store.CreateNode(u"R"));
	ASSERT_TRUE(this->store.SetText(u"a < b & c &amp; ]]>"));
	ASSERT_TRUE(this->store.SetAttribute(u"q", u"\"x\" & <y>"));
	EXPECT_EQ(Text(this->store), u"a < b & c &amp; ]]>");
	EXPECT_EQ(Attr(this->store, u"q"), u"\"x\" & <y>");
	const std::u16string xml = Xml(this->store);
	EXPECT_EQ(xml, u"<R q=\"&quot;x&quot; &amp; &lt;y&gt;\">a &lt; b &amp; c &amp;amp; ]]&gt;</R>");
	TypeParam again;
	ASSERT_TRUE(again.ParseXML(xml));
	ASSERT_TRUE(again.SeekRootNode());
	EXPECT_EQ(Text(again), u"a < b & c &amp; ]]>");
	EXPECT_EQ(Attr(again, u"q"), u"\"x\" & <y>");
}

TYPED_TEST(StoreTest, ElementTextIsTrimmedOnReadAttributesAreNot)
{
	this->Parse(u"<R a=\" 1 \"><V>\n  12 mm \t</V><W>in <b>bold</b> text</W></R>");
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_EQ(StringAt(this->store, u"V"), u"12 mm");
	EXPECT_EQ(this->store.GetStringLength(u"V"), 5u);
	EXPECT_EQ(StringAt(this->store, u"W"), u"in bold text");
	EXPECT_EQ(Attr(this->store, u"a"), u" 1 ");
	EXPECT_EQ(StringAt(this->store, u"@a"), u" 1 ");
}

TYPED_TEST(StoreTest, WhitespaceOnlyTextIsDroppedAfterParsing)
{
	this->Parse(u"<R>\n  <A/>\n  <B> </B>\n  <P xml:space=\"preserve\">  <C/> </P>\n</R>");
	ASSERT_TRUE(this->store.SeekFirstChild());
	EXPECT_EQ(CurrentName(this->store), u"A");
	ASSERT_TRUE(this->store.SeekNextSibling());
	EXPECT_EQ(CurrentName(this->store), u"B");
	EXPECT_FALSE(this->store.SeekFirstChild());
	ASSERT_TRUE(this->store.SeekNextSibling());
	EXPECT_EQ(ContextXml(this->store), u"<P xml:space=\"preserve\">  <C/> </P>");
	EXPECT_EQ(Xml(this->store), u"<R><A/><B/><P xml:space=\"preserve\">  <C/> </P></R>");
}

// Blank text next to data is data's neighbour, not layout: the parse drops
// a blank run only where it stands alone between markup, whichever step
// drops it.
TYPED_TEST(StoreTest, OnlyStandAloneBlankTextIsDropped)
{
	struct Case {
		const char16_t *in, *out;
	} const cases[] = {
		{ u"<R>a<!--c-->  <!--d-->b</R>", u"<R>a<!--c--><!--d-->b</R>" },
		{ u"<R>  a  <A/>  </R>", u"<R>  a  <A/></R>" },
		{ u"<R><A/>  <![CDATA[  ]]>  <B/></R>", u"<R><A/><![CDATA[  ]]><B/></R>" },
		{ u"<R>&#32;<A/>&#10;</R>", u"<R><A/></R>" },
		{ u"<R> &#65; <A/></R>", u"<R> A <A/></R>" },
		{ u"<R xml:space='preserve'> <A xml:space='default'> <B/> </A> </R>",
		  u"<R xml:space=\"preserve\"> <A xml:space=\"default\"><B/></A> </R>" },
		{ u"<R><?pi x?>  <A>  </A></R>", u"<R><?pi x?><A/></R>" },
	};
	for (const Case &c : cases) {
		this->Parse(c.in);
		EXPECT_EQ(ToUtf8Lossy(Xml(this->store)), ToUtf8Lossy(c.out)) << ToUtf8Lossy(c.in);
	}
}

TYPED_TEST(StoreTest, Utf16DeclaredDocumentsParseFromUtf16Text)
{
	const std::u16string xml = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
				   u"<Info><Name>Sch\u00e4rfe \u20ac \U0001F600</Name></Info>";
	this->Parse(xml);
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_EQ(StringAt(this->store, u"Name"), u"Sch\u00e4rfe \u20ac \U0001F600");
	EXPECT_EQ(this->store.GetStringLength(u"Name"), 12u); // the emoji is two units
	const std::u16string out = Xml(this->store);
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out.front(), u'<'); // no byte-order mark, no declaration
	EXPECT_EQ(out, u"<Info><Name>Sch\u00e4rfe \u20ac \U0001F600</Name></Info>");
}

TYPED_TEST(StoreTest, NamesAndTextsReadBackWhereverOtherCharactersFall)
{
	// Reads take runs of ASCII a chunk at a time: other characters go
	// before, inside and after such runs, and every read goes into one
	// output that held a longer text before.
	struct Case {
		std::u16string name, text;
	};
	const Case cases[] = {
		{ u"Gr\u00f6\u00dfe", u"\u00e4" },
		{ u"abcdefgh\u00e9l\u00e8ve", u"abcdefgh\u00e4" },
		{ u"\u5199\u771fabcdefghij", u"abcdefg\u20ac" },
		{ u"Plain", u"\U0001F600abcdefghijklmnop" },
		{ u"abcdefghijklmnopq", u"abcdefghijklmno\U0001F600" },
		{ u"p:Prefixed", u"abcdefghijklmnopqrstuvwxyz" },
		{ u"Empty", u"" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(ToUtf8Lossy(c.name));
		this->Parse(u"<R xmlns:p=\"urn:p\"><" + c.name + u" a=\"" + c.text + u"\">" + c.text + u"</" + c.name +
			    u"></R>");
		ASSERT_TRUE(this->store.SetContext(u"/R/*"));
		typename TypeParam::StringType out;
		ASSERT_TRUE(this->store.GetXML(out));
		ASSERT_TRUE(this->store.GetCurrentNodeName(out));
		EXPECT_EQ(U(out), c.name);
		EXPECT_EQ(this->store.GetCurrentNodeNameLength(), c.name.size());
		ASSERT_TRUE(this->store.GetText(out));
		EXPECT_EQ(U(out), c.text);
		EXPECT_EQ(this->store.GetContextTextLength(), c.text.size());
		ASSERT_TRUE(this->store.GetAttribute(u"a", out));
		EXPECT_EQ(U(out), c.text);
		EXPECT_EQ(this->store.GetAttributeLength(u"a"), c.text.size());
		ASSERT_TRUE(this->store.GetString(u"/R/*", out));
		EXPECT_EQ(U(out), c.text);
		EXPECT_EQ(this->store.GetStringLength(u"/R/*"), c.text.size());
	}
}

TYPED_TEST(StoreTest, MalformedUtf16IsRefused)
{
	const char16_t lone[] = { u'<', u'R', u'>', 0xD800, u'<', u'/', u'R', u'>', 0 };
	EXPECT_FALSE(this->store.ParseXML(lone));
	EXPECT_EQ(this->store.LastResult(), E_INVALIDARG);
	this->Parse(u"<R/>");
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_FALSE(this->store.SetText(lone));
	EXPECT_FALSE(this->store.SetContext(lone));
	EXPECT_EQ(Xml(this->store), u"<R/>");
}

TYPED_TEST(StoreTest, TextsXmlCannotCarryAreRefused)
{
	// Whatever is written must read back: no control characters, and no
	// text that would end a comment early.
	this->Parse(u"<R><!--note--><V>v</V></R>");
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_FALSE(this->store.SetText(u"a\u0001b"));
	EXPECT_EQ(this->store.LastResult(), E_INVALIDARG);
	EXPECT_FALSE(this->store.SetAttribute(u"a", u"\uFFFF"));
	EXPECT_FALSE(this->store.SetString(u"V", std::u16string_view(u"x\0y", 3)));
	EXPECT_FALSE(this->store.CreateNodeNS(u"p:E", u"urn:\u001b"));
	EXPECT_TRUE(this->store.SetString(u"V", u"tab\tline\r\nend"));
	ASSERT_TRUE(this->store.SeekFirstChild());
	EXPECT_FALSE(this->store.SetText(u"a--b"));
	EXPECT_FALSE(this->store.SetText(u"trailing-"));
	EXPECT_TRUE(this->store.SetText(u" a-b "));
	TypeParam again;
	ASSERT_TRUE(again.ParseXML(Xml(this->store)));
	ASSERT_TRUE(again.SeekRootNode());
	EXPECT_EQ(StringAt(again, u"V"), u"tab\tline\r\nend");
}

TYPED_TEST(StoreTest, AttributesReadWriteAndRemove)
{
	this->Parse(u"<R xmlns:x=\"urn:x\" a=\"1\" x:b=\"2\"/>");
	ASSERT_TRUE(this->store.SeekRootNode());
	EXPECT_EQ(Attr(this->store, u"x:b"), u"2");
	EXPECT_EQ(Attr(this->store, u"b"), u"<failed>");
	EXPECT_EQ(this->store.GetAttributeLength(u"a"), 1u);
	EXPECT_EQ(this->store.GetAttributeLength(u"zz"), 0u);
	EXPECT_TRUE(this->store.SetAttribute(u"a", u"one"));
	EXPECT_TRUE(this->store.SetAttribute(u"x:c", u"3"));
	EXPECT_TRUE(this->store.RemoveAttribute(u"x:b"));
	EXPECT_FALSE(this->store.RemoveAttribute(u"x:b"));
	EXPECT_EQ(Xml(this->store), u"<R xmlns:x=\"urn:x\" a=\"one\" x:c=\"3\"/>");
}

TYPED_TEST(StoreTest, AppendStoreCopiesTheOtherContext)
{
	MSXML6StoreSTL other; // the other flavour works as a source too
	ASSERT_TRUE(other.ParseXML(u"<Result><Address><Page>1</Page></Address></Result>"));
	ASSERT_TRUE(other.SeekRootNode());
	ASSERT_TRUE(this->store.Initialize());
	ASSERT_TRUE(this->store.CreateNode(u"Operation"));
	ASSERT_TRUE(this->store.AppendStore(other));
	EXPECT_EQ(CurrentName(this->store), u"Result");
	ASSERT_TRUE(this->store.SetContext(u".."));
	ASSERT_TRUE(this->store.AppendStore(other));
	EXPECT_EQ(Xml(this->store), u"<Operation><Result><Address><Page>1</Page></Address></Result>"
				    u"<Result><Address><Page>1</Page></Address></Result></Operation>");
	// The copy is independent of its source.
	ASSERT_TRUE(other.SetString(u"Address/Page", u"2"));
	EXPECT_EQ(StringAt(this->store, u"Address/Page"), u"1");
}

TYPED_TEST(StoreTest, AppendStoreRefusesWhatCannotBeAChild)
{
	MSXML6StoreBSTR other;
	ASSERT_TRUE(other.ParseXML(u"<X a=\"1\"/>"));
	ASSERT_TRUE(this->store.ParseXML(u"<R/>"));
	EXPECT_FALSE(this->store.AppendStore(other)); // other has no context
	ASSERT_TRUE(other.SeekRootNode());
	EXPECT_FALSE(this->store.AppendStore(other)); // this has no context
	ASSERT_TRUE(this->store.SetContext(u"/"));
	EXPECT_FALSE(this->store.AppendStore(other)); // a second document element
	ASSERT_TRUE(this->store.SetContext(u"/R"));
	ASSERT_TRUE(other.SetContext(u"@a"));
	EXPECT_FALSE(this->store.AppendStore(other)); // an attribute is not a child
	EXPECT_EQ(Xml(this->store), u"<R/>");
}

TYPED_TEST(StoreTest, ReplaceContextWithStore)
{
	MSXML6StoreSTL other;
	ASSERT_TRUE(other.ParseXML(u"<New>n</New>"));
	ASSERT_TRUE(other.SeekRootNode());
	this->Parse(u"<R><A/><Old>o</Old><B/></R>");
	ASSERT_TRUE(this->store.SetContext(u"/R/Old"));
	ASSERT_TRUE(this->store.ReplaceContextWithStore(other));
	EXPECT_EQ(CurrentName(this->store), u"New");
	EXPECT_EQ(Xml(this->store), u"<R><A/><New>n</New><B/></R>");
	// The document element itself may be replaced.
	ASSERT_TRUE(this->store.SeekRootNode());
	ASSERT_TRUE(this->store.ReplaceContextWithStore(other));
	EXPECT_EQ(Xml(this->store), u"<New>n</New>");
}

TYPED_TEST(StoreTest, RemoveContextNodeMovesToTheParent)
{
	this->Parse(u"<R a=\"1\"><A/><B/></R>");
	ASSERT_TRUE(this->store.SetContext(u"/R/A"));
	ASSERT_TRUE(this->store.RemoveContextNode());
	EXPECT_EQ(CurrentName(this->store), u"R");
	ASSERT_TRUE(this->store.SetContext(u"@a"));
	ASSERT_TRUE(this->store.RemoveContextNode());
	EXPECT_EQ(Xml(this->store), u"<R><B/></R>");
	// Removing the document element leaves the document node, which then
	// takes a new one.
	ASSERT_TRUE(this->store.RemoveContextNode());
	EXPECT_EQ(CurrentName(this->store), u"#document");
	EXPECT_FALSE(this->store.RemoveContextNode());
	ASSERT_TRUE(this->store.CreateNode(u"Fresh"));
	EXPECT_EQ(Xml(this->store), u"<Fresh/>");
}

TYPED_TEST(StoreTest, SavedContextRestoresTheNodeList)
{
	this->Parse();
	ASSERT_TRUE(this->store.SetContext(u"//Item"));
	XmlSavedContextPtr saved = this->store.SaveContextPtr();
	ASSERT_TRUE(saved);
	ASSERT_TRUE(this->store.SetContext(u"ImageSource"));
	ASSERT_TRUE(this->store.SeekNextMatch());
	EXPECT_EQ(Attr(this->store, u"ID"), u"Back");
	this->store.RestoreContext(saved.get());
	EXPECT_EQ(Attr(this->store, u"ID"), u"ADF");
	ASSERT_TRUE(this->store.SeekNextMatch());
	EXPECT_EQ(Attr(this->store, u"ID"), u"Flatbed");
	EXPECT_FALSE(this->store.SeekNextMatch());
	this->store.RestoreContext(nullptr); // ignored
	EXPECT_EQ(Attr(this->store, u"ID"), u"Flatbed");
}

TYPED_TEST(StoreTest, SchemasAddedBeforeParsingAreLost)
{
	const char16_t *schema = u"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
				 u"<xs:element name=\"R\" type=\"xs:int\"/></xs:schema>";
	ASSERT_TRUE(this->store.Initialize());
	ASSERT_TRUE(this->store.AddSchema(u"", schema));
	this->Parse(u"<R>1</R>");
	EXPECT_FALSE(this->store.Validate());
	EXPECT_FALSE(this->store.RemoveSchemas());
	ASSERT_TRUE(this->store.AddSchema(u"", schema));
	EXPECT_TRUE(this->store.Validate());
}

TEST(StoreFlavours, BstrOutputsAreFreshAndEmptyTextIsNotNull)
{
	MSXML6StoreBSTR store;
	ASSERT_TRUE(store.ParseXML(Bstr(u"<R><E/><V>x</V></R>")));
	ASSERT_TRUE(store.SeekRootNode());
	Bstr out(u"old");
	ASSERT_TRUE(store.GetString(u"E", out));
	EXPECT_FALSE(out.IsNull());
	EXPECT_EQ(out.Length(), 0u);
	ASSERT_TRUE(store.GetString(Bstr(u"V"), out));
	EXPECT_EQ(out.View(), u"x");
	// A failed read leaves the output alone.
	EXPECT_FALSE(store.GetString(u"Missing", out));
	EXPECT_EQ(out.View(), u"x");
	// A null BSTR argument is an empty text.
	EXPECT_FALSE(store.SetContext(static_cast<BSTR>(nullptr)));
}

TEST(StoreFlavours, BothFlavoursAreOneInterface)
{
	std::unique_ptr<XmlStoreRoot> stores[] = { std::make_unique<MSXML6StoreSTL>(),
						   std::make_unique<MSXML6StoreBSTR>() };
	for (auto &root : stores) {
		ASSERT_TRUE(root->Initialize());
		EXPECT_FALSE(root->SeekFirstChild());
	}
	auto *heap = new MSXML6StoreBSTR;
	heap->Release();
}

} // namespace
