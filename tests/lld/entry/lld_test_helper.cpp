// A second process for the driver's cross-process tests: it loads the
// driver (statically, like any program using it) and does one thing with
// the scanner whose path it is given.
//
//   lld_test_helper hold PATH           open and lock, print "locked", then
//                                       wait until killed or stdin closes
//   lld_test_helper buttons PATH        open, print 1 when this process runs
//                                       the scanner's button thread, else 0
//   lld_test_helper counter PATH NAME N open, lock and set counter NAME to N
//
// Exit status 0 on success, 1 when the driver refused, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/platform/bstr.h"
#include "common/platform/utf.h"
#include "lld/entry/control_codes.h"
#include "lld/entry/lld_entry.h"
#include "lld/session/module_state.h"

using namespace m71k;
using namespace m71k::lld;

namespace {

bool Call(void *h, uint32_t code, const std::u16string &in, const void *pIn, size_t inSize, void *pOut = nullptr,
	  size_t *outSize = nullptr)
{
	Bstr strIn(in);
	BSTR out = nullptr, result = nullptr;
	const int64_t ok = Control(h, code, in.empty() ? nullptr : strIn.Get(), &out, const_cast<void *>(pIn), inSize,
				   pOut, outSize, &result);
	SysFreeString(out);
	SysFreeString(result);
	return ok == 1;
}

void *Open(const std::u16string &path)
{
	uint64_t handle = 0;
	size_t size = sizeof(handle);
	if (!Call(nullptr, LLD_CC_OPEN_DEVICE, path, nullptr, 0, &handle, &size))
		return nullptr;
	return reinterpret_cast<void *>(handle);
}

bool Lock(void *h, uint32_t ms)
{
	return Call(h, LLD_CC_LOCK, u"", &ms, sizeof(ms));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	const std::string mode = argv[1];
	const std::u16string path = ToUtf16Lossy(argv[2]);
	void *h = Open(path);
	if (!h)
		return 1;
	if (mode == "hold" || mode == "open") {
		// hold: opened and locked; open: only opened, between operations.
		if (mode == "hold" && !Lock(h, 0))
			return 1;
		std::printf("%s\n", mode == "hold" ? "locked" : "opened");
		std::fflush(stdout);
		char c;
		while (read(0, &c, 1) > 0) {
		}
		return 0;
	}
	if (mode == "buttons") {
		bool runs;
		{
			auto &module = ModuleState::Get();
			std::lock_guard<std::mutex> lock(module.lock);
			runs = module.buttonThread != nullptr;
		}
		std::printf("%d\n", runs ? 1 : 0);
		CloseAllScanners();
		return 0;
	}
	if (mode == "counter" && argc == 5) {
		if (!Lock(h, 5000))
			return 1;
		const uint32_t value = static_cast<uint32_t>(std::stoul(argv[4]));
		const bool ok = Call(h, LLD_CC_RESET_SCANNER_COUNTER, u"/LYNScanner/" + ToUtf16Lossy(argv[3]), &value,
				     sizeof(value));
		CloseAllScanners();
		return ok ? 0 : 1;
	}
	return 2;
}
