// libFuzzer target for the decoders of scanner replies: identification,
// NVRAM, sense (both forms), button status and calibration format, each fed
// a buffer exactly as long as the reply that arrived.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lld/velant/velant_blocks.h"

using namespace m71k;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	// The first byte picks the decoder; the rest is the reply.
	const uint8_t which = data[0];
	const std::vector<uint8_t> reply(data + 1, data + size);
	const uint8_t *p = reply.empty() ? nullptr : reply.data();
	const size_t n = reply.size();
	switch (which % 6) {
	case 0: {
		InquiryBlock q;
		WindowAbilities ab;
		IdentificationToInquiry(p, n, q, &ab);
		(void)FormatInquiryBlock(q);
		break;
	}
	case 1: {
		if (n < 5)
			break;
		const NvramReplyLayout l = ParseNvramReplyHeader(p);
		NvramRecord rec;
		if (DecodeNvramReply(p, n, l.recordOffset, rec))
			(void)FormatNvramRecord(rec);
		break;
	}
	case 2: {
		SenseRecord s;
		DecodeSenseReply(p, n, s);
		(void)FormatSenseRecord(s);
		break;
	}
	case 3: {
		SenseRecord s;
		DecodeLegacySense(p, n, s);
		uint8_t be[SenseRecord::kSize];
		EncodeSenseBigEndian(s, be);
		break;
	}
	case 4: {
		ButtonStatus b;
		DecodeButtonStatus(p, n, b);
		(void)FormatButtonStatus(b);
		break;
	}
	default: {
		CalibrationFormat f;
		DecodeCalibrationFormat(p, n, f);
		break;
	}
	}
	return 0;
}
