// XmlView's element lookups (Children, Child, ChildPath, Descendant(s)):
// which elements each finds, in which order, past text, comments, CDATA,
// processing instructions and prefixed names, and what a handle of another
// document or of a removed node gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/utf.h"
#include "common/xmlstore/xml_view.h"

namespace {

using m71k::XmlView;

// Every element carries an id; the lookups are checked by the ids found.
constexpr char16_t kDoc[] = u"<R id='r'>"
			    u"<!-- c --><?pi x?>text"
			    u"<A id='a1'><B id='b1'><A id='a2'/>t<![CDATA[d]]></B><C id='c1'/></A>"
			    u"<x:A xmlns:x='urn:x' id='xa'><A id='a3'/></x:A>"
			    u"<B id='b2'><B id='b3'><B id='b4'/></B></B>"
			    u"<A id='a4'>tail</A>"
			    u"</R>";

std::u16string Ids(XmlView &v, const std::vector<XmlView::Node> &nodes)
{
	std::u16string out;
	for (const XmlView::Node &n : nodes) {
		if (!out.empty())
			out += u' ';
		out += n ? v.Attr(n, u"id").value_or(u"?") : u"null";
	}
	return out;
}

std::u16string Id(XmlView &v, const XmlView::Node &n)
{
	return n ? Ids(v, { n }) : u"null";
}

class XmlViewTest : public testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(view.Parse(kDoc)); }

	// The element with that id, found with an XPath selection.
	XmlView::Node ById(std::u16string_view id)
	{
		return view.Select(view.Root(), u"//*[@id='" + std::u16string(id) + u"']");
	}

	XmlView view;
};

TEST_F(XmlViewTest, LookupsFindTheElementsInDocumentOrder)
{
	struct Case {
		const char16_t *from; // id of the context element
		enum { Children, Child, ChildPath, Descendant, Descendants } op;
		const char16_t *name;
		const char16_t *ids; // what is found, in order
	} const cases[] = {
		// Only elements: the processing instruction, comment, text and
		// CDATA are passed over.
		{ u"r", Case::Children, u"", u"a1 xa b2 a4" },
		{ u"b1", Case::Children, u"", u"a2" },
		{ u"a2", Case::Children, u"", u"" },
		{ u"r", Case::Child, u"A", u"a1" },
		{ u"r", Case::Child, u"x:A", u"xa" },
		{ u"r", Case::Child, u"C", u"null" },
		{ u"r", Case::Child, u"A/B", u"null" },
		{ u"b1", Case::Child, u"#text", u"null" },
		{ u"r", Case::ChildPath, u"A/B/A", u"a2" },
		{ u"r", Case::ChildPath, u"x:A/A", u"a3" },
		{ u"r", Case::ChildPath, u"B/B/B", u"b4" },
		{ u"r", Case::ChildPath, u"A/C/", u"c1" },
		{ u"r", Case::ChildPath, u"A/D", u"null" },
		{ u"r", Case::ChildPath, u"A//B", u"null" },
		{ u"a1", Case::ChildPath, u"", u"a1" },
		// Depth first: a1's subtree before the siblings after a1.
		{ u"r", Case::Descendants, u"A", u"a1 a2 a3 a4" },
		{ u"r", Case::Descendants, u"B", u"b1 b2 b3 b4" },
		{ u"r", Case::Descendants, u"x:A", u"xa" },
		{ u"b2", Case::Descendants, u"B", u"b3 b4" },
		{ u"a1", Case::Descendants, u"A", u"a2" },
		{ u"b1", Case::Descendants, u"C", u"" },
		{ u"r", Case::Descendants, u"R", u"" },
		{ u"r", Case::Descendant, u"C", u"c1" },
		{ u"r", Case::Descendant, u"A", u"a1" },
		{ u"xa", Case::Descendant, u"A", u"a3" },
		// The walk stays inside its subtree: a4 follows b4's subtree.
		{ u"b3", Case::Descendant, u"A", u"null" },
		{ u"r", Case::Descendant, u"#text", u"null" },
	};
	for (const Case &c : cases) {
		const XmlView::Node from = ById(c.from);
		ASSERT_TRUE(from) << m71k::ToUtf8Lossy(c.from);
		std::u16string got;
		switch (c.op) {
		case Case::Children:
			got = Ids(view, view.Children(from));
			break;
		case Case::Child:
			got = Id(view, view.Child(from, c.name));
			break;
		case Case::ChildPath:
			got = Id(view, view.ChildPath(from, c.name));
			break;
		case Case::Descendant:
			got = Id(view, view.Descendant(from, c.name));
			break;
		case Case::Descendants:
			got = Ids(view, view.Descendants(from, c.name));
			break;
		}
		EXPECT_EQ(got, c.ids) << "from " << m71k::ToUtf8Lossy(c.from) << ", op " << c.op << ", name "
				      << m71k::ToUtf8Lossy(c.name);
	}
}

TEST_F(XmlViewTest, FoundHandlesReadAndChangeTheirElement)
{
	const XmlView::Node b1 = view.Descendant(view.Root(), u"B");
	ASSERT_TRUE(b1);
	EXPECT_EQ(view.Name(b1), u"B");
	EXPECT_EQ(view.Text(b1), u"td");
	EXPECT_EQ(Id(view, view.Parent(b1)), u"a1");
	ASSERT_TRUE(view.SetAttr(b1, u"id", u"changed"));
	EXPECT_EQ(Id(view, view.ChildPath(view.Root(), u"A/B")), u"changed");
}

TEST_F(XmlViewTest, HandleOfAnotherDocumentFindsNothing)
{
	XmlView other;
	ASSERT_TRUE(other.Parse(kDoc));
	const XmlView::Node foreign = other.Root();
	EXPECT_TRUE(view.Children(foreign).empty());
	EXPECT_FALSE(view.Child(foreign, u"A"));
	EXPECT_FALSE(view.ChildPath(foreign, u"A/B"));
	EXPECT_FALSE(view.Descendant(foreign, u"A"));
	EXPECT_TRUE(view.Descendants(foreign, u"A").empty());
	EXPECT_EQ(view.Name(foreign), u"");
	EXPECT_FALSE(view.SetText(foreign, u"x"));
	// Nor does a handle from before the view parsed again.
	const XmlView::Node before = view.Root();
	ASSERT_TRUE(view.Parse(kDoc));
	EXPECT_FALSE(view.Descendant(before, u"A"));
	EXPECT_FALSE(view.Attr(before, u"id"));
}

TEST_F(XmlViewTest, RemovedElementStaysReadable)
{
	const XmlView::Node a1 = ById(u"a1");
	const XmlView::Node c1 = view.Descendant(a1, u"C");
	ASSERT_TRUE(view.Remove(a1));
	EXPECT_EQ(Id(view, c1), u"c1");
	EXPECT_EQ(Ids(view, view.Descendants(a1, u"A")), u"a2");
	EXPECT_EQ(Ids(view, view.Descendants(view.Root(), u"A")), u"a3 a4");
}

// Every node of the document (text, comments and CDATA too) in order, with
// its text: what tells two trees apart that print the same markup.
std::u16string Shape(XmlView &v)
{
	std::u16string out;
	m71k::MSXML6StoreSTL &store = v.Store();
	if (!store.SeekRootNode() || !store.SetContext(u"//node()"))
		return u"<none>";
	do {
		std::u16string name, text;
		store.GetCurrentNodeName(name);
		store.GetText(text);
		out += name + u"[" + text + u"] ";
	} while (store.SeekNextMatch());
	return out;
}

// A copy must be the tree that parsing the original's markup gives, also
// after changes that leave a tree no parse would make.
TEST(XmlViewCopy, CopyIsTheTreeAParseOfTheMarkupGives)
{
	struct Case {
		const char *what;
		const char16_t *doc;
		void (*change)(XmlView &);
	} const cases[] = {
		{ "text on both sides of a removed element", u"<R><A>a<B/>b</A></R>",
		  [](XmlView &v) { v.Remove(v.Descendant(v.Root(), u"B")); } },
		{ "text set blank", u"<R><A>x</A><C/></R>",
		  [](XmlView &v) { v.SetText(v.Child(v.Root(), u"A"), u" \t"); } },
		{ "text set empty", u"<R><A>x</A></R>", [](XmlView &v) { v.SetText(v.Child(v.Root(), u"A"), u""); } },
		{ "blank text kept where space is preserved", u"<R xml:space='preserve'><A>x</A> <C/></R>",
		  [](XmlView &v) { v.SetText(v.Child(v.Root(), u"A"), u"  "); } },
		{ "comments, CDATA, a prefix and an added element",
		  u"<R xmlns:p='urn:p'><!--c--><p:A k='&lt;v&#10;'><![CDATA[c]]>t</p:A></R>",
		  [](XmlView &v) { v.AppendChild(v.Root(), u"N", u"v&\r"); } },
	};
	for (const Case &c : cases) {
		XmlView from, copy, parsed;
		ASSERT_TRUE(from.Parse(c.doc)) << c.what;
		c.change(from);
		std::u16string markup;
		ASSERT_TRUE(from.Serialize(markup)) << c.what;
		ASSERT_TRUE(parsed.Parse(markup)) << c.what;
		ASSERT_TRUE(copy.CopyFrom(from)) << c.what;
		EXPECT_EQ(m71k::ToUtf8Lossy(Shape(copy)), m71k::ToUtf8Lossy(Shape(parsed))) << c.what;
		std::u16string copied, reparsed;
		ASSERT_TRUE(copy.Serialize(copied) && parsed.Serialize(reparsed));
		EXPECT_EQ(copied, reparsed) << c.what;
		// The copy is a document of its own.
		ASSERT_TRUE(copy.SetText(copy.Root(), u"changed"));
		EXPECT_EQ(from.Serialize(copied) ? copied : u"", markup) << c.what;
	}
	XmlView empty, target;
	ASSERT_TRUE(target.Parse(u"<T/>"));
	EXPECT_FALSE(target.CopyFrom(empty));
	EXPECT_TRUE(target.Loaded());
}

// ReadKept's tree goes to the next ParseKept of the same text, and only to
// it: what that view then does to its tree reaches no later reader.
TEST(XmlViewKept, ParseKeptTakesOverWhatReadKeptParsedOnce)
{
	const std::u16string text = u"<R a='1'><A>x</A><B/></R>";
	std::u16string plain, markup;
	{
		XmlView parsed;
		ASSERT_TRUE(parsed.Parse(text));
		ASSERT_TRUE(parsed.Serialize(plain));
	}
	auto readKept = [&] {
		std::u16string out;
		EXPECT_TRUE(XmlView::ReadKept(text, [&](XmlView &v) {
			EXPECT_TRUE(v.Serialize(out));
			// A reader's handles and selections do not stay in the tree.
			EXPECT_TRUE(v.Select(v.Root(), u"A"));
		}));
		return out;
	};
	EXPECT_EQ(readKept(), plain);
	EXPECT_EQ(readKept(), plain);

	// Another text meanwhile is parsed and leaves the kept tree alone.
	XmlView other;
	ASSERT_TRUE(other.ParseKept(u"<O/>"));
	ASSERT_TRUE(other.Serialize(markup));
	EXPECT_EQ(markup, u"<O/>");

	XmlView first;
	ASSERT_TRUE(first.ParseKept(text));
	ASSERT_TRUE(first.Serialize(markup));
	EXPECT_EQ(markup, plain);
	ASSERT_TRUE(first.SetAttr(first.Root(), u"a", u"2"));
	ASSERT_TRUE(first.Remove(first.Child(first.Root(), u"B")));
	ASSERT_TRUE(first.SetText(first.Child(first.Root(), u"A"), u"changed"));

	// Taken: the next reader and the next ParseKept parse again.
	XmlView second;
	ASSERT_TRUE(second.ParseKept(text));
	ASSERT_TRUE(second.Serialize(markup));
	EXPECT_EQ(markup, plain);
	EXPECT_EQ(readKept(), plain);
	XmlView third;
	ASSERT_TRUE(third.ParseKept(text));
	ASSERT_TRUE(third.AppendChild(third.Root(), u"C", u"c"));
	EXPECT_EQ(readKept(), plain);
	ASSERT_TRUE(first.Serialize(markup));
	EXPECT_EQ(markup, u"<R a=\"2\"><A>changed</A></R>");
}

TEST(XmlViewKept, TextThatDoesNotParseFailsAsParseDoes)
{
	const std::u16string broken = u"<R><A></R>";
	XmlView parsed, kept;
	EXPECT_FALSE(parsed.Parse(broken));
	EXPECT_FALSE(kept.ParseKept(broken));
	EXPECT_FALSE(kept.Loaded());
	EXPECT_EQ(kept.Store().LastParseError().reason, parsed.Store().LastParseError().reason);
	EXPECT_EQ(kept.Store().LastParseError().line, parsed.Store().LastParseError().line);
	bool called = false;
	EXPECT_FALSE(XmlView::ReadKept(broken, [&](XmlView &) { called = true; }));
	EXPECT_FALSE(called);
}

} // namespace
