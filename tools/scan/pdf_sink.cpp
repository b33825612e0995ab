// Every page in one PDF file, written with qpdf: a page per image at its
// scanned size (pixels / dpi), the scanner's JPEG data embedded as it came
// (DCTDecode), other pages Flate-compressed as their lines arrive.
//
// Memory stays flat however many pages a job has: each page's compressed
// image goes to an unlinked spool file next to the output (one for each
// side of a sheet, so both sides are compressed as they arrive), and the PDF
// objects only hold the spool offset and length; qpdf pulls the bytes
// from the spool while it writes the file at the end.
#include <cerrno>
#include <cstring>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Count.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_StdioFile.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <sys/types.h>

#include "tools/scan/jpeg_header.h"
#include "tools/scan/output_files.h"
#include "tools/scan/page_sink.h"

namespace m71k::scan {

namespace {

// One image's bytes in the spool.
class SpoolRange final : public QPDFObjectHandle::StreamDataProvider
{
public:
	SpoolRange(std::FILE *spool, off_t offset, uint64_t length) : m_spool(spool), m_offset(offset), m_length(length)
	{
	}
	void provideStreamData(QPDFObjGen const &, Pipeline *out) override
	{
		if (::fseeko(m_spool, m_offset, SEEK_SET) != 0)
			throw std::runtime_error(std::string("cannot read the page spool: ") + std::strerror(errno));
		unsigned char buf[64 * 1024];
		for (uint64_t left = m_length; left > 0;) {
			const size_t want = left < sizeof(buf) ? static_cast<size_t>(left) : sizeof(buf);
			if (std::fread(buf, 1, want, m_spool) != want)
				throw std::runtime_error("cannot read the page spool");
			out->write(buf, want);
			left -= want;
		}
		out->finish();
	}

private:
	std::FILE *m_spool; // owned by the PdfSink, which outlives the write
	off_t m_offset;
	uint64_t m_length;
};

QPDFObjectHandle Name(const char *n)
{
	return QPDFObjectHandle::newName(n);
}

class PdfSink final : public PageSink
{
public:
	PdfSink(std::string file, bool overwrite) : m_file(std::move(file)), m_overwrite(overwrite)
	{
		m_pdf.emptyPDF();
	}
	~PdfSink() override
	{
		for (Page &pg : m_page) {
			pg.pipes.clear();
			if (pg.spool)
				std::fclose(pg.spool);
		}
	}

	bool BeginPage(const PageInfo &p, std::string &error) override
	{
		Page &pg = m_page[p.side & 1];
		if (!Spool(pg, error))
			return false;
		pg.info = p;
		pg.lineBytes = p.bitsPerPixel == 24  ? size_t(p.width) * 3
			       : p.bitsPerPixel == 8 ? p.width
						     : (size_t(p.width) + 7) / 8;
		pg.rows = 0;
		// Lines -> Flate -> count -> spool file.
		pg.pipes.clear();
		pg.pipes.push_back(std::make_unique<Pl_StdioFile>("page spool", pg.spool));
		pg.pipes.push_back(std::make_unique<Pl_Count>("page size", pg.pipes.back().get()));
		pg.count = static_cast<Pl_Count *>(pg.pipes.back().get());
		pg.pipes.push_back(
			std::make_unique<Pl_Flate>("page deflate", pg.pipes.back().get(), Pl_Flate::a_deflate));
		return true;
	}
	bool WriteLine(int side, const uint8_t *line, std::string &error) override
	{
		Page &pg = m_page[side & 1];
		pg.rows++;
		try {
			pg.pipes.back()->write(line, pg.lineBytes);
		} catch (const std::exception &e) {
			error = m_file + ": " + e.what();
			return false;
		}
		return true;
	}
	void AbortPage(int side) override { m_page[side & 1].pipes.clear(); }
	bool EndPage(int side, std::string &error) override
	{
		Page &pg = m_page[side & 1];
		try {
			pg.pipes.back()->finish();
			const uint64_t length = static_cast<uint64_t>(pg.count->getCount());
			pg.pipes.clear();
			AddPage(pg, pg.info, pg.info.width, pg.rows, "/FlateDecode", length);
		} catch (const std::exception &e) {
			error = m_file + ": " + e.what();
			return false;
		}
		return true;
	}
	bool WriteJpegPage(const PageInfo &p, std::FILE *data, uint64_t size, std::string &error) override
	{
		Page &pg = m_page[p.side & 1];
		if (!Spool(pg, error))
			return false;
		uint64_t length = 0;
		JpegFrame frame;
		const bool ok = CopyJpegWithDensity(
			data, size, p.xResolution, p.yResolution,
			[&](const uint8_t *b, size_t n) {
				length += n;
				return std::fwrite(b, 1, n, pg.spool) == n;
			},
			&frame);
		if (!ok || frame.width == 0 || frame.height == 0 || (frame.components != 1 && frame.components != 3)) {
			error = m_file + ": the scanner's JPEG data for page " + std::to_string(m_pages + 1) +
				" cannot be embedded";
			return false;
		}
		PageInfo page = p;
		page.bitsPerPixel = frame.components == 3 ? 24 : 8;
		try {
			AddPage(pg, page, frame.width, frame.height, "/DCTDecode", length);
		} catch (const std::exception &e) {
			error = m_file + ": " + e.what();
			return false;
		}
		return true;
	}
	bool Finish(std::string &error) override
	{
		if (m_pages == 0)
			return true;
		auto part = PartFile::Create(m_file, m_overwrite, error);
		if (!part || !part->Stream())
			return error.empty() ? (error = m_file + ": " + std::strerror(errno), false) : false;
		try {
			for (Page &pg : m_page)
				if (pg.spool)
					std::fflush(pg.spool);
			QPDFWriter w(m_pdf);
			w.setOutputFile(m_file.c_str(), part->Stream(), false);
			// The images are compressed already: pass them through.
			w.setDecodeLevel(qpdf_dl_none);
			w.setCompressStreams(false);
			w.write();
		} catch (const std::exception &e) {
			error = m_file + ": " + e.what();
			return false;
		}
		if (!part->Commit(error))
			return false;
		m_saved.push_back(m_file);
		return true;
	}

private:
	// A page's compressed image in progress: lines -> deflate -> counter ->
	// the side's spool.
	struct Page {
		std::FILE *spool = nullptr; // owned; unlinked, so it goes with the process
		PageInfo info;
		size_t lineBytes = 0;
		off_t start = 0;   // of the image in the spool
		uint32_t rows = 0; // so far
		std::vector<std::unique_ptr<Pipeline>>
			pipes;		   // spool file, counter, deflate (each feeds the one before)
		Pl_Count *count = nullptr; // in pipes
	};

	// Opens the page's spool if need be; the image starts at its end.
	bool Spool(Page &pg, std::string &error)
	{
		if (!pg.spool)
			pg.spool = ScratchFile(FolderOf(m_file));
		if (!pg.spool) {
			error = FolderOf(m_file) + ": cannot make a spool file: " + std::strerror(errno);
			return false;
		}
		::fseeko(pg.spool, 0, SEEK_END);
		pg.start = ::ftello(pg.spool);
		return true;
	}

	void AddPage(const Page &pg, const PageInfo &p, uint32_t width, uint32_t height, const char *filter,
		     uint64_t length)
	{
		QPDFObjectHandle image = QPDFObjectHandle::newStream(&m_pdf);
		QPDFObjectHandle dict = image.getDict();
		dict.replaceKey("/Type", Name("/XObject"));
		dict.replaceKey("/Subtype", Name("/Image"));
		dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
		dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
		dict.replaceKey("/ColorSpace", Name(p.bitsPerPixel == 24 ? "/DeviceRGB" : "/DeviceGray"));
		dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(p.bitsPerPixel == 1 ? 1 : 8));
		if (p.bitsPerPixel == 1) {
			// Lines carry 1 for black; PDF gray has 0 for black.
			dict.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0]"));
		}
		image.replaceStreamData(std::make_shared<SpoolRange>(pg.spool, pg.start, length), Name(filter),
					QPDFObjectHandle::newNull());

		// The page is the image at its scanned size, in points.
		const double w = 72.0 * width / (p.xResolution ? p.xResolution : 72);
		const double h = 72.0 * height / (p.yResolution ? p.yResolution : 72);
		char content[128];
		std::snprintf(content, sizeof(content), "q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q\n", w, h);
		QPDFObjectHandle contents = QPDFObjectHandle::newStream(&m_pdf, content);
		QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
		xobjects.replaceKey("/Im0", image);
		QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
		resources.replaceKey("/XObject", xobjects);
		QPDFObjectHandle page = m_pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
		page.replaceKey("/Type", Name("/Page"));
		page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, w, h)));
		page.replaceKey("/Resources", resources);
		page.replaceKey("/Contents", contents);
		QPDFPageDocumentHelper(m_pdf).addPage(QPDFPageObjectHelper(page), false);
		m_pages++;
	}

	std::string m_file;
	bool m_overwrite;
	QPDF m_pdf;
	Page m_page[2]; // front, back
};

} // namespace

std::unique_ptr<PageSink> MakePdfSink(const std::string &file, bool overwrite)
{
	return std::make_unique<PdfSink>(file, overwrite);
}

} // namespace m71k::scan
