// The scanner's settings model: the supported-settings document, the
// validation and storage of new current settings, and the current-settings
// document derived from it.
//
// CLYNScannerSettingsBase owns its documents and scan parameters. The
// scanner session creates one per scanner object (as the model class
// CM71kScannerSettings) and calls it from one thread at a time; nothing in
// it is locked. Texts go in and out as UTF-16. Results are the driver's
// result codes below, never exceptions.
//
// A SetCurrent that fails at any step leaves the supported document, the
// current document, the scan parameters and the stored power time-outs
// exactly as they were; Reset replaces them only when it succeeds.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/diag/diag.h"
#include "common/platform/usb/usb_backend.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/settings/image_math.h"
#include "lld/settings/settings_doc.h"
#include "lld/settings/window_record.h"

namespace m71k::settings {

// Driver result codes of the settings operations.
constexpr uint32_t kSettingsOk = 0;
constexpr uint32_t kSettingsFailed = 0x8002;   // the driver's document or the store failed
constexpr uint32_t kSettingsInvalid = 0x8004;  // the client's document is invalid; nothing applied
constexpr uint32_t kSettingsBadValue = 0x8006; // a gamma table or matrix text did not parse
constexpr uint32_t kSettingsAdjusted = 0x800C; // applied after adjustments

// Values of the model that the scanner object sets when it creates the
// settings object.
struct ModelConstants {
	std::u16string productName = u"Kovan M71k Scanner";
	std::u16string vendorName = u"Kovan Incorporated";
	std::u16string modelName = u"M71k";
	uint16_t usbVendorId = usb::kModelVendorId;
	uint16_t usbProductId = usb::kModelProductId;
	uint32_t settingsResource = 110;
	uint32_t metadataResource = 120;
	int32_t maxLength = 236000;	// 1/1000 inch
	int32_t overscanMargin = 500;	// 1/1000 inch
	int32_t overscanTopExtra = 200; // 1/1000 inch
	int32_t overscanBottomExtra = 200;
	int32_t jpegQualityMin = 24;
	int32_t jpegQualityMax = 87;
	uint16_t halftonePattern = 127; // gray and colour
};

// Pixel alignment and line-count multiples of the scanner object.
struct Geometry {
	uint32_t colorPixelAlign = 1;  // pixels per line rounded up to this (colour)
	uint32_t grayPixelAlign = 1;   // gray and line art
	uint32_t jpegLinesSimplex = 8; // lines rounded up to this with JPEG
	uint32_t jpegLinesDuplex = 8;
};

// The power time-outs in minutes and their limits.
struct PowerTimeouts {
	uint16_t sleep = 15;
	uint16_t off = 0;
	uint16_t erp = 15;
};
struct PowerLimits {
	bool set = false; // until the session sets them, the document's own attributes stay
	uint16_t sleepMin = 1, sleepMax = 120, sleepDefault = 15;
	uint16_t offMin = 0, offMax = 4320, offDefault = 0;
	uint16_t erpMin = 0, erpMax = 4320, erpDefault = 15;
};

// What the conversion of the current settings produces for one image source.
struct SourceParameters {
	WindowRecord record;
	GammaTable red {}, green {}, blue {};
	ColorMatrix matrix {};
	int32_t overscanTop = 0, overscanBottom = 0; // 1/1000 inch
	std::u16string imageSourceId;
	// Models with one ultrasonic sensor per position (left, centre,
	// right): whether the settings offer them, and each one on (1) or off.
	bool individualSensors = false;
	std::array<uint8_t, 3> ultrasonicSensors {};
};

struct ScanParameters {
	int count = 0; // image sources: 1 simplex, 2 duplex
	std::array<SourceParameters, 2> sources;
	bool flatbed = false; // the document source is a flatbed

	// The truncation lengths sent to the scanner before a job: how far
	// it scans beyond the leading (first) and trailing (second) edge of
	// a feeder page, which is the overscan the current settings ask for
	// (0 without overscan).
	uint16_t TruncationLength(bool second) const
	{
		const int32_t v = second ? sources[0].overscanBottom : sources[0].overscanTop;
		return static_cast<uint16_t>(std::clamp<int32_t>(v, 0, 0xFFFF));
	}
	// A double feed the job continued past leaves the scanner's
	// double-feed selection to be reset before the next sheet; the
	// settings ask for that while ultrasonic detection is on.
	bool DoubleFeedResetWanted() const
	{
		return count > 0 && (sources[0].record.U8(wr::kDoubleFeedFlags) & kDfdUltrasonicOn);
	}
};

class CLYNScannerSettingsBase : public diag::CLogState
{
public:
	CLYNScannerSettingsBase();
	~CLYNScannerSettingsBase() override;
	CLYNScannerSettingsBase(const CLYNScannerSettingsBase &) = delete;
	CLYNScannerSettingsBase &operator=(const CLYNScannerSettingsBase &) = delete;

	void SetModelConstants(const ModelConstants &c) { m_model = c; }
	const ModelConstants &GetModelConstants() const { return m_model; }
	// Takes the scanner object's geometry; the scan parameters of the
	// current settings are converted again with it.
	void SetGeometry(const Geometry &g);
	// Converts the current settings into scan parameters again, after
	// something the conversion reads besides them changed (the geometry,
	// the process-wide hardware data). false when the conversion failed;
	// the parameters are then as before.
	bool RefreshScanParameters();

	// Validates settings against the supported document and stores them.
	uint32_t SetCurrent(std::u16string_view settings);
	// Reloads the supported document from the resource, merges the
	// hardware data and rebuilds the current settings.
	bool Reset();
	// Reset from a given supported-settings text instead of the resource
	// (other models' documents, tests and benchmarks).
	bool ResetFrom(std::u16string_view supportedXml);
	// Rebuilds the current settings and scan parameters from the
	// supported document.
	bool UpdateCurrent();

	// false (out untouched) when no document is loaded.
	bool GetSupported(std::u16string &out) const;
	bool HasSupported() const;
	bool GetCurrent(std::u16string &out) const;

	// The parsed tables of image source `source` (0 or 1); size is the
	// number of entries each buffer holds (at least 256).
	bool GetGammaTable(uint8_t *red, uint8_t *green, uint8_t *blue, size_t size, int source = 0) const;
	bool GetMartix(uint16_t *matrix, int source = 0) const;
	const ScanParameters &GetScanParameters() const { return m_scan; }

	// The power time-outs SetCurrent accepted last (or the session set).
	PowerTimeouts GetPowerTimeouts() const { return m_timeouts; }
	void SetPowerSavingTime(uint16_t minutes) { m_timeouts.sleep = minutes; }
	void SetPowerOffTime(uint16_t minutes) { m_timeouts.off = minutes; }
	void SetERPTime(uint16_t minutes) { m_timeouts.erp = minutes; }
	void SetPowerLimits(const PowerLimits &l) { m_powerLimits = l; }

	// The node path of the store's context node: element names from the
	// document element down, each with [@ID="..."] and
	// [@DependsOnValue="..."] when present (values holding a double quote
	// are quoted so that the path still selects that node). The store's
	// cursor is left where it was. Empty without a context node.
	static std::u16string GetNodePath(MSXML6StoreSTL &store);
	static std::u16string GetNodePath(MSXML6StoreBSTR &store);

	// Whether the supported document offers a feeder and a flatbed source.
	bool HasFeederAndFlatbed() const { return m_feederAndFlatbed; }

	// Converts a current-settings text into scan parameters; on success
	// they replace the object's, otherwise nothing changes.
	virtual bool ConvertXmlToSettings(std::u16string_view currentSettings) = 0;
	// The same from a parsed current-settings document, which it only
	// reads.
	virtual bool ConvertXmlToSettings(SettingsDoc &current) = 0;

protected:
	// Merges hardware facts into a freshly loaded supported document.
	virtual bool ApplyNvData(SettingsDoc &doc);

	ModelConstants m_model;
	Geometry m_geometry;
	ScanParameters m_scan;
	PowerTimeouts m_timeouts;
	PowerLimits m_powerLimits;
	// The document source width limit when the scanner reports none
	// (1/1000 inch), read from the supported document before conversion.
	int64_t m_docMaxWidth = 8500;

private:
	struct Pending;
	uint32_t SetCurrentImpl(std::u16string_view settings);
	// resource: the text is the model's resource, whose tree the open may
	// have kept (XmlView::ReadKept) for this to take over.
	bool ResetTraced(std::u16string_view supportedXml, bool resource);
	bool ResetFromImpl(std::u16string_view supportedXml, bool resource);
	uint32_t ApplyDocument(SettingsDoc &work, SettingsDoc &in, Pending &pending);

	// The steps of ApplyDocument, one per kind of setting, each over the
	// pairs (node of the client's document, node of the working copy) of
	// its kind. Each returns kSettingsOk, kSettingsAdjusted or the error
	// that stops the update.
	using NodePairs = std::vector<std::pair<XmlNode, XmlNode>>;
	uint32_t ApplyEnums(SettingsDoc &work, SettingsDoc &in, const NodePairs &enums);
	uint32_t ApplyLists(SettingsDoc &work, SettingsDoc &in, const NodePairs &lists);
	uint32_t ApplyRanges(SettingsDoc &work, SettingsDoc &in, const NodePairs &ranges);
	uint32_t ApplyFrames(SettingsDoc &work, SettingsDoc &in, const NodePairs &frames);
	uint32_t ApplyFrame(SettingsDoc &work, SettingsDoc &in, const XmlNode &n, const XmlNode &w);
	uint32_t ApplyGammaTables(SettingsDoc &work, SettingsDoc &in, const NodePairs &gammas);
	uint32_t ApplyMatrices(SettingsDoc &work, SettingsDoc &in, const NodePairs &matrices);
	uint32_t ApplyPrinterStrings(SettingsDoc &work, SettingsDoc &in, const NodePairs &printer);
	uint32_t ApplyVazeveOptions(SettingsDoc &work, SettingsDoc &in, const NodePairs &vazeve);
	void TakePowerTimeouts(SettingsDoc &work, const XmlNode &workRoot, Pending &pending);

	// The current-settings document of supported, as text and parsed.
	bool BuildCurrent(SettingsDoc &supported, std::u16string &currentText,
			  std::unique_ptr<SettingsDoc> &currentDoc);
	void ApplyDisableButtons(SettingsDoc &doc);

	std::unique_ptr<SettingsDoc> m_supported;
	std::u16string m_currentText;
	// m_currentText parsed, for the conversions that follow a change of
	// geometry or inquiry data; null while there is no current text.
	std::unique_ptr<SettingsDoc> m_currentDoc;
	bool m_feederAndFlatbed = false;
};

} // namespace m71k::settings
