/*
 * Checks how the paths module picks its folders. Four folders each come from their environment
 * variable and fall back to a fixed default when the variable is unset or empty. The emulator
 * folder exists only when its variable is set. EnsureDir creates missing parents but fails over a
 * regular file or for an empty path.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "common/platform/paths.h"
#include "tests/support/testenv.h"

using namespace m71k;

namespace {

struct DirCase {
	const char *variable;
	std::string (*get)();
	const char *fallback;
};

class PathsDir : public testing::TestWithParam<DirCase>
{
protected:
	// Saves the variable before the case changes it. TearDown then restores it or unsets it, so
	// later tests in the same process see the original environment.
	void SetUp() override
	{
		const char *v = std::getenv(GetParam().variable);
		m_saved = v ? std::optional<std::string>(v) : std::nullopt;
	}
	void TearDown() override
	{
		if (m_saved)
			::setenv(GetParam().variable, m_saved->c_str(), 1);
		else
			::unsetenv(GetParam().variable);
	}

	std::optional<std::string> m_saved;
};

TEST_P(PathsDir, FromEnvironmentElseDefault)
{
	const DirCase &c = GetParam();
	::setenv(c.variable, "/tmp/somewhere else", 1);
	EXPECT_EQ(c.get(), "/tmp/somewhere else");
	// An empty variable counts as unset.
	::setenv(c.variable, "", 1);
	EXPECT_EQ(c.get(), c.fallback);
	::unsetenv(c.variable);
	EXPECT_EQ(c.get(), c.fallback);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathsDir,
			 testing::Values(DirCase { "M71K_RUNTIME_DIR", &paths::RuntimeDir, "/run/m71k" },
					 DirCase { "M71K_STATE_DIR", &paths::StateDir, "/var/lib/m71k" },
					 DirCase { "M71K_CONFIG_DIR", &paths::ConfigDir, "/etc/m71k" },
					 DirCase { "M71K_LOG_DIR", &paths::LogDir, "/var/log/m71k" }),
			 [](const auto &info) { return std::string(info.param.variable); });

// Unlike the other folders, an unset or empty M71K_EMU_DIR gives nullopt rather than a default.
TEST(Paths, EmulatorDirOnlyWhenSet)
{
	::unsetenv("M71K_EMU_DIR");
	EXPECT_EQ(paths::EmulatorDir(), std::nullopt);
	::setenv("M71K_EMU_DIR", "", 1);
	EXPECT_EQ(paths::EmulatorDir(), std::nullopt);
	::setenv("M71K_EMU_DIR", "/tmp/emu", 1);
	EXPECT_EQ(paths::EmulatorDir(), "/tmp/emu");
	::unsetenv("M71K_EMU_DIR");
}

TEST(Paths, EnsureDirCreatesParentsButNotOverAFile)
{
	const std::string base = test::MakeTempDir("paths");
	EXPECT_TRUE(paths::EnsureDir(base + "/a/b/c", 0750));
	struct stat st;
	ASSERT_EQ(::stat((base + "/a/b/c").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	// A second call on a folder that already exists succeeds, here without the mode argument.
	EXPECT_TRUE(paths::EnsureDir(base + "/a/b/c"));
	test::WriteFile(base + "/file", "");
	EXPECT_FALSE(paths::EnsureDir(base + "/file"));
	EXPECT_FALSE(paths::EnsureDir(base + "/file/sub"));
	EXPECT_FALSE(paths::EnsureDir(""));
}

} // namespace
