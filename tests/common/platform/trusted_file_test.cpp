// Which files a program may load as code: owner and write bits of the file
// and of its folder, links and relative paths.
#include "common/platform/trusted_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testenv.h"

namespace m71k::platform {
namespace {

// One row of the trust table: the modes given to a fresh temporary folder and to the file in it,
// whether the checked path goes through a symlink, whether it is made relative, and the result
// IsTrustedFile must give.
struct TrustCase {
	const char *name;
	mode_t folderMode;
	mode_t fileMode;
	bool symlink; // the checked path is a link to the file
	bool relative;
	bool trusted;
};

class TrustedFileTest : public ::testing::TestWithParam<TrustCase>
{
};

TEST_P(TrustedFileTest, DecidesByModeAndKind)
{
	const TrustCase &c = GetParam();
	const std::string folder = test::MakeTempDir("lib");
	const std::string file = folder + "/libx.so";
	// The file is created with 0600 and then set by chmod, so its final mode is exactly fileMode
	// and no umask can change it.
	const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	::close(fd);
	ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
	std::string path = file;
	if (c.symlink) {
		path = folder + "/link.so";
		ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
	}
	// The folder mode is set only after the file and the link exist, so both can still be created
	// whatever the case's folder mode is.
	ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
	// Dropping the first character removes the leading slash, so "/tmp/x/libx.so" becomes
	// "tmp/x/libx.so", a relative path.
	if (c.relative)
		path = path.substr(1);
	// Once the expectation is checked, the folder is set back to 0700 whatever the case gave it.
	EXPECT_EQ(IsTrustedFile(path), c.trusted);
	::chmod(folder.c_str(), 0700);
}

// Only "Private" (folder 0755, file 0644, plain absolute path) is trusted; each other row changes
// exactly one thing from it and must be refused. The lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Cases, TrustedFileTest,
			 ::testing::Values(TrustCase { "Private", 0755, 0644, false, false, true },
					   TrustCase { "GroupWritableFile", 0755, 0664, false, false, false },
					   TrustCase { "OtherWritableFile", 0755, 0646, false, false, false },
					   TrustCase { "GroupWritableFolder", 0775, 0644, false, false, false },
					   TrustCase { "OtherWritableFolder", 0757, 0644, false, false, false },
					   TrustCase { "Symlink", 0755, 0644, true, false, false },
					   TrustCase { "RelativePath", 0755, 0644, false, true, false }),
			 [](const auto &info) { return std::string(info.param.name); });

// A path naming no file and an empty path are both refused, not treated as errors.
TEST(TrustedFile, MissingFileIsNotTrusted)
{
	EXPECT_FALSE(IsTrustedFile(test::TempRoot() + "/nothing.so"));
	EXPECT_FALSE(IsTrustedFile(""));
}

} // namespace
} // namespace m71k::platform
