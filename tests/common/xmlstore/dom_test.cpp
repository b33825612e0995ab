// The node lifetime rules under the store (internal layer).
#include <gtest/gtest.h>

#include "common/xmlstore/dom.h"

using namespace m71k::xmldetail;

namespace {

// Each test gets a fresh document R containing A (which holds B with text "b") and an empty C,
// owned by a Document.
class DocumentTest : public testing::Test
{
protected:
	void SetUp() override
	{
		ParsedDoc parsed = ParseUtf8("<R><A><B>b</B></A><C/></R>");
		ASSERT_NE(parsed.doc, nullptr);
		doc = std::make_unique<Document>(parsed.doc);
	}

	// The first direct child of the root with the given name, or null if none.
	xmlNodePtr Child(const char *name)
	{
		for (xmlNodePtr n = doc->Root()->children; n; n = n->next)
			if (xmlStrEqual(n->name, reinterpret_cast<const xmlChar *>(name)))
				return n;
		return nullptr;
	}

	std::unique_ptr<Document> doc;
};

// Disposing of an unlinked subtree that no NodeRef points into frees it at once, so nothing is
// parked.
TEST_F(DocumentTest, UnreferencedSubtreeIsFreedAtOnce)
{
	xmlNodePtr a = Child("A");
	xmlUnlinkNode(a);
	doc->Dispose(a);
	EXPECT_EQ(doc->ParkedCount(), 0u);
}

// A NodeRef to a node two levels down keeps the whole disposed subtree parked, and its text stays
// readable.
TEST_F(DocumentTest, ReferencedSubtreeIsParkedUntilItsReferencesGo)
{
	xmlNodePtr a = Child("A");
	{
		NodeRef deep(a->children->children); // the text "b"
		xmlUnlinkNode(a);
		doc->Dispose(a);
		EXPECT_EQ(doc->ParkedCount(), 1u);
		std::string text;
		NodeText(deep.Get(), text);
		EXPECT_EQ(text, "b");
	}
	// Once unreferenced, parked subtrees are swept as more arrive.
	for (int i = 0; i < 64; ++i) {
		xmlNodePtr n = xmlNewDocNode(doc->Doc(), nullptr, reinterpret_cast<const xmlChar *>("T"), nullptr);
		NodeRef held(n);
		doc->Dispose(n);
	}
	EXPECT_LT(doc->ParkedCount(), 32u);
}

TEST_F(DocumentTest, ReferencedAttributeIsParked)
{
	xmlNodePtr r = doc->Root();
	ASSERT_TRUE(SetAttribute(*doc, r, "k", "v"));
	// The attribute is cast to a node pointer so that a NodeRef can hold it; that reference keeps
	// the removed attribute parked.
	NodeRef attr(reinterpret_cast<xmlNodePtr>(FindAttribute(r, "k")));
	ASSERT_TRUE(RemoveAttribute(*doc, r, "k"));
	EXPECT_EQ(doc->ParkedCount(), 1u);
	EXPECT_EQ(FindAttribute(r, "k"), nullptr);
}

} // namespace
