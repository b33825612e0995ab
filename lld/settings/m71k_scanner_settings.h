// CM71kScannerSettings: the settings model of the Kovan M71k. Adds the
// model's rules to CScannerSettings_AV: the roller counter to clear, the
// ERP ability of later serial numbers, the models without the double-feed
// decision buttons, the line-art brightness trade-off and the limits of
// high resolutions and very long pages.
//
// Same threading and ownership as its bases.
#pragma once

#include "lld/settings/scanner_settings_av.h"

namespace m71k::settings {

class CM71kScannerSettings : public CScannerSettings_AV
{
public:
	CM71kScannerSettings();

	// The largest number of lines per page the scanner accepts at a
	// resolution.
	static uint32_t MaxLinesPerPage(uint32_t dpi);

protected:
	bool ApplyNvData(SettingsDoc &doc) override;
	bool ConvertXmlToSettingsForSource(SourceInput &in, SourceParameters &out) override;

private:
	// What the model changes in a converted record.
	void LimitHighResolution(const SourceInput &in, WindowRecord &r) const;
	void LimitLongPage(const SourceInput &in, SourceParameters &out) const;
};

} // namespace m71k::settings
