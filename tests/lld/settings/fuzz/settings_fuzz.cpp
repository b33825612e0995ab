// libFuzzer target for the settings document as a client sends it: the
// model validates it against the supported document and applies it, as
// the driver does on a client's SetCurrent, without a device. The input is
// the document's text in UTF-8 (clients send UTF-16; the conversion keeps
// the fuzzer's mutations readable).
//
// Checks what callers rely on: a document that is refused leaves the
// current settings and the supported document exactly as they were. A
// taken document stays applied for the next input (a reset after each
// would cost more than the call itself), so the model wanders through the
// states clients can put it in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/platform/utf.h"
#include "lld/settings/m71k_scanner_settings.h"

using namespace m71k;
using namespace m71k::settings;

namespace {

CM71kScannerSettings &TheModel()
{
	static CM71kScannerSettings *m = [] {
		auto *s = new CM71kScannerSettings();
		if (!s->Reset())
			std::abort();
		return s;
	}();
	return *m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	CM71kScannerSettings &m = TheModel();
	std::u16string supportedBefore, currentBefore;
	if (!m.GetSupported(supportedBefore) || !m.GetCurrent(currentBefore))
		std::abort();
	const std::u16string doc = ToUtf16Lossy(std::string_view(reinterpret_cast<const char *>(data), size));
	const uint32_t rc = m.SetCurrent(doc);
	if (rc == kSettingsOk || rc == kSettingsAdjusted)
		return 0;
	std::u16string supported, current;
	if (!m.GetSupported(supported) || !m.GetCurrent(current) || supported != supportedBefore ||
	    current != currentBefore)
		std::abort(); // a refused document changed the settings
	return 0;
}
