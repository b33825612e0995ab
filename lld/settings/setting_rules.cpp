/*
 * Implements the numeric setting rules. Values are kept as integer millionths so that bounds,
 * steps and values compare exactly. CheckRange formats a replacement text only when it changes the
 * value. CheckFrame resets a bad offset before checking the extent that depends on it.
 */
#include "lld/settings/setting_rules.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace m71k::settings {

std::optional<int64_t> ParseMillionths(std::u16string_view text)
{
	// Only ASCII can be part of a number; anything else is rejected here
	// rather than narrowed into something that happens to parse.
	std::string s;
	for (char16_t c : text) {
		if (c > 0x7F)
			return std::nullopt;
		s.push_back(static_cast<char>(c));
	}
	size_t b = s.find_first_not_of(" \t\r\n");
	size_t e = s.find_last_not_of(" \t\r\n");
	if (b == std::string::npos)
		return std::nullopt;
	const char *first = s.data() + b;
	const char *last = s.data() + e + 1;
	// from_chars accepts a leading minus but not a plus, so one plus sign is skipped here.
	if (*first == '+')
		first++;
	double v = 0;
	auto res = std::from_chars(first, last, v, std::chars_format::general);
	if (res.ec != std::errc() || res.ptr != last || !std::isfinite(v) || std::fabs(v) > 9e12)
		return std::nullopt;
	// Example: " 1.0005 " is trimmed and becomes 1000500.
	return static_cast<int64_t>(std::llround(v * 1e6));
}

int DecimalPlaces(int64_t millionths)
{
	int64_t frac = millionths % 1000000;
	if (frac == 0)
		return 0;
	int places = 6;
	// Each trailing zero of the fraction removes one place. For 1500000 the fraction is 500000,
	// five zeros are stripped, and 1 place remains.
	while (frac % 10 == 0) {
		frac /= 10;
		places--;
	}
	return places;
}

namespace {

std::string FormatMillionths(int64_t v, int places)
{
	char buf[64];
	if (places == 0) {
		std::snprintf(buf, sizeof(buf), "%" PRId64, v / 1000000);
	} else {
		char fmt[16];
		// For example, with places 2 the value 500000 prints as 0.50.
		std::snprintf(fmt, sizeof(fmt), "%%#.%df", places);
		std::snprintf(buf, sizeof(buf), fmt, static_cast<double>(v) / 1e6);
	}
	return buf;
}

} // namespace

RangeCheck CheckRange(int64_t value, int64_t min, int64_t max, int64_t step)
{
	RangeCheck r;
	r.value = value;
	if (value < min) {
		r.value = min;
	} else if (value > max) {
		r.value = max;
	} else if (step > 0 && (value - min) % step != 0) {
		// Off-grid values round down toward min. With min 0, step 250000 and value 600000 the
		// result is 500000, and max(2, 0, 1) places gives the text 0.50.
		r.value = min + (value - min) / step * step;
	}
	r.adjusted = r.value != value;
	if (r.adjusted) {
		int places =
			std::max({ DecimalPlaces(step > 0 ? step : 0), DecimalPlaces(min), DecimalPlaces(r.value) });
		r.text = FormatMillionths(r.value, places);
	}
	return r;
}

FrameCheck CheckFrame(const FrameValues &in, const FrameLimits &lim)
{
	FrameCheck c;
	c.values = in;
	FrameValues &v = c.values;
	if (v.top < 0 || v.top > lim.maxLength - lim.minLength) {
		c.topBad = true;
		v.top = 0;
	}
	if (v.left < 0 || v.left > lim.maxWidth - lim.minWidth) {
		c.leftBad = true;
		v.left = 0;
	}
	// This check uses the top as already reset. With maxLength 14000, top 2000 and length 13000,
	// the length becomes 12000.
	if (v.length < lim.minLength || v.top + v.length > lim.maxLength) {
		c.lengthBad = true;
		v.length = v.top + v.length > lim.maxLength ? lim.maxLength - v.top : lim.minLength;
	}
	if (v.width < lim.minWidth || v.left + v.width > lim.maxWidth) {
		c.widthBad = true;
		v.width = v.left + v.width > lim.maxWidth ? lim.maxWidth - v.left : lim.minWidth;
	}
	c.adjusted = c.topBad || c.leftBad || c.widthBad;
	return c;
}

} // namespace m71k::settings
