// Control lines come from whoever reaches an instance's control socket (a
// test, m71k-emuctl, a profile file): whatever the text, every line must
// be answered with a last line starting "OK" or "ERR", and the emulator
// must stay whole, which the transfers after the lines check under the
// sanitizers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/control_channel.h"

using namespace m71k::emu;

namespace {

void Check(bool ok)
{
	if (!ok)
		std::abort();
}

// The verdict is the answer's last line.
void CheckAnswer(const std::string &answer)
{
	Check(!answer.empty() && answer.back() == '\n');
	const size_t start = answer.rfind('\n', answer.size() - 2);
	const std::string_view last = std::string_view(answer).substr(start == std::string::npos ? 0 : start + 1);
	Check(last.rfind("OK", 0) == 0 || last.rfind("ERR", 0) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Firmware fw;
	ScannerEngine engine("FUZZ001");
	fw.SetCommandHandler(&engine);
	engine.OnPowerOn(fw);
	std::atomic<uint64_t> pace { 0 };
	ControlChannel channel(fw, &engine, pace);

	// Lines as the control socket cuts them.
	std::string_view text(reinterpret_cast<const char *>(data), size);
	while (!text.empty()) {
		const size_t nl = text.find('\n');
		std::string_view line = text.substr(0, nl);
		text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		CheckAnswer(channel.Run(line));
	}

	// Whatever the lines left queued or set, the bus still answers.
	uint8_t in[256];
	TransferRequest req;
	req.kind = TransferKind::BulkIn;
	req.length = sizeof(in);
	for (int i = 0; i < 4; i++)
		fw.Submit(req, in);
	req.kind = TransferKind::InterruptIn;
	fw.Submit(req, in);
	const uint8_t inquiry[12] = { 0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5 };
	req.kind = TransferKind::Control;
	req.bmRequestType = kCommandRequestType;
	req.bRequest = kCommandRequest;
	req.data = inquiry;
	fw.Submit(req);
	fw.SetCommandHandler(nullptr);
	return 0;
}
