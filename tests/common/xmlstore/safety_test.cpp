// What the store refuses, and that no reference it hands out ever dangles
// (run these under AddressSanitizer).
#include <functional>

#include <gtest/gtest.h>

#include "common/xmlstore/xmlstore.h"
#include "tests/common/xmlstore/helpers.h"
#include "tests/support/testenv.h"

using namespace m71k;
using namespace m71k::test;

namespace {

struct RefusedDoc {
	const char *name;
	const char16_t *xml;
	int line;
};

class RefusedDocTest : public testing::TestWithParam<RefusedDoc>
{
};

TEST_P(RefusedDocTest, DoctypeIsRefused)
{
	MSXML6StoreSTL store;
	EXPECT_FALSE(store.ParseXML(GetParam().xml));
	EXPECT_EQ(store.LastParseError().reason, "DTD is prohibited.");
	EXPECT_EQ(store.LastParseError().line, GetParam().line);
	EXPECT_EQ(Xml(store), u"<failed>");
}

INSTANTIATE_TEST_SUITE_P(
	Store, RefusedDocTest,
	testing::Values(
		RefusedDoc { "EntityExpansion",
			     u"<?xml version=\"1.0\"?>\n<!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\">"
			     u"<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
			     u"<R>&c;</R>",
			     2 },
		RefusedDoc { "ExternalEntity", u"<!DOCTYPE R [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><R>&x;</R>",
			     1 },
		RefusedDoc { "ExternalSubset", u"<!DOCTYPE R SYSTEM \"http://127.0.0.1:9/r.dtd\"><R/>", 1 },
		RefusedDoc { "ParameterEntity",
			     u"\n\n<!DOCTYPE R [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><R/>", 3 },
		RefusedDoc { "BareDoctype", u"<!DOCTYPE R><R/>", 1 }),
	[](const auto &info) { return info.param.name; });

TEST(StoreSafety, UndeclaredEntitiesAreErrors)
{
	MSXML6StoreSTL store;
	EXPECT_FALSE(store.ParseXML(u"<R>&xxe;</R>"));
	EXPECT_EQ(store.LastParseError().line, 1);
	// The predefined ones and character references are plain text.
	ASSERT_TRUE(store.ParseXML(u"<R>&lt;&amp;&#65;&#x42;</R>"));
	ASSERT_TRUE(store.SeekRootNode());
	EXPECT_EQ(Text(store), u"<&AB");
}

TEST(StoreSafety, XIncludeIsNotProcessed)
{
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(u"<R xmlns:xi=\"http://www.w3.org/2001/XInclude\">"
				   u"<xi:include href=\"/etc/passwd\" parse=\"text\"/></R>"));
	ASSERT_TRUE(store.SeekRootNode());
	EXPECT_EQ(Text(store), u"");
	EXPECT_TRUE(store.SetContext(u"*[local-name()=\"include\"]"));
}

TEST(StoreSafety, FirstParseErrorIsReported)
{
	MSXML6StoreSTL store;
	EXPECT_FALSE(store.ParseXML(u"<A>\n<B>\n</C>\n&bad;\n<"));
	EXPECT_EQ(store.LastParseError().line, 3);
	EXPECT_NE(store.LastParseError().reason.find("mismatch"), std::string::npos) << store.LastParseError().reason;
	EXPECT_NE(store.LastParseError().reason.back(), '\n');
	for (const char16_t *bad : { u"", u"   ", u"<A/><B/>", u"text", u"<a:b/>", u"<A x=\"1\" x=\"2\"/>" }) {
		EXPECT_FALSE(store.ParseXML(bad)) << ToUtf8Lossy(bad);
		EXPECT_FALSE(store.LastParseError().reason.empty()) << ToUtf8Lossy(bad);
	}
}

TEST(StoreSafety, NamespaceNamesThatCannotBeWrittenBackAreRefused)
{
	// libxml2 writes namespace names unescaped; such a document would come
	// back as broken markup from GetXML.
	MSXML6StoreSTL store;
	EXPECT_FALSE(store.ParseXML(u"<R>\n<E xmlns:q=\"urn:a?x=1&amp;y=2\"/></R>"));
	EXPECT_EQ(store.LastParseError().line, 2);
	ASSERT_TRUE(store.ParseXML(u"<R/>"));
	ASSERT_TRUE(store.SeekRootNode());
	for (const char16_t *bad : { u"urn:a<b", u"urn:a?x=1&y=2", u"urn:a b", u"urn:\"q\"" }) {
		EXPECT_FALSE(store.CreateNodeNS(u"q:E", bad)) << ToUtf8Lossy(bad);
		EXPECT_EQ(store.LastResult(), E_INVALIDARG);
	}
	EXPECT_TRUE(store.CreateNodeNS(u"q:E", u"urn:it's"));
	MSXML6StoreSTL again;
	EXPECT_TRUE(again.ParseXML(Xml(store))) << again.LastParseError().reason;
}

// ---- references never dangle ----------------------------------------------

constexpr char16_t kDoc[] = u"<Settings><Item Name=\"Source\" ID=\"ADF\"><Value>Feeder</Value>"
			    u"<ImageSource ID=\"Front\"><Width>2480</Width></ImageSource>"
			    u"<ImageSource ID=\"Back\"><Width>2470</Width></ImageSource></Item>"
			    u"<Item Name=\"Source\" ID=\"Glass\"/></Settings>";

struct MutationCase {
	const char *name;
	const char16_t *savedAt; // where the position is saved
	std::function<void(MSXML6StoreSTL &)> mutate;
	const char16_t *textAfter; // the saved node's text after restoring
};

class SavedPositionTest : public testing::TestWithParam<MutationCase>
{
};

TEST_P(SavedPositionTest, SurvivesTheMutation)
{
	const MutationCase &c = GetParam();
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(kDoc));
	ASSERT_TRUE(store.SetContext(c.savedAt));
	XmlSavedContextPtr saved = store.SaveContextPtr();
	ASSERT_TRUE(saved);
	c.mutate(store);
	store.RestoreContext(saved.get());
	EXPECT_EQ(Text(store), c.textAfter);
	// Walk around the restored position: nothing it reaches may be freed.
	std::u16string xml = ContextXml(store);
	while (store.SeekParent())
		xml += ContextXml(store);
	while (store.SeekNextMatch())
		xml += Text(store);
	EXPECT_FALSE(xml.empty());
	saved.reset();
	// The store goes on working normally.
	ASSERT_TRUE(store.SeekRootNode());
	EXPECT_TRUE(store.CreateNode(u"After"));
}

void Select(MSXML6StoreSTL &store, const char16_t *xpath)
{
	ASSERT_TRUE(store.SetContext(xpath));
}

INSTANTIATE_TEST_SUITE_P(
	Store, SavedPositionTest,
	testing::Values(MutationCase { "NodeRemoved", u"//Item[@ID=\"ADF\"]/Value",
				       [](MSXML6StoreSTL &s) {
					       Select(s, u"//Item[@ID=\"ADF\"]");
					       ASSERT_TRUE(s.RemoveContextNode());
				       },
				       u"Feeder" },
			MutationCase { "TextNodeReplaced", u"//Value/text()",
				       [](MSXML6StoreSTL &s) {
					       Select(s, u"//Value");
					       ASSERT_TRUE(s.SetText(u"Sheet"));
				       },
				       u"Feeder" },
			MutationCase { "ChildrenReplacedByText", u"//ImageSource[@ID=\"Back\"]/Width",
				       [](MSXML6StoreSTL &s) {
					       Select(s, u"//Item[@ID=\"ADF\"]");
					       ASSERT_TRUE(s.SetString(u"ImageSource[@ID=\"Back\"]", u"gone"));
					       ASSERT_TRUE(s.SetText(u"flat"));
				       },
				       u"2470" },
			MutationCase { "AttributeRemoved", u"//Item/@ID",
				       [](MSXML6StoreSTL &s) {
					       Select(s, u"//Item[@ID=\"ADF\"]");
					       ASSERT_TRUE(s.RemoveAttribute(u"ID"));
				       },
				       u"ADF" },
			MutationCase { "AttributeOverwritten", u"//Item/@Name",
				       [](MSXML6StoreSTL &s) {
					       Select(s, u"//Item[@ID=\"ADF\"]");
					       ASSERT_TRUE(s.SetAttribute(u"Name", u"Renamed"));
				       },
				       u"Renamed" },
			MutationCase { "NodeReplacedFromAnotherStore", u"//ImageSource[@ID=\"Front\"]/Width",
				       [](MSXML6StoreSTL &s) {
					       MSXML6StoreSTL other;
					       ASSERT_TRUE(other.ParseXML(u"<Item ID=\"New\"/>"));
					       ASSERT_TRUE(other.SeekRootNode());
					       Select(s, u"//Item[@ID=\"ADF\"]");
					       ASSERT_TRUE(s.ReplaceContextWithStore(other));
				       },
				       u"2480" },
			MutationCase { "DocumentReplacedByParse", u"//Value",
				       [](MSXML6StoreSTL &s) { ASSERT_TRUE(s.ParseXML(u"<Other>o</Other>")); },
				       u"<failed>" },
			MutationCase { "DocumentReplacedByInitialize", u"//Value",
				       [](MSXML6StoreSTL &s) {
					       ASSERT_TRUE(s.Initialize());
					       ASSERT_TRUE(s.CreateNode(u"Settings"));
				       },
				       u"" }),
	[](const auto &info) { return info.param.name; });

TEST(StoreSafety, TheNodeListKeepsRemovedNodes)
{
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(kDoc));
	ASSERT_TRUE(store.SetContext(u"//ImageSource"));
	ASSERT_TRUE(store.SetContext(u".."));
	ASSERT_TRUE(store.SetText(u"none")); // removes both image sources
	ASSERT_TRUE(store.SeekNextMatch());
	EXPECT_EQ(StringAt(store, u"Width"), u"2470");
	EXPECT_FALSE(store.SeekParent()); // detached
	EXPECT_EQ(Xml(store), u"<Settings><Item Name=\"Source\" ID=\"ADF\">none</Item>"
			      u"<Item Name=\"Source\" ID=\"Glass\"/></Settings>");
}

TEST(StoreSafety, SavedPositionOutlivesItsStore)
{
	XmlSavedContextPtr saved;
	{
		MSXML6StoreBSTR store;
		ASSERT_TRUE(store.ParseXML(kDoc));
		ASSERT_TRUE(store.SetContext(u"//Width"));
		saved = store.SaveContextPtr();
		ASSERT_TRUE(store.RemoveContextNode());
	}
	saved.reset(); // frees the document it kept
}

} // namespace
