// Invariants of the two embedded XML resources.
#include <map>
#include <regex>
#include <set>

#include "lld/settings/resources.h"
#include "lld/settings/setting_rules.h"
#include "lld/settings/settings_doc.h"
#include "settings_test_util.h"

namespace m71k::settings {
namespace {

using test::EditDoc;

class SupportedResource : public ::testing::Test
{
protected:
	// Parses the compiled-in supported resource once for each test; every check walks this tree.
	void SetUp() override
	{
		std::u16string text;
		ASSERT_TRUE(GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS, text));
		ASSERT_TRUE(m_doc.Parse(text));
		m_root = m_doc.Root();
		ASSERT_TRUE(m_root);
	}
	// Iterative depth-first walk with an explicit stack. Children are pushed in reverse, so they
	// are popped, and returned, in document order with each parent before its children.
	std::vector<XmlNode> All()
	{
		std::vector<XmlNode> out, stack { m_root };
		while (!stack.empty()) {
			XmlNode n = stack.back();
			stack.pop_back();
			out.push_back(n);
			auto kids = m_doc.Children(n);
			stack.insert(stack.end(), kids.rbegin(), kids.rend());
		}
		return out;
	}
	std::string A(const XmlNode &n, const char16_t *name)
	{
		return ToUtf8Lossy(m_doc.Attr(n, name).value_or(u"<none>"));
	}

	SettingsDoc m_doc;
	XmlNode m_root;
};

TEST_F(SupportedResource, RootAndNamespace)
{
	EXPECT_EQ(m_doc.Name(m_root), u"Scanner");
	EXPECT_EQ(A(m_root, u"Name"), "Kovan M71k Scanner");
	// Every lookup path is unprefixed: no default namespace.
	EXPECT_FALSE(m_doc.Attr(m_root, u"xmlns"));
}

TEST_F(SupportedResource, EveryEnumerationHasOneCurrentValue)
{
	int enums = 0;
	for (const XmlNode &n : All()) {
		if (m_doc.Name(n) != u"Enum")
			continue;
		// The count is checked at the end so the test cannot pass by finding no enumerations at
		// all.
		enums++;
		int current = 0, values = 0;
		for (const XmlNode &v : m_doc.Children(n)) {
			values++;
			// AttrIs counts only IsCurrent="true"; each Enum needs at least one value and exactly
			// one of them current.
			current += m_doc.AttrIs(v, u"IsCurrent", u"true");
		}
		EXPECT_GT(values, 0) << ToUtf8Lossy(NodePath(m_doc, n));
		EXPECT_EQ(current, 1) << ToUtf8Lossy(NodePath(m_doc, n));
	}
	EXPECT_GT(enums, 100);
}

TEST_F(SupportedResource, EveryRangeValueIsOnItsStepAndInBounds)
{
	for (const XmlNode &n : All()) {
		if (m_doc.Name(n) != u"Range")
			continue;
		const std::string where = ToUtf8Lossy(NodePath(m_doc, n));
		XmlNode v = m_doc.Child(n, u"Value");
		ASSERT_TRUE(v) << where;
		// Every number is parsed in millionths, so fractional steps such as 0.1 compare exactly.
		// Missing or unparsable text becomes nullopt, and the next assert fails on it.
		auto num = [&](std::optional<std::u16string> t) { return t ? ParseMillionths(*t) : std::nullopt; };
		auto mn = num(m_doc.Attr(v, u"Minimum")), mx = num(m_doc.Attr(v, u"Maximum"));
		auto st = num(m_doc.Attr(v, u"Step")), def = num(m_doc.Attr(v, u"Default"));
		auto cur = num(m_doc.Text(v));
		ASSERT_TRUE(mn && mx && st && def && cur) << where;
		EXPECT_GT(*st, 0) << where;
		for (int64_t x : { *def, *cur }) {
			// The default and the current value must both lie on the step and inside the bounds,
			// because CheckRange must not adjust either.
			EXPECT_FALSE(CheckRange(x, *mn, *mx, *st).adjusted) << where;
		}
	}
}

TEST_F(SupportedResource, NodePathsAreUnique)
{
	std::set<std::u16string> seen;
	for (const XmlNode &n : All()) {
		XmlNode parent = m_doc.Parent(n);
		// The values of an enumeration are told apart by their text.
		if (parent && m_doc.Name(parent) == u"Enum")
			continue;
		// NodePath is the key by which a client's node is matched to the supported one, so two
		// nodes with the same path could not be told apart.
		const std::u16string path = NodePath(m_doc, n);
		EXPECT_TRUE(seen.insert(path).second) << ToUtf8Lossy(path);
	}
}

TEST_F(SupportedResource, ButtonAndStreamIdentifiersAreWellFormed)
{
	// Button IDs must be "Button" followed by a number no larger than 15.
	const std::regex button("Button([0-9]+)");
	const std::map<std::string, std::pair<std::string, std::string>> streamKinds = { { "Color", { "Color", "24" } },
											 { "Gray", { "Gray", "8" } },
											 { "Mono", { "Mono", "1" } } };
	int buttons = 0, streams = 0;
	for (const XmlNode &n : m_doc.Descendants(m_root, u"Item")) {
		const std::string name = A(n, u"Name"), id = A(n, u"ID");
		std::smatch m;
		if (name == "Button") {
			buttons++;
			ASSERT_TRUE(std::regex_match(id, m, button)) << id;
			EXPECT_LE(std::stoi(m[1]), 15) << id;
		} else if (name == "Stream") {
			streams++;
			// A stream's Type decides the prefix its ID must start with and the BitDepth it must
			// carry: 24 for Color, 8 for Gray, 1 for Mono.
			auto kind = streamKinds.find(A(n, u"Type"));
			ASSERT_NE(kind, streamKinds.end()) << id;
			EXPECT_EQ(id.rfind(kind->second.first, 0), 0u) << id;
			EXPECT_EQ(A(n, u"BitDepth"), kind->second.second) << id;
		}
	}
	// The resource holds exactly 5 buttons and 6 streams.
	EXPECT_EQ(buttons, 5);
	EXPECT_EQ(streams, 6);
}

TEST_F(SupportedResource, FramePartsCarryDefaultAndOverScan)
{
	for (const XmlNode &f : m_doc.Descendants(m_root, u"Frame")) {
		for (const XmlNode &p : m_doc.Children(f)) {
			// Each part of every Frame must have a Default attribute equal to its text and
			// OverScan set to Auto.
			EXPECT_EQ(m_doc.Attr(p, u"Default").value_or(u"?"), m_doc.Text(p));
			EXPECT_EQ(A(p, u"OverScan"), "Auto");
		}
	}
}

TEST(MetadataResource, TemplateLayout)
{
	std::u16string text;
	ASSERT_TRUE(GetXMLfromResources(IDR_XML_METADATA, text));
	EditDoc d(text);
	// The metadata template carries the USB IDs and an image size estimate as fixed texts.
	EXPECT_EQ(d.Text8(u"/Result/Address/USB_VID"), "2F71");
	EXPECT_EQ(d.Text8(u"/Result/Address/USB_PID"), "7100");
	EXPECT_EQ(d.Text8(u"/Result/EstimateImageSize"), "11220000");
	EXPECT_TRUE(d.Has(u"/Result/Address/ImageSourceFrontSide"));
	const char16_t *order[] = { u"Address",	    u"Format",	       u"ImageDimensions",
				    u"Resolutions", u"EstimateLength", u"EstimateImageSize",
				    u"ImageSize",   u"GammaApplied" };
	for (int i = 0; i < 8; i++)
		EXPECT_TRUE(
			d.Has(u"/Result/*[" + ToUtf16Lossy(std::to_string(i + 1)) + u"][name()=\"" + order[i] + u"\"]"))
			<< i;
}

} // namespace
} // namespace m71k::settings
