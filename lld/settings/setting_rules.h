// The numeric rules of setting validation, free of any XML: decimal
// numbers in millionths, range snapping with its output format, and the
// frame limits. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace m71k::settings {

// A decimal number in the "C" locale ("12", "-0.5", "1.001", "1e2") as a
// count of millionths, rounded to the nearest millionth. nullopt for empty,
// non-numeric, trailing garbage, infinite, NaN or values beyond +-9e12
// (whose millionths would not fit 64 bits).
std::optional<int64_t> ParseMillionths(std::u16string_view text);

// Number of decimal places a millionths value needs (0-6).
int DecimalPlaces(int64_t millionths);

struct RangeCheck {
	bool adjusted = false; // the value had to be replaced
	int64_t value = 0;     // the accepted value, in millionths
	std::string text;      // its text when adjusted
};

// Snaps value into [min, max] and onto the step grid that starts at min.
// A zero or negative step skips the grid check. The replacement text is
// "%d" when it and the step and minimum are whole numbers, otherwise fixed
// point with as many places as the most precise of them (at least one).
RangeCheck CheckRange(int64_t value, int64_t min, int64_t max, int64_t step);

// A frame in 1/1000 inch and the limits of its document source.
struct FrameValues {
	int64_t top = 0, left = 0, width = 0, length = 0;
};
struct FrameLimits {
	int64_t maxWidth = 0, minWidth = 0, minLength = 0, maxLength = 0;
};
struct FrameCheck {
	FrameValues values;
	bool topBad = false, leftBad = false, widthBad = false, lengthBad = false;
	// Top, left or width was replaced (a clamped length alone does not
	// count as an adjustment of the settings).
	bool adjusted = false;
};
FrameCheck CheckFrame(const FrameValues &in, const FrameLimits &limits);

} // namespace m71k::settings
