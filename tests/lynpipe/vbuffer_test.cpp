/*
 * Tests VBuffer, a memfd-backed buffer that a client creates and a service adopts from a passed
 * fd, and BufferTable, which holds one client's buffers by name. The refusal suite builds fds of
 * many kinds and seal sets and checks which ones Adopt takes, and that it closes every fd it
 * refuses. Other tests check that Create seals its memfd and shares memory with an adopted
 * duplicate. The rest check that the table keeps names unique and case-sensitive, and bounds both
 * its entry count and its total bytes.
 */
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "lynpipe/buffer_table.h"
#include "lynpipe/vbuffer.h"
#include "tests/support/testenv.h"

using namespace m71k;
using namespace m71k::lynpipe;

namespace {

constexpr uint64_t kPage = 4096;

int Memfd(uint64_t size, unsigned flags = MFD_ALLOW_SEALING)
{
	// MFD_CLOEXEC is always added; passing flags of 0 drops MFD_ALLOW_SEALING, giving a memfd on
	// which adding seals fails.
	const int fd = ::memfd_create("test", MFD_CLOEXEC | flags);
	// If the resize fails, the fd is closed and -1 returned, so callers see one failure value and
	// nothing leaks.
	if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

int Sealed(uint64_t size, int seals)
{
	const int fd = Memfd(size);
	// Passing zero seals skips fcntl and gives an unsealed memfd that can still be sealed.
	if (fd >= 0 && seals && ::fcntl(fd, F_ADD_SEALS, seals) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

bool IsOpen(int fd)
{
	// F_GETFD fails with EBADF only when the number names no open fd; any other outcome counts as
	// open.
	return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

// What a client may pass as a buffer for the service to write into. Only a
// memfd that can neither shrink under the service's mapping nor refuse its
// writes, and that is large enough, is taken; every other fd is closed.
struct RefusalCase {
	const char *name;
	std::function<int()> makeFd;
	uint64_t request;
	HRESULT expected;
};

class BufferRefusal : public testing::TestWithParam<RefusalCase>
{
};

TEST_P(BufferRefusal, TakesOnlyBuffersSafeToWrite)
{
	const int raw = GetParam().makeFd();
	ASSERT_GE(raw, 0) << "could not make the fd";
	std::shared_ptr<VBuffer> buffer;
	// Adopt owns the fd through UniqueFd whether it succeeds or not. 4 * kPage is the largest size
	// it accepts, which the LargerThanAllowed case exceeds by one byte.
	EXPECT_EQ(VBuffer::Adopt(UniqueFd(raw), GetParam().request, 4 * kPage, buffer), GetParam().expected);
	if (SUCCEEDED(GetParam().expected)) {
		ASSERT_TRUE(buffer);
		// The adopted buffer keeps the given fd number rather than a duplicate.
		EXPECT_EQ(buffer->Fd(), raw);
		EXPECT_GE(buffer->Size(), GetParam().request);
		buffer->Bytes().back() = 0x5a; // writable to the last byte
	} else {
		EXPECT_FALSE(buffer);
		EXPECT_FALSE(IsOpen(raw)) << "a refused fd is closed, not leaked";
	}
}

// A regular file, a pipe, an unsealable or unsealed memfd, or one without a shrink seal gives
// ERROR_INVALID_HANDLE. A write or future-write seal, or a read-only open, gives
// ERROR_ACCESS_DENIED. A size below the request, including an empty memfd with a request of 0,
// gives ERROR_INSUFFICIENT_BUFFER. More than 4 * kPage gives ERROR_NOT_ENOUGH_MEMORY. Grow and
// seal seals are accepted, and the size may exceed the request.
const RefusalCase kRefusals[] = {
	{ "RegularFile",
	  [] {
		  const std::string path = test::MakeTempDir("buf") + "/file";
		  test::WriteFile(path, std::string(kPage, 'x'));
		  return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
	  },
	  kPage, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) },
	{ "Pipe",
	  [] {
		  int p[2];
		  if (::pipe2(p, O_CLOEXEC) != 0)
			  return -1;
		  ::close(p[1]);
		  return p[0];
	  },
	  1, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) },
	{ "MemfdWithoutSeals", [] { return Sealed(kPage, 0); }, kPage, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) },
	{ "MemfdThatCannotBeSealed", [] { return Memfd(kPage, 0); }, kPage, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) },
	{ "SealedAgainstGrowingOnly", [] { return Sealed(kPage, F_SEAL_GROW | F_SEAL_SEAL); }, kPage,
	  HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) },
	{ "WriteSealed", [] { return Sealed(kPage, F_SEAL_SHRINK | F_SEAL_WRITE); }, kPage,
	  HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) },
	{ "FutureWriteSealed", [] { return Sealed(kPage, F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE); }, kPage,
	  HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) },
	{ "OpenedReadOnly",
	  [] {
		  // Reopening through /proc/self/fd gives a read-only fd to the same memfd with the same
		  // seals; closing the writable fd leaves the read-only one as the only fd.
		  const int rw = Sealed(kPage, F_SEAL_SHRINK);
		  const std::string self = "/proc/self/fd/" + std::to_string(rw);
		  const int ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
		  ::close(rw);
		  return ro;
	  },
	  kPage, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) },
	{ "SmallerThanTheRequest", [] { return Sealed(kPage, F_SEAL_SHRINK); }, kPage + 1,
	  HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) },
	{ "Empty", [] { return Sealed(0, F_SEAL_SHRINK); }, 0, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) },
	{ "LargerThanAllowed", [] { return Sealed(4 * kPage + 1, F_SEAL_SHRINK); }, kPage,
	  HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY) },
	{ "SealedAgainstShrinking", [] { return Sealed(kPage, F_SEAL_SHRINK); }, kPage, S_OK },
	{ "LargerThanTheRequest", [] { return Sealed(2 * kPage, F_SEAL_SHRINK | F_SEAL_GROW); }, kPage, S_OK },
	{ "FullySealed", [] { return Sealed(kPage, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, kPage, S_OK },
};

INSTANTIATE_TEST_SUITE_P(, BufferRefusal, testing::ValuesIn(kRefusals),
			 [](const auto &info) { return std::string(info.param.name); });

// The client's buffer and the service's adopted copy are one memory, and
// the client can no longer take pages away from under the service.
TEST(VBuffer, CreatedBufferIsSharedSealedAndAdoptable)
{
	std::shared_ptr<VBuffer> client;
	ASSERT_EQ(VBuffer::Create("Meta-1-1", 3 * kPage, client), S_OK);
	EXPECT_EQ(client->Size(), 3 * kPage);
	// Because F_SEAL_SEAL is among the seals, fcntl refuses any further seal, including a later
	// write seal.
	EXPECT_EQ(::fcntl(client->Fd(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
	EXPECT_NE(::ftruncate(client->Fd(), 0), 0);

	std::shared_ptr<VBuffer> service;
	// The service adopts a close-on-exec duplicate, so the client keeps its own fd while Adopt
	// owns the other.
	ASSERT_EQ(VBuffer::Adopt(UniqueFd(::fcntl(client->Fd(), F_DUPFD_CLOEXEC, 0)), 3 * kPage, 1 << 30, service),
		  S_OK);
	service->Bytes()[0] = 0x11;
	service->Bytes().back() = 0x22;
	// Writes through the service's mapping show up in the client's, proving both map one memory
	// from first byte to last.
	EXPECT_EQ(client->Bytes()[0], 0x11);
	EXPECT_EQ(client->Bytes().back(), 0x22);
	// A write seal cannot be added while the service has it mapped.
	EXPECT_NE(::fcntl(client->Fd(), F_ADD_SEALS, F_SEAL_WRITE), 0);
}

TEST(VBuffer, EmptyBufferIsRefused)
{
	std::shared_ptr<VBuffer> buffer;
	EXPECT_EQ(VBuffer::Create("x", 0, buffer), E_INVALIDARG);
	EXPECT_FALSE(buffer);
}

// --- one client's buffers by name ---------------------------------------------

TEST(BufferTable, NamesAreUniqueAndLookupsStayInTheTable)
{
	// The table allows at most 4 entries and 1 << 20 bytes in total.
	BufferTable table(4, 1 << 20);
	std::shared_ptr<VBuffer> a, b;
	ASSERT_EQ(VBuffer::Create("a", kPage, a), S_OK);
	ASSERT_EQ(VBuffer::Create("b", kPage, b), S_OK);
	EXPECT_EQ(table.Add(u"VB1", a), S_OK);
	// A duplicate name is refused and the first buffer stays, as the Find below shows.
	EXPECT_EQ(table.Add(u"VB1", b), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
	EXPECT_EQ(table.Find(u"VB1"), a);
	// Lookups compare names exactly, so a change of case finds nothing.
	EXPECT_EQ(table.Find(u"vb1"), nullptr);
	EXPECT_EQ(table.Remove(u"VB2"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
	EXPECT_EQ(table.Remove(u"VB1"), S_OK);
	EXPECT_EQ(table.Find(u"VB1"), nullptr);
	// Removing an entry gives its bytes back to the total.
	EXPECT_EQ(table.TotalBytes(), 0u);
}

TEST(BufferTable, BoundsEntriesAndBytes)
{
	BufferTable table(2, 3 * kPage);
	std::shared_ptr<VBuffer> small, large;
	ASSERT_EQ(VBuffer::Create("small", kPage, small), S_OK);
	ASSERT_EQ(VBuffer::Create("large", 2 * kPage + 1, large), S_OK);
	EXPECT_EQ(table.Add(u"1", small), S_OK);
	// 4096 + 8193 = 12289 bytes, one over the 3 * kPage = 12288 limit.
	EXPECT_EQ(table.Add(u"2", large), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)) << "bytes";
	// The same buffer under a second name is counted again, giving 2 * kPage.
	EXPECT_EQ(table.Add(u"2", small), S_OK);
	// A third entry hits the two-entry limit, although its bytes would still fit.
	EXPECT_EQ(table.Add(u"3", small), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)) << "entries";
	EXPECT_EQ(table.Count(), 2u);
	EXPECT_EQ(table.TotalBytes(), 2 * kPage);
}
