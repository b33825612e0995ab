/*
 * Parses counter documents, turns serials into registry key names, writes counters under the
 * counter key, and looks up sleep times. ParseCounterRecord uses ParseCount for each named
 * counter. CounterStore::Write stores the record below the key that SerialKeyName derives from its
 * serial.
 */
#include "halsvc/counters.h"

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "halrpc/instances.h"

namespace m71k::halsvc {

bool ParseCounterRecord(std::u16string_view doc, CounterRecord &out)
{
	MSXML6StoreSTL s;
	if (doc.empty() || !s.ParseXML(doc) || !s.SeekRootNode() || !s.SetContext(u"/LYNScanner"))
		return false;
	CounterRecord r;
	for (size_t i = 0; i < kCounterNames.size(); ++i) {
		std::u16string text;
		// A missing element counts as 0; text that ParseCount rejects leaves the value empty, and
		// Write skips it.
		r.values[i] =
			s.GetString(u"/LYNScanner/" + std::u16string(kCounterNames[i]), text) ? ParseCount(text) : 0u;
	}
	if (!s.GetString(u"/LYNScanner/SerialNumber", r.serial))
		r.serial.clear();
	out = std::move(r);
	return true;
}

std::optional<uint32_t> ParseCount(std::u16string_view text)
{
	size_t i = 0;
	while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
		++i;
	bool negative = false;
	if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
		negative = text[i++] == u'-';
	uint64_t v = 0;
	// Leading blanks and one sign are skipped, and parsing stops at the first non-digit, so " 12x"
	// gives 12; a value past 0xFFFFFFFF, or any negative other than zero, gives nullopt.
	for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
		v = v * 10 + static_cast<uint64_t>(text[i] - u'0');
		if (v > 0xFFFFFFFFull)
			return std::nullopt;
	}
	if (negative && v != 0)
		return std::nullopt;
	return static_cast<uint32_t>(v);
}

std::u16string SerialKeyName(std::u16string_view serial)
{
	static constexpr size_t kMax = 64;
	static constexpr char kHex[] = "0123456789ABCDEF";
	const std::string utf8 = ToUtf8Lossy(serial);
	std::u16string out;
	for (size_t i = 0; i < utf8.size(); ++i) {
		const auto c = static_cast<unsigned char>(utf8[i]);
		// Letters, digits, '_', '-' and a '.' that is not first are kept; other bytes become %XX,
		// so "A/B" becomes "A%2FB".
		const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
				  c == '_' || c == '-' || (c == '.' && i > 0);
		std::u16string piece;
		if (keep)
			piece = char16_t(c);
		else
			piece = { u'%', char16_t(kHex[c >> 4]), char16_t(kHex[c & 15]) };
		// Stops before a piece would pass 64 characters, so a %XX escape is never cut in half.
		if (out.size() + piece.size() > kMax)
			break;
		out += piece;
	}
	return out;
}

DWORD CounterStore::Write(const CounterRecord &record, uint32_t *written)
{
	if (written)
		*written = 0;
	std::u16string path(halrpc::kCounterKey);
	path += u"\\";
	path += SerialKeyName(record.serial);
	std::lock_guard lock(m_mutex);
	RegistryKey key;
	if (DWORD rc = RegistryKey::Create(Hive::LocalMachine, path, key); rc != ERROR_SUCCESS)
		return rc;
	if (DWORD rc = key.BeginTransaction(); rc != ERROR_SUCCESS)
		return rc;
	uint32_t count = 0;
	for (size_t i = 0; i < kCounterNames.size(); ++i) {
		if (!record.values[i])
			continue;
		// A value not stored yet is always written (even 0xFFFFFFFF).
		uint32_t stored = 0;
		// Unchanged values are not rewritten, so *written counts only the values that changed.
		if (key.GetDword(kCounterNames[i], stored) == ERROR_SUCCESS && stored == *record.values[i])
			continue;
		if (DWORD rc = key.SetDword(kCounterNames[i], *record.values[i]); rc != ERROR_SUCCESS) {
			// On any failure the transaction is rolled back and *written stays 0.
			key.Rollback();
			return rc;
		}
		++count;
	}
	if (DWORD rc = key.Commit(); rc != ERROR_SUCCESS) {
		key.Rollback();
		return rc;
	}
	if (written)
		*written = count;
	return ERROR_SUCCESS;
}

bool GetSleepTime(std::u16string_view model, uint32_t &extended, uint32_t &maximum)
{
	extended = 0;
	std::u16string path(halrpc::kMakerKey);
	path += u"\\";
	path += model;
	path += u"\\SleepTime";
	RegistryKey key;
	if (RegistryKey::Open(Hive::LocalMachine, path, key) != ERROR_SUCCESS)
		return false;
	if (key.GetDword(u"ExtendedSleepTime", extended) != ERROR_SUCCESS)
		extended = 0;
	if (key.GetDword(u"Max", maximum) != ERROR_SUCCESS)
		extended = 0;
	uint32_t minimum = 0;
	if (key.GetDword(u"Min", minimum) != ERROR_SUCCESS)
		extended = 0;
	// True only when the key opens, ExtendedSleepTime is nonzero, and Max and Min both read and
	// match.
	if (maximum != minimum)
		extended = 0;
	return extended != 0;
}

} // namespace m71k::halsvc
