#include <gtest/gtest.h>

namespace m71k::test {
void InitTempRoot();
void RemoveTempRoot();
} // namespace m71k::test

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	m71k::test::InitTempRoot();
	const int rc = RUN_ALL_TESTS();
	m71k::test::RemoveTempRoot();
	return rc;
}
