// A few element values read from a small, flat XML document without
// building it: every block of a scan brings its metadata document, and a
// full parse of each took about 27 us a block (3 ms a colour page side)
// for a dozen values. The reader takes only the plain form the driver
// writes: an optional XML declaration without an encoding, one root,
// elements holding either elements or text, names of letters, digits, '_',
// '-' and '.', text of printable ASCII without '&' and without carriage
// returns. Anything else (attributes, comments, entities, other
// characters, a wanted element given twice or holding elements) is
// declined, and the caller parses the document in full: where this reader
// answers, both readings agree (the metadata fuzz target checks it).
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace m71k::scan {

// The trimmed text of each wanted path ("/Result/Address/Side"), nullopt
// for a path the document lacks; nullopt as a whole when the document is
// not one this reader takes.
std::optional<std::vector<std::optional<std::u16string_view>>> ReadFlatXml(std::u16string_view doc,
									   std::span<const std::u16string_view> paths);

// The integer an element's text starts with, as the XML store reads it:
// blanks, a sign and digits, saturated to int; 0 when there are none.
int LeadingInt(std::u16string_view text);

} // namespace m71k::scan
