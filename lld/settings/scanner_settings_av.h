// CScannerSettings_AV: the settings model of the Velant scanners. Turns the
// current settings into window records, gamma tables and matrices
// (ConvertXmlToSettings), and merges the scanner's hardware data and the
// installation's hardware image-processing options into the supported
// document (Init, ApplyNvData).
//
// Same threading as the base: one thread at a time per object. The
// inquiry and NVRAM copies it reads live in the process-wide cache of
// hardware_data.h, which has its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lld/settings/hardware_data.h"
#include "lld/settings/scanner_settings_base.h"

namespace m71k::settings {

// The installation's hardware image-processing options (HWProps.ini,
// section "TWAIN"); every option is on unless the file switches it off.
struct HwipFlags {
	bool acd = true, bdr = true, filter = true, cropDeskew = true, despeckle = true, ie = true, rb = true,
	     rotate = true, bpd = true, bpdMode2 = true, sb = true, colorDropout = true, wfp = true,
	     textBrightness = true, textEnhancement = true, autobrightness = true, moire = true;
};

// HWProps.ini in $M71K_CONFIG_DIR (a missing file or key leaves the option on).
HwipFlags ReadHwipFlags();

class CScannerSettings_AV : public CLYNScannerSettingsBase
{
public:
	CScannerSettings_AV();

	// Keeps copies of both blocks process-wide, reads the installation's
	// options and resets the settings. The versions default to "X, X, X, X".
	bool Init(const InquiryBlock &inquiry, const NvramRecord &nvram, std::u16string_view driverVersion,
		  std::u16string_view twainVersion);

	// The same from raw buffers as the command layer hands them over;
	// false without touching anything when either is shorter than 167 bytes.
	bool Init(const uint8_t *inquiry, size_t inquirySize, const uint8_t *nvram, size_t nvramSize,
		  std::u16string_view driverVersion, std::u16string_view twainVersion);

	bool ConvertXmlToSettings(std::u16string_view currentSettings) override;
	bool ConvertXmlToSettings(SettingsDoc &current) override;

	const HwipFlags &GetHwipFlags() const { return m_hwip; }
	void SetHwipFlags(const HwipFlags &f) { m_hwip = f; }
	void SetCanUpdateFirmware(bool can) { m_canUpdateFirmware = can; }
	void SetTrayHeightSupported(bool on) { m_trayHeight = on; }
	bool GetTrayHeightSupported() const { return m_trayHeight; }
	const std::u16string &GetDefaultFirmwareVersion() const { return m_defaultFirmwareVersion; }
	// Whether the document has the three double-feed decision buttons.
	bool HasDfd3Buttons() const { return m_dfd3Buttons; }

protected:
	// What one image source's conversion works on.
	struct SourceInput {
		SettingsDoc &doc;
		XmlNode docSource;
		XmlNode imageSource;
		bool duplex;	      // two image sources are selected
		uint32_t maxWidth300; // scanner's maximum width, 1/300 inch (0: unknown)
	};
	virtual bool ConvertXmlToSettingsForSource(SourceInput &in, SourceParameters &out);
	bool ApplyNvData(SettingsDoc &doc) override;

	// The bytes per line of a width in pixels for an image mode.
	uint32_t BytesPerLine(uint64_t pixels, uint8_t mode) const;

	HwipFlags m_hwip;
	std::u16string m_driverVersion = u"X, X, X, X";
	std::u16string m_twainVersion = u"X, X, X, X";
	std::u16string m_defaultFirmwareVersion;
	bool m_canUpdateFirmware = false;
	bool m_trayHeight = false;
	bool m_dfd3Buttons = false;

private:
	// Converts parsed, or else text parsed here.
	bool Convert(SettingsDoc *parsed, std::u16string_view text);
	bool ConvertImpl(SettingsDoc *parsed, std::u16string_view text);
	// Logs message as an error; false.
	bool Failed(const char *message);

	// The parts of ApplyNvData that write one HardwareSettings element;
	// each logs what it could not write and returns false for it.
	bool WritePowerTimeouts(SettingsDoc &doc, const XmlNode &hw);
	bool WriteCounters(SettingsDoc &doc, const XmlNode &hw, const NvramFields &f);
	bool WriteModelIdentity(SettingsDoc &doc, const XmlNode &hw);
	bool WriteUnitIdentity(SettingsDoc &doc, const XmlNode &hw, const InquiryBlock &inquiry, const NvramFields &f);
	bool WriteSoftwareVersions(SettingsDoc &doc, const XmlNode &hw);
	bool WriteDates(SettingsDoc &doc, const XmlNode &hw, const NvramFields &f);

	// The steps of ConvertXmlToSettingsForSource, in the order it takes
	// them. Each decides one part of the window record (or the tables) and
	// fails, logged, when the settings lack what it needs.
	struct SourceConversion;
	bool ConvertOperatingMode(SourceConversion &c);
	bool ConvertDoubleFeedDetection(SourceConversion &c);
	void ConvertPaperHandling(SourceConversion &c);
	void ConvertSides(SourceConversion &c);
	void ConvertImageSourceOptions(SourceConversion &c);
	bool ConvertStreamAndImageMode(SourceConversion &c);
	bool ConvertResolution(SourceConversion &c);
	void ConvertScannerFilters(SourceConversion &c);
	bool ConvertCompression(SourceConversion &c);
	bool ConvertFrame(SourceConversion &c);
	void ConvertLineGeometry(SourceConversion &c);
	bool ConvertGammaTablesAndMatrix(SourceConversion &c);
	void ConvertLengthDetection(SourceConversion &c);
	bool ConvertInvert(SourceConversion &c);
	bool ConvertToneCurves(SourceConversion &c);
	bool ConvertExposure(SourceConversion &c);
	bool ConvertLineArt(SourceConversion &c);
	bool ConvertFilterByte(SourceConversion &c);
};

} // namespace m71k::settings
