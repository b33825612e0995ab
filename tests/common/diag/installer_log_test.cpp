// The installer log line format and its file handling.
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diag/installer_log.h"
#include "tests/support/testenv.h"

namespace m71k::diag {
namespace {

// Each line has a date, a time whose milliseconds are always 000, this process's id and a thread
// id as eight upper-case hex digits, the message, and CRLF.
TEST(InstallerLog, AppendsOneLinePerCallInTheFixedFormat)
{
	WriteInstallerLog("Stopping service %s, attempt %d", "m71k-hal@0", 1);
	WriteInstallerLog("done");
	const std::string text = test::ReadFile(InstallerLogPath());
	char ids[40];
	std::snprintf(ids, sizeof(ids), "PID:%08X TID:", static_cast<unsigned>(::getpid()));
	const std::regex line(std::string(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:000 )") + ids + R"([0-9A-F]{8} (.*)\r\n)");
	std::smatch m;
	// The split falls after the first CRLF, so the first line keeps its terminator and the regex
	// checks it.
	const size_t split = text.find("\r\n") + 2;
	const std::string first = text.substr(0, split);
	const std::string second = text.substr(split);
	ASSERT_TRUE(std::regex_match(first, m, line)) << text;
	EXPECT_EQ(m[1], "Stopping service m71k-hal@0, attempt 1");
	ASSERT_TRUE(std::regex_match(second, m, line)) << text;
	EXPECT_EQ(m[1], "done");
}

// When M71K_LOG_DIR names a folder that does not exist, the line is dropped and the folder is not
// created.
TEST(InstallerLog, MissingFolderDropsTheLineAndCreatesNothing)
{
	const std::string missing = test::TempRoot() + "/no-log-dir";
	::setenv("M71K_LOG_DIR", missing.c_str(), 1);
	WriteInstallerLog("lost");
	struct stat st {
	};
	// stat failing shows that nothing was created at that path.
	EXPECT_NE(::stat(missing.c_str(), &st), 0);
}

} // namespace
} // namespace m71k::diag
