// libFuzzer target: the metadata-buffer reader on arbitrary buffer bytes.
// Whatever it accepts must come back unchanged through the writer, so the
// two sides cannot drift apart.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lynpipe/metadata_buffer.h"

using namespace m71k;
using namespace m71k::lynpipe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Metadata meta;
	if (FAILED(ReadMetadata({ data, size }, meta)))
		return 0;
	std::vector<uint8_t> again(MetadataBytes(meta.xml.size(), meta.side.size()));
	uint64_t written = 0;
	if (FAILED(WriteMetadata(again, meta.xml, meta.side, meta.kind, &written)) || written != again.size())
		std::abort();
	Metadata back;
	if (FAILED(ReadMetadata(again, back)) || back.xml != meta.xml || back.side != meta.side ||
	    back.kind != meta.kind)
		std::abort();
	return 0;
}
