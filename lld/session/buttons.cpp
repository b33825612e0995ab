// CVUVOVovezeLLD: buttons, sensors, indicators, paper controls and the LCD.
#include <cstring>

#include "common/platform/byte_order.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xml_view.h"
#include "lld/session/module_state.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

namespace m71k::lld {

namespace {

constexpr uint32_t kButtonStatusTimeoutMs = 500;
constexpr size_t kLcdRecordSize = 265;
constexpr size_t kLcdRecordTextOffset = 11;
constexpr size_t kLcdDisplayEntrySize = 1086;
constexpr size_t kLcdMaxChars = 254;

std::string Utf8(BSTR s)
{
	return ToUtf8Lossy(U16View(s));
}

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

// "Button" + decimal number; false for anything else.
bool ParseButtonId(std::u16string_view id, long &number)
{
	constexpr std::u16string_view prefix = u"Button";
	if (id.substr(0, prefix.size()) != prefix)
		return false;
	const std::string rest = ToUtf8Lossy(id.substr(prefix.size()));
	if (rest.empty())
		return false;
	char *end = nullptr;
	number = std::strtol(rest.c_str(), &end, 10);
	return end != rest.c_str();
}

int LanguageIndex(uint32_t language)
{
	for (size_t i = 0; i < kLcdLanguageIds.size(); ++i)
		if (kLcdLanguageIds[i] == language)
			return static_cast<int>(i);
	return -1;
}

} // namespace

bool CVUVOVovezeLLD::LoadSupported(XmlView &query, const char *operation)
{
	std::u16string doc;
	if (!m_pSettings->GetSupported(doc)) {
		m_log.Error("%s failed because GetSupported failed", operation);
		return false;
	}
	if (!query.Parse(doc)) {
		m_log.Error("%s failed because ParseXML failed", operation);
		return false;
	}
	return true;
}

// ---- buttons ------------------------------------------------------------------

uint32_t CVUVOVovezeLLD::PollButtons(BSTR *pstrOut)
{
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("PollButton");
	if (!HasButtons()) {
		m_log.Error("PollButton failed because AbilityEx2 is %d", 0);
		return kLldBadXmlValue;
	}
	if (!m_pSettings->HasSupported()) {
		m_log.Error("PollButton failed because GetSupported failed");
		return kLldInternal;
	}

	std::u16string doc = m_pSettings->IsFlatbed() ? u"<Buttons DocumentSource='Flatbed'>\r\n" : u"<Buttons>\r\n";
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
	*pstrOut = Bstr(doc).Detach();
	return 0;
}

uint32_t CVUVOVovezeLLD::PollButton(uint32_t *pulState, BSTR strButton)
{
	*pulState = 0;
	if (!HasButtons()) {
		m_log.Error("PollButton failed because AbilityEx2 is %d", 0);
		return kLldBadXmlValue;
	}
	XmlView q;
	if (!LoadSupported(q, "PollButton"))
		return kLldInternal;
	const XmlView::Node button = q.Select(q.Root(), U16View(strButton));
	if (!button) {
		m_log.Error("PollButton failed because SetContext failed - %s", Utf8(strButton).c_str());
		return kLldBadXmlValue;
	}
	const std::u16string type = q.Attr(button, u"Type").value_or(u"");

	if (type != u"DFDIgnore" && type != u"DFDStop" && type != u"DFDRetry") {
		if (m_ulStatus.load() != kStatusLocked)
			return WrongStatus("PollButton");
		const auto id = q.Attr(button, u"ID");
		if (!id) {
			m_log.Error("PollButton failed to GetAttribute ID");
			return kLldInternal;
		}
		long number;
		if (!ParseButtonId(*id, number)) {
			m_log.Error("PollButton failed because of bad format of strN - %s", ToUtf8Lossy(*id).c_str());
			return kLldInternal;
		}
		if (number < 0 || number >= kButtonSlots) {
			m_log.Error("PollButton failed because of bad button index - %ld", number);
			return kLldBadXmlValue;
		}
		auto &module = ModuleState::Get();
		std::lock_guard<std::mutex> lock(module.lock);
		*pulState = module.buttonSlots[number];
		module.buttonSlots[number] = 0;
		return 0;
	}

	if (q.AttrIs(button, u"SubType", u"DFD3Button")) {
		if (m_dfdState == 0) {
			uint32_t state = 0;
			if (!m_bNewCommandSet || !m_VelantScanner->GetDFDButton(state)) {
				m_log.Error("PollButton failed because GetDFDButton failed");
				return m_VelantScanner->LastError();
			}
			m_dfdState = state;
		}
		if (m_dfdState == 0)
			return 0;
		const uint32_t wanted = type == u"DFDIgnore" ? 1 : type == u"DFDStop" ? 3 : 2;
		if (m_dfdState == wanted) {
			m_VelantScanner->SendResetDFDSelection();
			*pulState = 1;
			m_dfdState = 0;
		}
		return 0;
	}

	if (type == u"DFDRetry")
		return 0;
	const uint8_t wanted = type == u"DFDIgnore" ? 1 : 2;
	auto &module = ModuleState::Get();
	std::lock_guard<std::mutex> lock(module.lock);
	for (auto &slot : module.buttonSlots) {
		if (slot == wanted) {
			slot = 0;
			*pulState = 1;
			break;
		}
	}
	return 0;
}

// ---- sensors and indicators -----------------------------------------------------

uint32_t CVUVOVovezeLLD::PollSensor(uint32_t *pulState, BSTR strSensor)
{
	*pulState = 0;
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("PollSensor");
	XmlView q;
	if (!LoadSupported(q, "PollSensor"))
		return kLldInternal;
	const XmlView::Node sensor = q.Select(q.Root(), U16View(strSensor));
	if (!sensor) {
		m_log.Error("PollSensor failed because SetContext failed - %s", Utf8(strSensor).c_str());
		return kLldBadXmlValue;
	}
	if (!q.AttrIs(sensor, u"Usage", u"Poll")) {
		m_log.Error("PollSensor failed because GetAttribute \"Usage\" failed");
		return kLldInternal;
	}
	const auto found = q.Attr(sensor, u"Type");
	if (!found) {
		m_log.Error("PollSensor failed because GetAttribute \"Type\" failed");
		return kLldInternal;
	}
	const std::u16string &type = *found;
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);

	if (type == u"Media") {
		// The document source three levels up (the document node above
		// the root counts as a level, as it has no attributes).
		XmlView::Node docSource = sensor;
		for (int level = 0; level < 3; ++level) {
			docSource = q.ParentNode(docSource);
			if (!docSource) {
				m_log.Error("PollSensor failed because SeekParent_%d failed", level);
				return kLldInternal;
			}
		}
		const std::u16string source = q.Attr(docSource, u"Type").value_or(u"");
		if (source != u"ADF" && source != u"Feeder") {
			m_log.Error("PollSensor failed because of unsupported document source");
			return kLldBadXmlValue;
		}
		uint8_t status = 0;
		if (!m_VelantScanner->MediaCheck(status)) {
			const uint32_t rc = m_VelantScanner->LastError();
			m_log.Error("PollSensor failed because MediaCheck failed with %d", rc);
			return rc;
		}
		if (status & 0x01) {
			if (source == u"ADF") {
				*pulState = (status & 0x30) == 0 ? 1 : 0;
			} else {
				const uint8_t want = q.AttrIs(docSource, u"ID", u"RearTray") ? 0x10 : 0x20;
				*pulState = (status & 0x30) == want ? 1 : 0;
			}
		}
		return 0;
	}
	if (type == u"Cover" || type == u"Lock") {
		if (m_VelantScanner->TestUnitReady())
			return 0;
		const uint32_t err = m_VelantScanner->LastError();
		if (err == (type == u"Cover" ? kScannerErrCoverOpen : kScannerErrLocked)) {
			*pulState = 1;
			return 0;
		}
		return err;
	}
	m_log.Error("PollSensor failed because of unrecognized sensor type or bad XPath");
	return kLldBadXmlValue;
}

uint32_t CVUVOVovezeLLD::GetIndicator(uint8_t *pOut, size_t *pstActualSizeOut, BSTR strIndicator)
{
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("GetIndicator");
	XmlView q;
	if (!LoadSupported(q, "GetIndicator"))
		return kLldInternal;
	const XmlView::Node indicator = q.Select(q.Root(), U16View(strIndicator));
	if (!indicator) {
		m_log.Error("GetIndicator failed because SetContext failed - %s", Utf8(strIndicator).c_str());
		return kLldBadXmlValue;
	}
	const auto found = q.Attr(indicator, u"Type");
	if (!found) {
		m_log.Error("GetIndicator failed to GetAttribute Type");
		return kLldInternal;
	}
	const std::u16string &type = *found;
	if (type != u"Segment") {
		m_log.Error("GetIndicator failed because of unsupported Type = %s", ToUtf8Lossy(type).c_str());
		return kLldBadXmlValue;
	}
	if (!pOut || !pstActualSizeOut || *pstActualSizeOut < 4) {
		m_log.Error("GetIndicator failed because *pstActualSizeOut = %zu",
			    pstActualSizeOut ? *pstActualSizeOut : 0);
		return kLldBadParameter;
	}
	ButtonStatusRecord record {};
	m_VelantScanner->SetCommandTimeout(kButtonStatusTimeoutMs);
	if (!m_VelantScanner->ReadButtonStatus(record)) {
		m_log.Error("GetIndicator failed because ReadButtonStatus failed");
		*pstActualSizeOut = 0;
		return m_VelantScanner->LastError();
	}
	const uint32_t function = record[6];
	std::memcpy(pOut, &function, sizeof(function));
	*pstActualSizeOut = 4;
	return 0;
}

uint32_t CVUVOVovezeLLD::SetIndicator(const uint8_t *pIn, size_t stSizeIn, BSTR strIndicator)
{
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("SetIndicator");
	if (!pIn || stSizeIn < 4) {
		m_log.Error("SetIndicator failed because *stSizeIn = %zu", stSizeIn);
		return kLldBadParameter;
	}
	const uint32_t value = bytes::LoadLe32({ pIn, 4 });
	if (value > 9) {
		m_log.Error("SetIndicator failed because *pIn = %u", value);
		return kLldBadParameter;
	}
	XmlView q;
	if (!LoadSupported(q, "SetIndicator"))
		return kLldInternal;
	const XmlView::Node indicator = q.Select(q.Root(), U16View(strIndicator));
	if (!indicator) {
		m_log.Error("SetIndicator failed because SetContext failed - %s", Utf8(strIndicator).c_str());
		return kLldBadXmlValue;
	}
	const auto found = q.Attr(indicator, u"Type");
	if (!found) {
		m_log.Error("SetIndicator failed to GetAttribute Type");
		return kLldInternal;
	}
	const std::u16string &type = *found;
	if (type != u"Segment" && type != u"LED") {
		m_log.Error("SetIndicator failed because of unsupported Type = %s", ToUtf8Lossy(type).c_str());
		return kLldBadXmlValue;
	}
	m_VelantScanner->SetCommandTimeout(kButtonStatusTimeoutMs);
	if (!m_VelantScanner->SendLEDNum(static_cast<uint8_t>(value))) {
		m_log.Error("SetIndicator failed because SendLEDNum failed");
		return m_VelantScanner->LastError();
	}
	return 0;
}

// ---- paper controls -------------------------------------------------------------

uint32_t CVUVOVovezeLLD::ExecControl(const uint8_t *pIn, size_t stSizeIn, BSTR strControl)
{
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("ExecControl");
	if (!pIn || stSizeIn < 4) {
		m_log.Error("ExecControl failed because stSizeIn = %zu", stSizeIn);
		return kLldBadParameter;
	}
	XmlView q;
	if (!LoadSupported(q, "ExecControl"))
		return kLldInternal;
	const XmlView::Node control = q.Select(q.Root(), U16View(strControl));
	if (!control) {
		m_log.Error("ExecControl failed because SetContext failed - %s", Utf8(strControl).c_str());
		return kLldBadXmlValue;
	}
	const auto name = q.Attr(control, u"Name");
	if (!name) {
		m_log.Error("ExecControl failed because GetAttribute Name");
		return kLldBadXmlValue;
	}
	if (*name != u"Control") {
		m_log.Error("ExecControl failed because of unsupported function - %s", ToUtf8Lossy(*name).c_str());
		return kLldBadXmlValue;
	}
	const auto found = q.Attr(control, u"Type");
	if (!found) {
		m_log.Error("ExecControl failed because GetAttribute \"Type\" failed");
		return kLldBadXmlValue;
	}
	const std::u16string &type = *found;
	const uint32_t value = bytes::LoadLe32({ pIn, 4 });
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);

	// A media check that fails is the answer: a control the scanner could
	// not carry out is not reported as done.
	auto mediaCheck = [&]() -> uint32_t {
		uint8_t status = 0;
		if (m_VelantScanner->MediaCheck(status))
			return 0;
		const uint32_t rc = m_VelantScanner->LastError();
		m_log.Error("ExecControl failed because MediaCheck failed with %d", rc);
		return rc ? rc : kLldInternal;
	};
	auto releaseReservation = [&] {
		if (m_job.reserved) {
			m_job.reserved = false;
			m_VelantScanner->ReleaseUnit(2);
		}
	};

	if (type == u"Load")
		return mediaCheck();
	if (type == u"Rewind" || type == u"Eject") {
		if (value == 0) {
			m_log.Info(type == u"Rewind" ? "Rewind (false) does nothing" : "Eject (false) does nothing");
			return 0;
		}
		if (const uint32_t rc = mediaCheck())
			return rc;
		if (type == u"Eject" && !m_bNewCommandSet)
			return m_VelantScanner->ObjectPosition() ? 0 : m_VelantScanner->LastError();
		m_VelantScanner->SetCommandTimeout(m_timeouts.longCommand);
		releaseReservation();
		if (!m_VelantScanner->ObjectPositionNew(type == u"Rewind" ? 2 : 1))
			return m_VelantScanner->LastError();
		return 0;
	}
	if (type == u"Lamp") {
		if (m_bNewCommandSet)
			return 0;
		if (!m_VelantScanner->LampControl(value != 0)) {
			m_log.Error("ExecControl failed because LampControl() failed");
			return m_VelantScanner->LastError();
		}
		return 0;
	}
	m_log.Error("ExecControl failed because of unsupported control");
	return kLldBadXmlValue;
}

// ---- LCD ---------------------------------------------------------------------

uint32_t CVUVOVovezeLLD::SetLCDLanguage(BSTR strIn, uint32_t language)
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
		if (matched == kLcdStrings && module.activeLcdLanguage == language)
			return 0;
		module.activeLcdLanguage = language;
	}
	if (!m_bNewCommandSet || !m_VelantScanner->SendLCDStringInfoHeader(language)) {
		m_log.Error("SendLCDStringInfoHeader failed\n");
		return m_VelantScanner->LastError();
	}
	{
		std::lock_guard<std::mutex> lock(module.lock);
		module.lcdTable.clear();
	}
	if (!LoadLcdTable())
		return m_VelantScanner->LastError();
	return 0;
}

uint32_t CVUVOVovezeLLD::SendLCDText(const uint8_t *pIn, size_t stSizeIn, BSTR strIn)
{
	if (!pIn || stSizeIn < 4)
		return kLldBadParameter;
	const uint32_t mode = bytes::LoadLe32({ pIn, 4 });
	const std::u16string_view text = U16View(strIn);

	// Records: TAB TAB display TAB second, the next starting at the TAB
	// TAB that ends the second text.
	struct Record {
		std::u16string_view display, second;
	};
	std::vector<Record> records;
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
		if (index < 0)
			index = 2;
		if (mode == 2)
			for (size_t j = 0; j < records.size(); ++j)
				if (!EqualNoCase(module.builtinLcd[index][j], records[j].display))
					module.builtinLcd[index][j] = std::u16string(records[j].display);
	}

	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	for (size_t j = 0; j < records.size(); ++j) {
		// The record holds 127 UTF-16 units; longer texts are cut.
		const std::u16string_view display =
			records[j].display.substr(0, (kLcdRecordSize - kLcdRecordTextOffset) / 2);
		uint8_t record[kLcdRecordSize] = {};
		const uint16_t id = static_cast<uint16_t>(4001 + j);
		const uint16_t bytes = static_cast<uint16_t>(display.size() * 2);
		record[5] = static_cast<uint8_t>(id >> 8);
		record[6] = static_cast<uint8_t>(id);
		record[7] = 1;
		record[9] = static_cast<uint8_t>(bytes >> 8);
		record[10] = static_cast<uint8_t>(bytes);
		for (size_t k = 0; k < display.size(); ++k) {
			record[kLcdRecordTextOffset + 2 * k] = static_cast<uint8_t>(display[k] >> 8);
			record[kLcdRecordTextOffset + 2 * k + 1] = static_cast<uint8_t>(display[k]);
		}
		if (!m_bNewCommandSet || !m_VelantScanner->SendLCDSpecifyStringData(record)) {
			m_log.Error("SendLCDSpecifyStringData failed\n");
			return m_VelantScanner->LastError();
		}
	}
	return 0;
}

uint32_t CVUVOVovezeLLD::WriteLCDRecord(const uint8_t *pIn, size_t stSizeIn, BSTR strIn)
{
	if (!strIn)
		return kLldNotImplemented;
	const std::string request = Utf8(strIn);
	unsigned function = 0, number = 0;
	int consumed = 0;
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
	if (!m_bNewCommandSet)
		return m_VelantScanner->LastError();
	std::vector<uint8_t> record(stSizeIn + 10);
	const uint16_t value = static_cast<uint16_t>(function + 4000);
	record[7] = static_cast<uint8_t>(value);
	record[8] = static_cast<uint8_t>(value >> 8);
	record[9] = static_cast<uint8_t>(number);
	std::memcpy(record.data() + 10, pIn, stSizeIn);
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (!m_VelantScanner->SendLCDDisplayData(value, record.data(), record.size())) {
		m_log.Error("ResetScannerCounter failed because SendNVRAM failed");
		return m_VelantScanner->LastError();
	}
	return 0;
}

uint32_t CVUVOVovezeLLD::SendLCDString(uint16_t number, uint64_t text)
{
	// The payload is the text's bytes themselves, never an address: a
	// number from another process must not be followed as a pointer.
	uint8_t record[kLcdRecordSize] = {};
	uint8_t chars[8];
	std::memcpy(chars, &text, sizeof(chars));
	size_t length = 0;
	while (length < sizeof(chars) && chars[length])
		++length;
	record[2] = 1;
	record[3] = static_cast<uint8_t>(kLcdRecordSize >> 8);
	record[4] = static_cast<uint8_t>(kLcdRecordSize);
	record[5] = static_cast<uint8_t>(number >> 8);
	record[6] = static_cast<uint8_t>(number);
	record[8] = static_cast<uint8_t>(length);
	std::memcpy(record + kLcdRecordTextOffset, chars, length);
	if (!m_bNewCommandSet)
		return m_VelantScanner->LastError();
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);
	if (!m_VelantScanner->SendLCDSpecifyStringData(record))
		return m_VelantScanner->LastError();
	return 0;
}

} // namespace m71k::lld
