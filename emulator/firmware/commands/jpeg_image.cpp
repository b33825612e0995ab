// JPEG images of generated sides, for windows that ask for compression.
#include <csetjmp>
#include <cstdio>

#include "emulator/firmware/commands/engine_internal.h"

#if M71K_EMU_HAVE_JPEG
#include <jpeglib.h>
#endif

namespace m71k::emu {

#if M71K_EMU_HAVE_JPEG

namespace {

// mgr comes first, so the jpeg_error_mgr pointer libjpeg keeps in cinfo->err is also the address
// of the whole ErrorExit, which OnJpegError casts back to reach jump.
struct ErrorExit {
	jpeg_error_mgr mgr;
	jmp_buf jump;
};

// Replaces libjpeg's default error exit, which ends the process, with a jump back to the setjmp in
// EncodeJpegSide.
void OnJpegError(j_common_ptr cinfo)
{
	longjmp(reinterpret_cast<ErrorExit *>(cinfo->err)->jump, 1);
}

} // namespace

bool JpegAvailable()
{
	return true;
}

bool EncodeJpegSide(const JpegRequest &r, std::vector<uint8_t> &out)
{
	out.clear();
	// A rendered line must hold at least width times components bytes, since that many are read
	// from it.
	if (r.width == 0 || r.lines == 0 || r.bpl < r.width * r.components)
		return false;
	jpeg_compress_struct cinfo {};
	ErrorExit err {};
	cinfo.err = jpeg_std_error(&err.mgr);
	err.mgr.error_exit = OnJpegError;
	unsigned char *mem = nullptr;
	unsigned long memSize = 0;
	std::vector<uint8_t> line(r.bpl);
	std::vector<uint8_t> pixels(size_t(r.width) * r.components);
	// setjmp returns non-zero when OnJpegError jumps back; the buffer jpeg_mem_dest may have
	// allocated is freed, and out stays empty.
	if (setjmp(err.jump)) {
		jpeg_destroy_compress(&cinfo);
		free(mem);
		return false;
	}
	jpeg_create_compress(&cinfo);
	jpeg_mem_dest(&cinfo, &mem, &memSize);
	cinfo.image_width = r.width;
	cinfo.image_height = r.lines;
	cinfo.input_components = int(r.components);
	cinfo.in_color_space = r.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
	jpeg_set_defaults(&cinfo);
	// A quality of 0 stands for the default of 75.
	jpeg_set_quality(&cinfo, r.quality ? int(r.quality) : 75, TRUE);
	// Any other subsampling keeps the factors jpeg_set_defaults chose.
	if (r.components == 3 && r.subsampling == 3) { // 4:4:4
		cinfo.comp_info[0].h_samp_factor = 1;
		cinfo.comp_info[0].v_samp_factor = 1;
	}
	jpeg_start_compress(&cinfo, TRUE);
	while (cinfo.next_scanline < cinfo.image_height) {
		// Lines are rendered one by one in scanline order, so only one line is held at a time.
		r.renderer->Render(r.format, r.sheet, r.side, cinfo.next_scanline, line.data(), r.bpl);
		JSAMPROW row = line.data();
		if (r.components == 3) {
			// The encoder takes colour pixels interleaved; lines are planar.
			const uint8_t *red = line.data(), *green = red + r.bpl / 3, *blue = green + r.bpl / 3;
			uint8_t *out = pixels.data();
			for (uint32_t x = 0; x < r.width; x++, out += 3) {
				out[0] = red[x];
				out[1] = green[x];
				out[2] = blue[x];
			}
			row = pixels.data();
		}
		jpeg_write_scanlines(&cinfo, &row, 1);
	}
	jpeg_finish_compress(&cinfo);
	jpeg_destroy_compress(&cinfo);
	// The encoded bytes are copied out of the libjpeg buffer before it is freed.
	out.assign(mem, mem + memSize);
	free(mem);
	return true;
}

#else

bool JpegAvailable()
{
	return false;
}

// Builds without JPEG report failure, so callers check JpegAvailable or the result.
bool EncodeJpegSide(const JpegRequest &, std::vector<uint8_t> &out)
{
	out.clear();
	return false;
}

#endif

// Copies from start plus offset; the caller keeps that range inside data.
void ScannerEngine::BufferProducer::Produce(uint64_t offset, std::span<uint8_t> dst)
{
	std::memcpy(dst.data(), data->data() + start + offset, dst.size());
}

} // namespace m71k::emu
