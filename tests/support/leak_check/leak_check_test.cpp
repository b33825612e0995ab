// A test program that leaves a file in the temporary directory: the test
// main must fail it (ctest expects this program to fail).
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

TEST(TempRootCheck, LeavesAFileBehind)
{
	const char *tmp = std::getenv("TMPDIR");
	ASSERT_NE(tmp, nullptr);
	std::FILE *f = std::fopen((std::string(tmp) + "/left-behind").c_str(), "w");
	ASSERT_NE(f, nullptr);
	std::fclose(f);
}
