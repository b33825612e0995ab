// Loading and saving files, and schema validation.
#include <sys/stat.h>
#include <sys/types.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include "common/xmlstore/xmlstore.h"
#include "tests/common/xmlstore/helpers.h"
#include "tests/support/testenv.h"

using namespace m71k;
using namespace m71k::test;

namespace {

std::u16string P(const std::string &path)
{
	return ToUtf16Lossy(path);
}

std::vector<std::string> List(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.emplace_back(e->d_name);
		closedir(d);
	}
	return names;
}

TEST(StoreFiles, SaveWritesUtf8WithoutBomAndLoadsBack)
{
	const std::string dir = MakeTempDir("save");
	const std::string path = dir + "/LastUsed.xml";
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(u"<Preset><Name>B\u00fcro &amp; A4</Name><Dpi>300</Dpi></Preset>"));
	ASSERT_TRUE(store.SaveToFile(P(path)));
	const std::string bytes = ReadFile(path);
	EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Preset>", 0), 0u) << bytes;
	EXPECT_NE(bytes.find("B\xc3\xbcro &amp; A4"), std::string::npos);

	MSXML6StoreBSTR loaded;
	ASSERT_TRUE(loaded.LoadFromFile(P(path)));
	ASSERT_TRUE(loaded.SeekRootNode());
	EXPECT_EQ(StringAt(loaded, u"Name"), u"B\u00fcro & A4");
	EXPECT_EQ(loaded.GetInt(u"Dpi", 0), 300);
	// The indentation of the file is not read back as text nodes.
	ASSERT_TRUE(loaded.SeekFirstChild());
	ASSERT_TRUE(loaded.SeekNextSibling());
	EXPECT_EQ(CurrentName(loaded), u"Dpi");
}

TEST(StoreFiles, SaveReplacesTheFileWholeAndKeepsItsMode)
{
	const std::string dir = MakeTempDir("replace");
	const std::string path = dir + "/Office A4.xml";
	WriteFile(path, "old contents");
	ASSERT_EQ(chmod(path.c_str(), 0640), 0);
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(u"<Preset/>"));
	ASSERT_TRUE(store.SaveToFile(P(path)));
	EXPECT_EQ(ReadFile(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Preset/>\n");
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_EQ(List(dir), std::vector<std::string> { "Office A4.xml" }); // no temporary left
	EXPECT_FALSE(store.SaveToFile(P(dir + "/missing/x.xml")));
	EXPECT_FALSE(store.SaveToFile(u""));
}

TEST(StoreFiles, LoadDetectsUtf16Files)
{
	const std::string path = MakeTempDir("utf16") + "/HWProps.xml";
	const std::u16string text = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Info>\u20ac</Info>";
	WriteFile(path, std::string(reinterpret_cast<const char *>(text.data()), text.size() * 2));
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.LoadFromFile(P(path))) << store.LastParseError().reason;
	ASSERT_TRUE(store.SeekRootNode());
	EXPECT_EQ(Text(store), u"\u20ac");
}

struct LoadFailure {
	const char *name;
	std::string (*make)(const std::string &dir); // returns the path to load
	const char *reason;
};

class LoadFailureTest : public testing::TestWithParam<LoadFailure>
{
};

TEST_P(LoadFailureTest, FailsWithAReason)
{
	const std::string dir = MakeTempDir("load");
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(u"<Before/>"));
	EXPECT_FALSE(store.LoadFromFile(P(GetParam().make(dir))));
	EXPECT_EQ(store.LastParseError().reason, GetParam().reason);
	EXPECT_EQ(Xml(store), u"<failed>"); // the old document is gone either way
}

INSTANTIATE_TEST_SUITE_P(
	Store, LoadFailureTest,
	testing::Values(LoadFailure { "Missing", [](const std::string &d) { return d + "/none.xml"; },
				      "No such file or directory" },
			LoadFailure { "Url",
				      [](const std::string &) { return std::string("http://127.0.0.1:9/x.xml"); },
				      "No such file or directory" },
			LoadFailure { "Directory", [](const std::string &d) { return d; }, "Not a regular file" },
			LoadFailure { "Fifo",
				      [](const std::string &d) {
					      const std::string p = d + "/fifo";
					      mkfifo(p.c_str(), 0600);
					      return p;
				      },
				      "Not a regular file" },
			// The document store used to load files with a DTD; a DTD is refused
			// now like everywhere else.
			LoadFailure { "Doctype",
				      [](const std::string &d) {
					      WriteFile(d + "/dtd.xml", "<!DOCTYPE R [<!ENTITY e \"x\">]><R>&e;</R>");
					      return d + "/dtd.xml";
				      },
				      "DTD is prohibited." }),
	[](const auto &info) { return info.param.name; });

// ---- schemas ------------------------------------------------------------------

constexpr char16_t kSchema[] = u"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
			       u"targetNamespace=\"urn:m71k:scanner\" xmlns=\"urn:m71k:scanner\" "
			       u"elementFormDefault=\"qualified\">"
			       u"<xs:element name=\"Settings\"><xs:complexType><xs:sequence>"
			       u"<xs:element name=\"Dpi\" type=\"xs:int\"/>"
			       u"</xs:sequence></xs:complexType></xs:element></xs:schema>";

TEST(StoreSchemas, ValidatesAgainstTheSchemaOfTheDocumentsNamespace)
{
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(u"<Settings xmlns=\"urn:m71k:scanner\">\n<Dpi>300</Dpi></Settings>"));
	EXPECT_FALSE(store.Validate()); // no schema yet
	ASSERT_TRUE(store.AddSchema(u"urn:m71k:scanner", kSchema)) << store.LastParseError().reason;
	EXPECT_TRUE(store.Validate());

	ASSERT_TRUE(store.ParseXML(u"<Settings xmlns=\"urn:m71k:scanner\">\n<Dpi>high</Dpi></Settings>"));
	ASSERT_TRUE(store.AddSchema(u"urn:m71k:scanner", kSchema));
	EXPECT_FALSE(store.Validate());
	EXPECT_EQ(store.LastParseError().line, 2);
	EXPECT_NE(store.LastParseError().reason.find("high"), std::string::npos) << store.LastParseError().reason;

	EXPECT_TRUE(store.RemoveSchemas());
	EXPECT_FALSE(store.Validate());
	EXPECT_FALSE(store.RemoveSchemas());
}

TEST(StoreSchemas, DocumentInAnotherNamespaceHasNoSchema)
{
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(u"<Settings><Dpi>300</Dpi></Settings>"));
	ASSERT_TRUE(store.AddSchema(u"urn:m71k:scanner", kSchema));
	EXPECT_FALSE(store.Validate());
}

struct BadSchema {
	const char *name;
	const char16_t *nsUri;
	const char16_t *schema;
};

class BadSchemaTest : public testing::TestWithParam<BadSchema>
{
};

TEST_P(BadSchemaTest, IsNotAdded)
{
	MSXML6StoreSTL store;
	ASSERT_TRUE(store.ParseXML(u"<Settings xmlns=\"urn:m71k:scanner\"><Dpi>300</Dpi></Settings>"));
	EXPECT_FALSE(store.AddSchema(GetParam().nsUri, GetParam().schema));
	EXPECT_FALSE(store.LastParseError().reason.empty());
	EXPECT_FALSE(store.Validate());
}

INSTANTIATE_TEST_SUITE_P(
	Store, BadSchemaTest,
	testing::Values(BadSchema { "WrongNamespace", u"urn:other", kSchema },
			BadSchema { "Malformed", u"urn:m71k:scanner", u"<xs:schema" },
			BadSchema { "NotASchema", u"urn:m71k:scanner", u"<Settings/>" },
			BadSchema { "IncludesAFile", u"",
				    u"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
				    u"<xs:include schemaLocation=\"/etc/passwd\"/></xs:schema>" },
			BadSchema { "ImportsAUrl", u"",
				    u"<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
				    u"<xs:import namespace=\"urn:x\" schemaLocation=\"http://127.0.0.1:9/x.xsd\"/>"
				    u"</xs:schema>" }),
	[](const auto &info) { return info.param.name; });

} // namespace
