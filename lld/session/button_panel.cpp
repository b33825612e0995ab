// ButtonPanel: button slots, double-feed button decisions and the LCD
// string and display tables.
#include "lld/session/button_panel.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/platform/byte_order.h"
#include "common/platform/utf.h"
#include "lld/core/abilities.h"
#include "lld/session/module_state.h"
#include "lld/session/result_codes.h"

namespace m71k::lld {

namespace {

constexpr size_t kLcdRecordSize = 265;
constexpr size_t kLcdRecordTextOffset = 11;
constexpr size_t kLcdDisplayEntrySize = 1086;
constexpr size_t kLcdMaxChars = 254;

char16_t Lower(char16_t c)
{
	return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (Lower(a[i]) != Lower(b[i]))
			return false;
	return true;
}

int LanguageIndex(uint32_t language)
{
	for (size_t i = 0; i < kLcdLanguageIds.size(); ++i)
		if (kLcdLanguageIds[i] == language)
			return static_cast<int>(i);
	return -1;
}

} // namespace

std::string Utf8(BSTR s)
{
	return ToUtf8Lossy(U16View(s));
}

// Keeps references only: the command object, the log and the owner's new-command-set flag must
// outlive the panel, and the flag is read on every call, so a later change to it takes effect
// without rebuilding the panel.
ButtonPanel::ButtonPanel(IVelantCommands &commands, const DriverLog &log, const bool &newCommandSet)
    : m_commands(commands), m_log(log), m_newCommandSet(newCommandSet)
{
}

// ---- buttons ------------------------------------------------------------------

bool ButtonPanel::HasButtons()
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	// Without a cached inquiry block, the answer is false, whatever the model could do.
	return module.haveInquiry && DecodeAbilities(module.inquiry).buttons;
}

void ButtonPanel::ClearSlots()
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	module.buttonSlots.fill(0);
}

// After this, the next LoadLcdTable reads the table from the scanner again, because that method
// returns early only while the table is non-empty.
void ButtonPanel::ForgetAll()
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	module.lcdTable.clear();
	module.buttonSlots.fill(0);
}

// Each non-zero slot becomes one Button element and is cleared, so a second call reports only
// presses that arrived in between. State 2 is written as Long; any other non-zero state is written
// as Short. Every element carries the same module-wide function number.
std::u16string ButtonPanel::TakeEvents(bool flatbed)
{
	std::u16string doc = flatbed ? u"<Buttons DocumentSource='Flatbed'>\r\n" : u"<Buttons>\r\n";
	{
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		for (int i = 0; i < kButtonSlots; ++i) {
			const uint8_t state = module.buttonSlots[i];
			if (!state)
				continue;
			doc += u"<Button ID=\"" + ToUtf16Decimal(i) + u"\">\r\n";
			doc += u"<Event Function=\"" + ToUtf16Decimal(module.functionNumber) + u"\">" +
			       (state == 2 ? u"Long" : u"Short") + u"</Event>\r\n";
			doc += u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" + ToUtf16Decimal(i) +
			       u"\"]]]></XPath>\r\n";
			doc += u"</Button>\r\n";
			module.buttonSlots[i] = 0;
		}
	}
	doc += u"</Buttons>";
	return doc;
}

uint32_t ButtonPanel::TakeSlot(long number)
{
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	const uint32_t state = module.buttonSlots[number];
	module.buttonSlots[number] = 0;
	return state;
}

// A double-feed poll of one button type. The answer is always 0 except when the three-button
// GetDFDButton read fails. state is only ever set to 1; when nothing matches, it keeps the
// caller's value.
uint32_t ButtonPanel::PollDoubleFeed(std::u16string_view type, bool threeButtons, uint32_t &state)
{
	if (threeButtons) {
		// The scanner is asked only while no earlier answer is cached. A read that did not match
		// the polled type stays in m_dfdState, so a poll for another type can still claim it.
		if (m_dfdState == 0) {
			uint32_t read = 0;
			if (!m_newCommandSet || !m_commands.GetDFDButton(read)) {
				m_log.Error("PollButton failed because GetDFDButton failed");
				return m_commands.LastError();
			}
			m_dfdState = read;
		}
		if (m_dfdState == 0)
			return 0;
		// DFDIgnore maps to 1 and DFDStop to 3. Any other type, DFDRetry included, maps to 2.
		const uint32_t wanted = type == u"DFDIgnore" ? 1 : type == u"DFDStop" ? 3 : 2;
		if (m_dfdState == wanted) {
			m_commands.SendResetDFDSelection();
			state = 1;
			m_dfdState = 0;
		}
		return 0;
	}

	// On the two-button path a retry is never reported. Ignore claims the first slot holding 1,
	// and every other type claims the first slot holding 2.
	if (type == u"DFDRetry")
		return 0;
	const uint8_t wanted = type == u"DFDIgnore" ? 1 : 2;
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	for (auto &slot : module.buttonSlots) {
		if (slot == wanted) {
			slot = 0;
			state = 1;
			break;
		}
	}
	return 0;
}

// ---- LCD ---------------------------------------------------------------------

bool ButtonPanel::LoadLcdTable()
{
	// The emptiness check holds the lock, but both device reads run without it. The table is only
	// stored under the lock afterwards.
	auto &module = ModuleState::Get();
	{
		std::lock_guard<std::mutex> lock(module.lock);
		if (!module.lcdTable.empty())
			return true;
	}
	LcdHeader header {};
	if (!m_commands.ReadLCDStringInfoHeader(header)) {
		m_log.Error("ReadLCDStringInfoHeader failed\n");
		return false;
	}
	uint16_t count;
	uint32_t language;
	// The interface gives these header fields in host order, so a plain memcpy reads them. The
	// count decides the table size; a count of 0 reads the header alone.
	std::memcpy(&count, &header[8], sizeof(count));
	std::memcpy(&language, &header[4], sizeof(language));
	std::vector<uint8_t> table(kLcdEntrySize * count + kLcdTableHeader);
	if (!m_commands.ReadLCDSpecifyStringDataAll(table.data(), static_cast<uint32_t>(table.size()))) {
		m_log.Error("ReadLCDSpecifyStringDataAll failed\n");
		return false;
	}
	std::lock_guard<std::mutex> lock(module.lock);
	module.lcdTable = std::move(table);
	module.activeLcdLanguage = language;
	return true;
}

// Language 0 becomes 1033. A language whose low byte is 4 becomes 2052 for 0x0804 or 0x1004, and
// 1028 otherwise. After that, a two-letter code in strIn overrides the number.
uint32_t ButtonPanel::SetLcdLanguage(BSTR strIn, uint32_t language)
{
	if (language == 0)
		language = 1033;
	else if ((language & 0xFF) == 4)
		language = (language == 0x0804 || language == 0x1004) ? 2052 : 1028;
	if (strIn) {
		std::u16string text(U16View(strIn));
		for (auto &c : text)
			c = Lower(c);
		static constexpr std::pair<std::u16string_view, uint32_t> kCodes[] = {
			{ u"ru", 1049 }, { u"fr", 1036 }, { u"it", 1040 }, { u"de", 1031 },
			{ u"es", 1034 }, { u"zh", 2052 }, { u"tr", 1055 },
		};
		for (const auto &[code, id] : kCodes) {
			bool found = false;
			// A code counts only where it starts at an even offset of the lowercased text. The
			// first code of kCodes found wins, so the table's order decides ties.
			for (size_t pos = text.find(code); pos != std::u16string::npos; pos = text.find(code, pos + 1))
				if (pos % 2 == 0) {
					found = true;
					break;
				}
			if (found) {
				language = id;
				break;
			}
		}
	}

	int index = -1;
	for (size_t i = 0; i < kLcdLanguageIds.size(); ++i) {
		const uint32_t id = kLcdLanguageIds[i];
		const bool chinese = (id & 0x3FF) == 4;
		// Chinese entries must match the whole id. Other entries match when the low 10 bits agree,
		// so any sublanguage selects the entry.
		if (chinese ? id == language : (id & 0x3FF) == (language & 0x3FF)) {
			index = static_cast<int>(i);
			break;
		}
	}
	if (index < 0)
		return kLldBadParameter;
	language = kLcdLanguageIds[index];

	auto &module = ModuleState::Get();
	{
		std::lock_guard<std::mutex> lock(module.lock);
		const auto &table = module.lcdTable;
		int matched = 0;
		// For each string id from 4001, the first table entry with that id is decoded: the id sits
		// at entry offset 7 in host order, and the text is big-endian UTF-16 from offset 13, up to
		// 127 units or a zero.
		for (int j = 0; j < kLcdStrings; ++j) {
			const uint16_t wanted = static_cast<uint16_t>(4001 + j);
			for (size_t off = kLcdTableHeader; off + kLcdEntrySize <= table.size(); off += kLcdEntrySize) {
				uint16_t id;
				std::memcpy(&id, &table[off + 7], sizeof(id));
				if (id != wanted)
					continue;
				std::u16string text;
				for (size_t k = 0; k < 127 && off + 13 + 2 * k + 1 < off + kLcdEntrySize; ++k) {
					const char16_t c = static_cast<char16_t>(table[off + 13 + 2 * k] << 8 |
										 table[off + 14 + 2 * k]);
					if (!c)
						break;
					text.push_back(c);
				}
				if (text == module.builtinLcd[index][j])
					++matched;
				break;
			}
		}
		// If every built-in string is already on the scanner and the language is unchanged,
		// nothing is sent.
		if (matched == kLcdStrings && module.activeLcdLanguage == language)
			return 0;
		module.activeLcdLanguage = language;
	}
	if (!m_newCommandSet || !m_commands.SendLCDStringInfoHeader(language)) {
		m_log.Error("SendLCDStringInfoHeader failed\n");
		return m_commands.LastError();
	}
	{
		std::lock_guard<std::mutex> lock(module.lock);
		// Clearing the table here makes LoadLcdTable fetch the table for the new language instead
		// of returning the cached one.
		module.lcdTable.clear();
	}
	if (!LoadLcdTable())
		return m_commands.LastError();
	return 0;
}

uint32_t ButtonPanel::SendLcdText(const uint8_t *pIn, size_t stSizeIn, BSTR strIn, uint32_t timeoutMs)
{
	if (!pIn || stSizeIn < 4)
		return kLldBadParameter;
	// The first four bytes, read little-endian, are the mode. Only mode 2 also replaces the
	// built-in strings of the active language.
	const uint32_t mode = bytes::LoadLe32({ pIn, 4 });
	const std::u16string_view text = U16View(strIn);

	// Records: TAB TAB display TAB second, the next starting at the TAB
	// TAB that ends the second text.
	struct Record {
		std::u16string_view display, second;
	};
	std::vector<Record> records;
	// For example, "\t\tA\tB\t\tC" gives two records: {A, B} and {C, empty}. At most kLcdStrings
	// records are taken, and any text after them is ignored.
	size_t pos = text.find(u"\t\t");
	while (pos != std::u16string_view::npos && records.size() < kLcdStrings) {
		const size_t start = pos + 2;
		const size_t tab = text.find(u'\t', start);
		if (tab == std::u16string_view::npos) {
			records.push_back({ text.substr(start), {} });
			break;
		}
		const size_t next = text.find(u"\t\t", tab + 1);
		records.push_back({ text.substr(start, tab - start),
				    text.substr(tab + 1, next == std::u16string_view::npos ? next : next - tab - 1) });
		pos = next;
	}
	for (const auto &r : records)
		if (r.display.size() > kLcdMaxChars || r.second.size() > kLcdMaxChars)
			return kLldBadXmlValue;

	auto &module = ModuleState::Get();
	int index;
	{
		std::lock_guard<std::mutex> lock(module.lock);
		index = LanguageIndex(module.activeLcdLanguage);
		// An unknown active language falls back to the built-in strings at index 2. A built-in
		// string is replaced only when it differs ignoring ASCII case.
		if (index < 0)
			index = 2;
		if (mode == 2)
			for (size_t j = 0; j < records.size(); ++j)
				if (!EqualNoCase(module.builtinLcd[index][j], records[j].display))
					module.builtinLcd[index][j] = std::u16string(records[j].display);
	}

	m_commands.SetCommandTimeout(timeoutMs);
	// Only display texts are sent, one record per string id from 4001. A failure returns at once,
	// and the records before it stay sent.
	for (size_t j = 0; j < records.size(); ++j) {
		// The record holds 127 UTF-16 units; longer texts are cut.
		const std::u16string_view display =
			records[j].display.substr(0, (kLcdRecordSize - kLcdRecordTextOffset) / 2);
		uint8_t record[kLcdRecordSize] = {};
		const uint16_t id = static_cast<uint16_t>(4001 + j);
		const uint16_t bytes = static_cast<uint16_t>(display.size() * 2);
		// The id goes in bytes 5–6 and the text's byte count in bytes 9–10, both big-endian. Byte
		// 7 is set to 1.
		record[5] = static_cast<uint8_t>(id >> 8);
		record[6] = static_cast<uint8_t>(id);
		record[7] = 1;
		record[9] = static_cast<uint8_t>(bytes >> 8);
		record[10] = static_cast<uint8_t>(bytes);
		for (size_t k = 0; k < display.size(); ++k) {
			record[kLcdRecordTextOffset + 2 * k] = static_cast<uint8_t>(display[k] >> 8);
			record[kLcdRecordTextOffset + 2 * k + 1] = static_cast<uint8_t>(display[k]);
		}
		if (!m_newCommandSet || !m_commands.SendLCDSpecifyStringData(record)) {
			m_log.Error("SendLCDSpecifyStringData failed\n");
			return m_commands.LastError();
		}
	}
	return 0;
}

uint32_t ButtonPanel::WriteLcdRecord(const uint8_t *pIn, size_t stSizeIn, BSTR strIn, uint32_t timeoutMs)
{
	if (!strIn)
		return kLldNotImplemented;
	const std::string request = Utf8(strIn);
	unsigned function = 0, number = 0;
	int consumed = 0;
	// The request must be exactly "F<function>N<number>". "F3N2", for example, gives value 4003
	// and needs stSizeIn of 2 × 1086 = 2172.
	if (std::sscanf(request.c_str(), "F%uN%u%n", &function, &number, &consumed) != 2 ||
	    static_cast<size_t>(consumed) != request.size())
		return kLldNotImplemented;
	// The record's entry count is one byte and every entry is a fixed
	// size: a buffer that does not hold exactly that many entries would
	// make the scanner read past what was sent.
	if (function > 0xFFFF - 4000 || number == 0 || number > 0xFF || !pIn ||
	    stSizeIn != number * kLcdDisplayEntrySize) {
		m_log.Error("WriteLCDRecord failed because stSizeIn = %zu does not hold %u records", stSizeIn, number);
		return kLldBadParameter;
	}
	if (!m_newCommandSet)
		return m_commands.LastError();
	// The record is a 10-byte header followed by the entries. The value goes in bytes 7–8, low
	// byte first, and the entry count in byte 9.
	std::vector<uint8_t> record(stSizeIn + 10);
	const uint16_t value = static_cast<uint16_t>(function + 4000);
	record[7] = static_cast<uint8_t>(value);
	record[8] = static_cast<uint8_t>(value >> 8);
	record[9] = static_cast<uint8_t>(number);
	std::memcpy(record.data() + 10, pIn, stSizeIn);
	m_commands.SetCommandTimeout(timeoutMs);
	if (!m_commands.SendLCDDisplayData(value, record.data(), record.size())) {
		m_log.Error("ResetScannerCounter failed because SendNVRAM failed");
		return m_commands.LastError();
	}
	return 0;
}

uint32_t ButtonPanel::SendLcdString(uint16_t number, uint64_t text, uint32_t timeoutMs)
{
	// The payload is the text's bytes themselves, never an address: a
	// number from another process must not be followed as a pointer.
	uint8_t record[kLcdRecordSize] = {};
	uint8_t chars[8];
	// The eight bytes are taken in host memory order. The length runs to the first zero byte, at
	// most 8.
	std::memcpy(chars, &text, sizeof(chars));
	size_t length = 0;
	while (length < sizeof(chars) && chars[length])
		++length;
	// Byte 2 is 1 and bytes 3–4 hold the record size big-endian. The number goes in bytes 5–6 and
	// the length in byte 8, and the raw text starts at offset 11.
	record[2] = 1;
	record[3] = static_cast<uint8_t>(kLcdRecordSize >> 8);
	record[4] = static_cast<uint8_t>(kLcdRecordSize);
	record[5] = static_cast<uint8_t>(number >> 8);
	record[6] = static_cast<uint8_t>(number);
	record[8] = static_cast<uint8_t>(length);
	std::memcpy(record + kLcdRecordTextOffset, chars, length);
	if (!m_newCommandSet)
		return m_commands.LastError();
	m_commands.SetCommandTimeout(timeoutMs);
	if (!m_commands.SendLCDSpecifyStringData(record))
		return m_commands.LastError();
	return 0;
}

} // namespace m71k::lld
