#include "tools/scan/scan_settings.h"

#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k::scan {

namespace {

const char16_t *StreamType(ColorMode m)
{
	switch (m) {
	case ColorMode::LineArt:
		return u"Mono";
	case ColorMode::Gray:
		return u"Gray";
	default:
		return u"Color";
	}
}

// Marks exactly the matching values of an enumeration as current.
bool SelectEnum(MSXML6StoreSTL &s, const XmlSavedContext *from, const std::u16string &enumPath,
		const std::u16string &value, std::vector<std::string> *offered)
{
	s.RestoreContext(from);
	if (!s.SetContext(enumPath + u"/Enum/Value"))
		return false;
	bool found = false;
	do {
		std::u16string text;
		s.GetText(text);
		if (offered)
			offered->push_back(ToUtf8Lossy(text));
		if (text == value) {
			s.SetAttribute(u"IsCurrent", u"true");
			found = true;
		} else {
			s.RemoveAttribute(u"IsCurrent");
		}
	} while (s.SeekNextMatch());
	return found;
}

} // namespace

bool ApplyScanOptions(std::u16string &doc, const ScanOptions &o, std::string &error)
{
	MSXML6StoreSTL s;
	if (!s.ParseXML(doc) || !s.SeekRootNode()) {
		error = "the driver's current settings could not be read";
		return false;
	}
	if (!s.SetContext(u"//Item[@Name=\"DocumentSource\"][@ID=\"ADF\"]")) {
		error = "the scanner offers no document feeder";
		return false;
	}
	XmlSavedContextPtr adf = s.SaveContextPtr();
	const bool wantSide[2] = { o.source != Source::Back, o.source != Source::Front };
	const char16_t *sideTypes[2] = { u"Front", u"Back" };
	for (int side = 0; side < 2; side++) {
		s.RestoreContext(adf.get());
		if (!s.SetContext(u".//Item[@Name=\"ImageSource\"][@Type=\"" + std::u16string(sideTypes[side]) +
				  u"\"]")) {
			error = "the scanner offers no " + std::string(side ? "back" : "front") + " side";
			return false;
		}
		if (!wantSide[side]) {
			s.RemoveAttribute(u"IsSet");
			continue;
		}
		s.SetAttribute(u"IsSet", u"true");
		XmlSavedContextPtr image = s.SaveContextPtr();
		if (!s.SetContext(u".//Item[@Name=\"Stream\"]")) {
			error = "the scanner offers no image streams";
			return false;
		}
		bool found = false;
		do {
			std::u16string type;
			s.GetAttribute(u"Type", type);
			if (type == StreamType(o.mode) && !found) {
				s.SetAttribute(u"IsSet", u"true");
				found = true;
			} else {
				s.RemoveAttribute(u"IsSet");
			}
		} while (s.SeekNextMatch());
		if (!found) {
			error = "the scanner offers no such colour mode";
			return false;
		}
		s.RestoreContext(image.get());
		s.SetContext(u".//Item[@Name=\"Stream\"][@IsSet=\"true\"]");
		XmlSavedContextPtr stream = s.SaveContextPtr();
		std::vector<std::string> offered;
		const std::u16string res = ToUtf16Lossy(std::to_string(o.resolution));
		if (!SelectEnum(s, stream.get(), u"Resolutions", res, &offered)) {
			error = "the scanner offers no " + std::to_string(o.resolution) +
				" dpi in this mode; it offers:";
			for (const auto &v : offered)
				error += " " + v;
			return false;
		}
		// The scanner compresses when JPEG transfer is on; every other
		// format needs the raw lines.
		s.RestoreContext(stream.get());
		const bool canJpeg = s.SetContext(u"Format/JPEGTransfer");
		if (o.jpeg && (!canJpeg || !SelectEnum(s, stream.get(), u"Format/JPEGTransfer", u"On", nullptr))) {
			error = "the scanner cannot send JPEG data in this colour mode";
			return false;
		}
		if (!o.jpeg && canJpeg && !SelectEnum(s, stream.get(), u"Format/JPEGTransfer", u"Off", nullptr)) {
			error = "the scanner cannot send uncompressed data in this colour mode";
			return false;
		}
	}
	if (!s.GetXML(doc)) {
		error = "the settings document could not be written";
		return false;
	}
	return true;
}

} // namespace m71k::scan
