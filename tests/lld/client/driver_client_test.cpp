// The driver client's contract: which files it is willing to load, and
// how it reads the driver's result and device-list documents.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "lld/client/driver_client.h"
#include "lld/client/driver_locator.h"
#include "tests/support/testenv.h"

namespace m71k::lldclient {
namespace {

TEST(DriverLocator, OnlyTrustedFilesAreTaken)
{
	const std::string dir = test::MakeTempDir("lib");
	const std::string open = test::MakeTempDir("open");
	::chmod(open.c_str(), 0777);
	test::WriteFile(open + "/lib.so", "x");
	test::WriteFile(dir + "/writable.so", "x");
	::chmod((dir + "/writable.so").c_str(), 0666);
	test::WriteFile(dir + "/good.so", "x");
	::chmod((dir + "/good.so").c_str(), 0644);
	::symlink((dir + "/good.so").c_str(), (dir + "/link.so").c_str());
	std::string error;
	EXPECT_EQ(FindTrustedFile({ dir + "/missing.so", open + "/lib.so", dir + "/writable.so", dir + "/link.so",
				    dir + "/good.so" },
				  error),
		  dir + "/good.so");
	// When no candidate is acceptable the result is empty and the error text says "not trusted".
	EXPECT_TRUE(FindTrustedFile({ open + "/lib.so", dir + "/link.so" }, error).empty());
	EXPECT_NE(error.find("not trusted"), std::string::npos) << error;
	DriverLibrary lib;
	// Loading also refuses a relative path and a symlink, even when the symlink points at an
	// acceptable file.
	EXPECT_FALSE(lib.LoadFrom("relative/libM71kLld.so", error));
	EXPECT_FALSE(lib.LoadFrom(dir + "/link.so", error));
	for (const auto &c : DriverCandidates())
		EXPECT_EQ(c.front(), '/') << c;
}

// ErrorCode is decimal, so 32776 gives 0x8008 (32768 + 8). A non-numeric code, text that isn't XML
// and an empty string all give no document, code 0 and empty text.
TEST(DriverDocuments, ResultAndDeviceListAreReadAsXml)
{
	const struct {
		std::u16string doc;
		bool hasDocument;
		uint32_t code;
		const char *text;
	} rows[] = {
		{ u"<Result><ErrorCode>32776</ErrorCode><Description>The scanner is in use by another "
		  u"application.</Description></Result>",
		  true, 0x8008, "The scanner is in use by another application." },
		{ u"<Result><ErrorCode>0</ErrorCode><Description>OK</Description></Result>", true, 0, "OK" },
		{ u"<Result><ErrorCode>12x</ErrorCode></Result>", false, 0, "" },
		{ u"garbage", false, 0, "" },
		{ u"", false, 0, "" },
	};
	for (const auto &row : rows) {
		const DriverResult r = ParseResultDocument(row.doc);
		EXPECT_EQ(r.hasDocument, row.hasDocument);
		EXPECT_EQ(r.code, row.code);
		EXPECT_EQ(r.text, row.text);
	}
	// Each DeviceID's CDATA is taken verbatim and in document order, so backslashes and the
	// ampersand survive unescaped. The CR, LF and tab whitespace between elements is ignored.
	const auto paths =
		ParseDeviceList(u"<DeviceList ScannerModel=\"M71k\">\r\n\t<DeviceID ID=\"0\"><![CDATA[\\\\?\\a#b]]>"
				u"</DeviceID>\r\n\t<DeviceID ID=\"1\"><![CDATA[c&d]]></DeviceID>\r\n</DeviceList>");
	EXPECT_EQ(paths, (std::vector<std::u16string> { u"\\\\?\\a#b", u"c&d" }));
	EXPECT_TRUE(ParseDeviceList(u"<DeviceList ScannerModel=\"M71k\">\r\n</DeviceList>").empty());
}

} // namespace
} // namespace m71k::lldclient
