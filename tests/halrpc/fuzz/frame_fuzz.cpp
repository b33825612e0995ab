// libFuzzer target: the frame decoder on arbitrary bytes, with two
// descriptors waiting in the queue. Whatever it accepts must encode back to
// exactly the same bytes and descriptor count: the encoding is canonical,
// so a decoder that accepted anything a correct encoder would not write
// (or lost a field) shows up here.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include "halrpc/codec.h"

using namespace m71k;
using namespace m71k::halrpc;

namespace {

template <typename Message> void CheckCanonical(const Message &m, const uint8_t *data, size_t size, const Limits &l)
{
	EncodedFrame again;
	if (FAILED(Encode(m, l, again)) || again.bytes.size() != size ||
	    !std::equal(again.bytes.begin(), again.bytes.end(), data) ||
	    again.fds.size() != static_cast<size_t>(data[14]))
		std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const Limits limits;
	static const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	std::deque<UniqueFd> fds;
	fds.emplace_back(::fcntl(null, F_DUPFD_CLOEXEC, 0));
	fds.emplace_back(::fcntl(null, F_DUPFD_CLOEXEC, 0));
	const Decoded d = Decode({ data, size }, fds, limits);
	if (const auto *r = std::get_if<Request>(&d))
		CheckCanonical(*r, data, size, limits);
	else if (const auto *r = std::get_if<Reply>(&d))
		CheckCanonical(*r, data, size, limits);
	return 0;
}
