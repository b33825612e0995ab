// The backend's options, built from the scanner's supported-settings
// document: the well-known SANE options (source, mode, resolution, the scan
// area and the page size), the image options the scanner offers, and
// read-only sensor options for the paper sensor, the cover and the
// front-panel buttons. The chosen values become a settings document for
// the driver (Settings) and the frame geometry a scan will have
// (Geometry).
//
// One thread (the front end's); descriptors stay valid until the object
// goes, as the SANE standard asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sane/sane.h"

namespace m71k::sanebe {

enum class Source { Front, Back, Duplex };
enum class Mode { Color, Gray, Lineart };

// What a frame will look like, in SANE's terms.
struct Geometry {
	Mode mode = Mode::Color;
	int pixels = 0;
	int bytesPerLine = 0;
	int lines = 0; // -1 when only the scan tells (the scanner crops)
};

class ScanOptions
{
public:
	// false when the document lacks what every scan needs (a feeder with
	// a front side and at least one stream).
	bool Load(const std::u16string &supported, std::string &error);

	int Count() const { return static_cast<int>(m_desc.size()); }
	const SANE_Option_Descriptor *Descriptor(int option) const;

	// SANE's control_option for every option but the sensors, which the
	// caller reads from the scanner (IsSensor, SensorItem).
	SANE_Status Get(int option, void *value) const;
	SANE_Status Set(int option, void *value, SANE_Int *info);
	SANE_Status SetAuto(int option, SANE_Int *info);

	// Sensor options: the poll code and the settings item they read.
	bool IsSensor(int option) const;
	uint32_t SensorCode(int option) const;
	std::u16string SensorItem(int option) const;

	Source ChosenSource() const;
	bool Jpeg() const;
	Geometry Expected() const;
	// The supported document with the chosen values made current.
	bool Settings(std::u16string &doc, std::string &error) const;

private:
	struct Option;
	void Add(Option o);
	void AddGroup(const SANE_Option_Descriptor &desc);
	void UpdateActive();
	int Index(const char *name) const;
	SANE_Word Word(const char *name) const;
	const std::string &Text(const char *name) const;

	struct Option {
		SANE_Option_Descriptor desc {};
		SANE_Word word = 0;
		std::string text;
		SANE_Word defaultWord = 0;
		std::string defaultText;
		SANE_Range range {};
		std::vector<SANE_Word> words; // word list, count first
		std::vector<const char *> strings;
		uint32_t sensorCode = 0;
		std::u16string sensorItem;
	};
	std::vector<Option> m_options;
	std::vector<SANE_Option_Descriptor> m_desc;
	std::u16string m_supported;
	bool m_hasBack = false;
	bool m_colorJpeg = false, m_grayJpeg = false;
	long m_maxWidth = 8500, m_maxLength = 14000, m_minWidth = 0, m_minLength = 0;
	long m_cropMaxDpi = 0;
};

// Millimetres as SANE's fixed point and thousandths of an inch.
long MmToMils(double mm);

} // namespace m71k::sanebe
