// GenerateMetaData: the metadata document of one block that Read returns.
//
// Fills the driver's metadata template (XML resource 120) with values from
// the block's window record, the pipeline's per-side counters and the
// current settings document, and returns the document text. Two forms: the
// general one, and the one for duplex scans whose sides arrive interleaved
// in groups of lines (side "Both"). A pure function of its inputs; any
// thread. Failures are logged with the store operation that failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lld/settings/window_record.h"

namespace m71k {
class MSXML6StoreSTL;
}

namespace m71k::lld {
class DriverLog;
}

namespace m71k::pipeline {

struct MetadataInputs;
bool GenerateMetaData(const MetadataInputs &in, std::u16string &out, lld::DriverLog &log);

// What stays the same between the blocks of a job, kept so that a block's
// document costs a few number conversions: the current settings document
// parsed once, and the document laid out once per shape (side, end of
// image, window) and cut at the fields that change from block to block.
// Owned by the pipeline; one thread.
class SettingsCache
{
public:
	SettingsCache();
	~SettingsCache();
	// The parsed store for this text, parsed again only when the text
	// differs from the last one; null when it does not parse. A non-zero
	// version is the caller's promise that the text is the one it gave
	// with that version before (the text is then not compared).
	MSXML6StoreSTL *Get(std::u16string_view text, uint64_t version = 0);

private:
	friend bool GenerateMetaData(const MetadataInputs &, std::u16string &, lld::DriverLog &);
	struct Shape;
	static constexpr size_t kMaxShapes = 16;
	const Shape *Find(const MetadataInputs &in) const;
	bool AddShape(const MetadataInputs &in, const std::u16string &expected, lld::DriverLog &log);

	std::u16string m_text;
	std::unique_ptr<MSXML6StoreSTL> m_store;
	bool m_ok = false;
	uint64_t m_version = 0;
	std::vector<std::unique_ptr<Shape>> m_shapes;
};

struct MetadataInputs {
	const settings::WindowRecord *window = nullptr;
	uint32_t lines = 0; // lines of the block
	uint64_t bytes = 0; // bytes of the block
	bool endOfImage = false;
	bool back = false;	    // the side the block belongs to
	bool otherSideText = false; // report the other side's name (flagged first sheet, simplex)
	bool interleaved = false;   // duplex in line groups, not JPEG
	std::u16string_view documentSource = u"ADF";
	uint32_t pixelWidth = 0;   // reported by the scanner (JPEG, crop)
	uint32_t scannerLines = 0; // reported by the scanner (JPEG, crop)
	uint32_t mcu = 0;
	bool blank = false;
	// Counters of the block's side before this block, and its end line.
	uint64_t sideLinesBefore = 0;
	uint64_t sideBytesBefore = 0;
	uint64_t sideLines = 0; // after this block
	uint64_t sideBytes = 0; // after this block
	uint64_t endLine = 0;	// content-length mode: the side's end line (0 none)
	bool contentLength = false;
	uint32_t bytesPerLine = 0;
	uint32_t pageCounter = 1;
	uint32_t imageFromStream = 1;
	bool overScan = false;
	uint32_t doubleFeedRecord = 0;
	std::u16string doubleFeedText;
	std::u16string_view currentSettings; // the current settings document
	SettingsCache *cache = nullptr;	     // optional: keeps it parsed between calls
	uint64_t settingsVersion = 0;	     // with cache: non-zero while currentSettings is unchanged
	std::u16string_view templateText;    // resource 120 without its byte-order mark
};

// true with out set to the document; false (logged) when a store step fails.
bool GenerateMetaData(const MetadataInputs &in, std::u16string &out, lld::DriverLog &log);

} // namespace m71k::pipeline
