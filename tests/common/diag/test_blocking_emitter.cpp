// An emitter whose loading blocks until the test lets it go: stands in for
// a library that hangs in its initialisation, to show that a stop never
// waits for ever and never kills the listener thread.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/diag/emitter.h"

namespace {

__attribute__((constructor)) void BlockWhileLoading()
{
	// "<fd to read the release from>,<fd to announce the block on>"
	const char *fds = std::getenv("M71K_TEST_BLOCK_FDS");
	int release = -1;
	int entered = -1;
	if (fds == nullptr || std::sscanf(fds, "%d,%d", &release, &entered) != 2)
		return;
	char c = 1;
	if (::write(entered, &c, 1) != 1)
		return;
	while (::read(release, &c, 1) < 0) {
	}
}

} // namespace

extern "C" __attribute__((visibility("default"))) void Emit(const char16_t *, uint32_t, uint32_t, uint32_t,
							    const char16_t *, const char16_t *, const char16_t *)
{
}
