#include <cstdio>
#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace m71k::test {
void InitTempRoot();
void RemoveTempRoot();
} // namespace m71k::test

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	m71k::test::InitTempRoot();
	int rc = RUN_ALL_TESTS();
	// Every test removes what it makes in the temporary directory; the
	// root's own removal would otherwise hide a leak that, outside a test,
	// stays in /tmp for good.
	const auto left = m71k::test::LeftInTmp();
	if (!left.empty()) {
		std::fprintf(stderr, "the tests left %zu entries in the temporary directory:", left.size());
		for (const auto &name : left)
			std::fprintf(stderr, " %s", name.c_str());
		std::fprintf(stderr, "\n");
		rc = 1;
	}
	m71k::test::RemoveTempRoot();
	return rc;
}
