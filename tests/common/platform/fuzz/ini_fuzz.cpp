// Profile files come from installers and users' editors. Any bytes must
// parse; a file must be written back byte for byte; a write must change the
// one value it writes and nothing else a reader sees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "common/platform/ini_internal.h"

using namespace m71k;

namespace {

void Check(bool ok)
{
	if (!ok)
		std::abort();
}

std::u16string Fold(std::u16string s)
{
	for (char16_t &c : s)
		c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
	return s;
}

// Everything a reader can see: each section's keys and their values.
std::map<std::pair<std::u16string, std::u16string>, std::optional<std::u16string>> View(const ini::Document &doc)
{
	std::map<std::pair<std::u16string, std::u16string>, std::optional<std::u16string>> view;
	for (const auto &section : doc.Sections()) {
		for (const auto &key : doc.Keys(section)) {
			const ini::Line *line = doc.Find(section, key);
			Check(line != nullptr);
			view[{ Fold(section), Fold(key) }] =
				line->hasValue ? std::optional<std::u16string>(line->value) : std::nullopt;
		}
	}
	return view;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string bytes(reinterpret_cast<const char *>(data), size);
	ini::Document doc = ini::Parse(bytes);

	const auto out = ini::Serialize(doc);
	Check(out.has_value());
	const bool utf16 = doc.encoding == ini::Encoding::Utf16Le || doc.encoding == ini::Encoding::Utf16Be;
	// Exceptions: an odd last byte of a UTF-16 file is no character, and an
	// empty file is a new one, written as UTF-16LE with its BOM.
	if (size > 0 && !(utf16 && size % 2 == 1))
		Check(*out == bytes);

	// Write one value and read everything back through a round trip.
	auto before = View(doc);
	const std::u16string section = u"Fuzz", key = u"Key", value = u"v=1;x";
	doc.Set(section, key, value);
	const auto written = ini::Serialize(doc);
	if (!written)
		return 0; // the file's encoding cannot hold the value: refused, not mangled
	const ini::Document again = ini::Parse(*written);
	const ini::Line *line = again.Find(section, key);
	Check(line && line->hasValue && line->value == value);
	auto after = View(again);
	before.erase({ Fold(section), Fold(key) });
	after.erase({ Fold(section), Fold(key) });
	Check(before == after);
	return 0;
}
