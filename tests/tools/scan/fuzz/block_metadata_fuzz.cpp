// libFuzzer target for the block metadata m71k-scan reads: the document
// the driver hands out with each block (UTF-8 here, UTF-16 from the
// driver), read into the side and page layout, and that layout taken by
// the page writer for a few lines of data. The quick flat reading must
// agree with the full XML parse on every document. The sink checks that the writer
// never describes a line longer than the bytes it hands over, so no page
// format can read past a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/utf.h"
#include "tools/scan/page_sink.h"
#include "tools/scan/page_writer.h"
#include "tools/scan/scan_job.h"

using namespace m71k;
using namespace m71k::scan;

namespace {

class CheckingSink : public PageSink
{
public:
	uint32_t lineBytes = 0;

	bool BeginPage(const PageInfo &page, std::string &) override
	{
		const uint64_t bits = uint64_t(page.width) * page.bitsPerPixel;
		if (bits > uint64_t(lineBytes) * 8)
			std::abort(); // the page's lines are longer than the writer's
		if (page.side < 0 || page.side > 1 || m_open[page.side])
			std::abort(); // a page begun on a side that has one open
		m_open[page.side] = true;
		m_lines[page.side] = 0;
		return true;
	}
	bool WriteLine(int side, const uint8_t *, std::string &) override
	{
		if (side < 0 || side > 1 || !m_open[side])
			std::abort(); // a line for a page that was never begun
		m_lines[side]++;
		return true;
	}
	bool EndPage(int side, std::string &) override
	{
		if (side < 0 || side > 1 || !m_open[side])
			std::abort(); // a page ended that was never begun
		if (m_lines[side] > maxLines)
			std::abort(); // more lines than the writer was handed
		m_open[side] = false;
		m_pages++;
		return true;
	}
	void AbortPage(int side) override
	{
		if (side >= 0 && side <= 1)
			m_open[side] = false;
	}
	bool WriteJpegPage(const PageInfo &, std::FILE *, uint64_t, std::string &) override
	{
		m_pages++;
		return true;
	}
	bool Finish(std::string &) override { return true; }

	uint32_t maxLines = 0;

private:
	bool m_open[2] = { false, false };
	uint32_t m_lines[2] = { 0, 0 };
};

// Lines of data handed to the writer per input; lines longer than this
// many bytes are not written (the layout is still checked by Begin).
constexpr uint32_t kLines = 3;
constexpr uint32_t kMaxLineBytes = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::u16string meta = ToUtf16Lossy(std::string_view(reinterpret_cast<const char *>(data), size));
	const ScanJob::BlockInfo info = ScanJob::ParseMeta(meta);
	if (info.side < 0 || info.side > 2)
		std::abort();
	const ScanJob::BlockInfo full = ScanJob::ParseMetaDocument(meta);
	const PageLayout &a = info.layout, &b = full.layout;
	if (info.side != full.side || info.linesPerSide != full.linesPerSide || info.doubleFeed != full.doubleFeed ||
	    a.bytesPerLine != b.bytesPerLine || a.bitsPerPixel != b.bitsPerPixel || a.xResolution != b.xResolution ||
	    a.yResolution != b.yResolution || a.expectedLines != b.expectedLines || a.planar != b.planar ||
	    a.bgr != b.bgr || a.whiteIsZero != b.whiteIsZero || a.jpeg != b.jpeg)
		std::abort(); // the flat reading and the full parse disagree

	CheckingSink sink;
	sink.lineBytes = info.layout.bytesPerLine;
	sink.maxLines = kLines;
	PageWriter writer(sink, "/tmp");
	std::string error;
	const int side = info.side == 2 ? 0 : info.side;
	if (!writer.Begin(1, side, info.layout, error))
		return 0;
	if (info.layout.bytesPerLine <= kMaxLineBytes) {
		const std::vector<uint8_t> lines(size_t(info.layout.bytesPerLine) * kLines, 0x5A);
		if (!writer.Append(side, lines.data(), lines.size(), error))
			return 0;
	}
	writer.End(side, error);
	return 0;
}
