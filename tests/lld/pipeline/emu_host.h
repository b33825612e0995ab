// A scanner object stand-in for the pipeline tests and benchmarks: an
// in-process emulator, CUSBDevice and CVelantInterface bound to it, window
// records built like the settings model builds them, and the settings
// resource (with the stream of the chosen mode selected) as the current
// settings document.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "lld/device/usb_device.h"
#include "lld/pipeline/scan_pipeline.h"
#include "lld/settings/resources.h"
#include "lld/velant/velant_interface.h"
#include "tests/lld/emu_dir.h"

namespace m71k::pipeline::test {

enum class Mode { LineArt, Gray, Color };

struct JobSpec {
	Mode mode = Mode::Gray;
	bool duplex = false;
	uint32_t pixels = 64; // pixels per line
	uint32_t lines = 40;  // lines per side
	uint16_t dpi = 200;
	bool continueOnDoubleFeed = false;
	bool lengthDetection = false;
	bool singleSheet = false;
	bool crop = false; // the scanner crops and deskews
	bool jpeg = false;
	bool discardBlankPages = false;
};

inline uint32_t BytesPerLine(const JobSpec &j)
{
	switch (j.mode) {
	case Mode::LineArt:
		return (j.pixels + 7) / 8;
	case Mode::Gray:
		return j.pixels;
	default:
		return j.pixels * 3;
	}
}

inline settings::WindowRecord MakeWindow(const JobSpec &j)
{
	namespace wr = settings::wr;
	settings::WindowRecord r;
	r.SetU16(wr::kXResolution, j.dpi);
	r.SetU16(wr::kYResolution, j.dpi);
	r.SetU32(wr::kWidth, j.pixels * 1200 / j.dpi);
	r.SetU32(wr::kLength, j.lines * 1200 / j.dpi);
	r.SetU8(wr::kImageMode, j.mode == Mode::LineArt ? 0 : j.mode == Mode::Gray ? 2 : 5);
	r.SetU8(wr::kBitsPerSample, j.mode == Mode::LineArt ? 1 : 8);
	r.SetU8(wr::kFilter, 0x80);
	r.SetU8(wr::kSourceFlags, j.duplex ? settings::kSourceDuplex : 0);
	r.SetBytesPerLine(BytesPerLine(j));
	r.SetNumberOfLines(j.duplex ? j.lines * 2 : j.lines);
	r.SetU8(wr::kOperatingMode, j.singleSheet ? 1 : 0);
	r.SetU8(wr::kDoubleFeedFlags, settings::kDfdUltrasonicOn | (j.continueOnDoubleFeed ? 0x08 : 0));
	r.SetU8(wr::kLengthDetection, j.lengthDetection ? 1 : 0);
	r.SetU8(wr::kCropDeskew, j.crop ? 3 : 0);
	r.SetU8(wr::kBlankPageThreshold, j.discardBlankPages ? 128 : 0);
	if (j.jpeg) {
		r.SetU8(wr::kCompression, 2);
		r.SetU8(wr::kJpegSubsampling, 1);
		r.SetU8(wr::kJpegQuality, 75);
	}
	return r;
}

// The settings resource with the mode's streams selected on both sides.
inline std::u16string CurrentDocument(Mode mode)
{
	std::u16string text;
	settings::GetXMLfromResources(settings::IDR_XML_SUPPORTED_SETTINGS, text);
	MSXML6StoreSTL s;
	if (!s.ParseXML(text))
		return text;
	const char16_t *types[] = { u"Mono", u"Gray", u"Color" };
	const char16_t *want = types[static_cast<int>(mode)];
	if (s.SetContext(u"//Item[@Name=\"Stream\"]")) {
		do {
			std::u16string type;
			s.GetAttribute(u"Type", type);
			if (type == want)
				s.SetAttribute(u"IsSet", u"true");
			else
				s.RemoveAttribute(u"IsSet");
		} while (s.SeekNextMatch());
	}
	std::u16string out;
	s.GetXML(out);
	return out;
}

class EmuHost final
{
public:
	EmuHost()
	{
		emu::EmulatorOptions o;
		o.dir = dir.Path();
		o.engineFactory = [this](std::string *) {
			auto e = std::make_unique<emu::ScannerEngine>("EMU0001");
			engine = e.get();
			return std::unique_ptr<emu::CommandHandler>(std::move(e));
		};
		server = std::make_unique<emu::EmulatorServer>(o);
	}
	~EmuHost()
	{
		device.Close();
		server.reset();
	}

	bool Start(std::string *error)
	{
		if (!server->Start(error))
			return false;
		device.SetUniqueName(ToUtf16Lossy(server->DevicePath()));
		if (!device.Open()) {
			*error = "open failed";
			return false;
		}
		velant.SetNewCommandSet(true);
		if (!velant.SetDevice(&device, nullptr, 0)) {
			*error = "identify failed";
			return false;
		}
		inquiry = velant.InquiryData();
		return true;
	}

	void Configure(const JobSpec &j)
	{
		job = j;
		params = {};
		params.count = j.duplex ? 2 : 1;
		params.sources[0].record = MakeWindow(j);
		params.sources[1].record = params.sources[0].record;
		for (int i = 0; i < 256; i++)
			params.sources[0].red[i] = params.sources[0].green[i] = params.sources[0].blue[i] =
				static_cast<uint8_t>(i);
		current = CurrentDocument(j.mode);
	}

	template <class Fn> auto Engine(Fn fn)
	{
		return server->WithFirmware([&](emu::Firmware &fw) { return fn(*engine, fw); });
	}

	// A pipeline over this host's command object, job state and status,
	// with the calls a scanner object would answer.
	CScanPipeline Pipeline()
	{
		SessionCalls calls;
		calls.inquiry = [this] { return inquiry; };
		calls.scanParameters = [this](settings::ScanParameters &out) {
			out = params;
			return true;
		};
		calls.currentSettings = [this](std::u16string &doc) {
			doc = current;
			return true;
		};
		calls.signalTransaction = [this] { transactions++; };
		calls.clearButtonSlots = [this] { buttonClears++; };
		calls.errorText = [](uint32_t code) {
			return code == 70 ? u"Double feed detected" : u"Error " + ToUtf16Lossy(std::to_string(code));
		};
		return CScanPipeline(velant, jobState, status, config, std::move(calls));
	}

	m71k::test::EmuDir dir;		      // first member: outlives the server and the device
	emu::ScannerEngine *engine = nullptr; // owned by the server, lives while it does
	std::unique_ptr<emu::EmulatorServer> server;
	lld::CUSBDevice device;
	CVelantInterface velant;
	InquiryBlock inquiry {};
	JobSpec job;
	settings::ScanParameters params;
	std::u16string current;
	PipelineConfig config { true, { 2000, 2000, 500, 5000 }, u"Kovan M71k Scanner #1" };
	std::atomic<int32_t> status { 2 };
	uint32_t transactions = 0, buttonClears = 0;
	lld::JobState jobState;
};

} // namespace m71k::pipeline::test
