// CVUVOVovezeLLD: buttons, sensors, indicators, paper controls and the LCD,
// over its ButtonPanel.
#include <cstring>

#include "common/platform/byte_order.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xml_view.h"
#include "lld/session/button_panel.h"
#include "lld/session/module_state.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

namespace m71k::lld {

namespace {

// Timeout for the button-status read and the LED command, used in place of the model's command
// timeout.
constexpr uint32_t kButtonStatusTimeoutMs = 500;

// "Button" + decimal number; false for anything else.
bool ParseButtonId(std::u16string_view id, long &number)
{
	// Only the prefix and a leading number are checked: "Button12x" gives 12 and "Button-3" gives
	// -3, which the caller rejects, while "ButtonX" fails because strtol consumes nothing.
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

} // namespace

bool CVUVOVovezeLLD::LoadSupported(XmlView &query, const char *operation)
{
	std::u16string doc;
	// Each failure is logged under the caller's operation name and answered with false, which
	// every caller here turns into kLldInternal.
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
	// Only a locked scanner may poll. Taking the events clears their slots, so each press reaches
	// one poll.
	if (m_ulStatus.load() != kStatusLocked)
		return WrongStatus("PollButton");
	if (!ButtonPanel::HasButtons()) {
		m_log.Error("PollButton failed because AbilityEx2 is %d", 0);
		return kLldBadXmlValue;
	}
	if (!m_pSettings->HasSupported()) {
		m_log.Error("PollButton failed because GetSupported failed");
		return kLldInternal;
	}

	// Only whether the scanner is a flatbed is passed on; the Supported document is merely checked
	// to exist.
	const std::u16string doc = ButtonPanel::TakeEvents(m_pSettings->IsFlatbed());
	*pstrOut = Bstr(doc).Detach();
	return 0;
}

uint32_t CVUVOVovezeLLD::PollButton(uint32_t *pulState, BSTR strButton)
{
	*pulState = 0;
	// Buttons and the Supported document are checked before the status. The double-feed decision
	// types are answered in any status, other buttons only while locked.
	if (!ButtonPanel::HasButtons()) {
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
		// The slot comes from the ID attribute: ID="Button4" reads slot 4, and the read clears it.
		if (!ParseButtonId(*id, number)) {
			m_log.Error("PollButton failed because of bad format of strN - %s", ToUtf8Lossy(*id).c_str());
			return kLldInternal;
		}
		if (number < 0 || number >= kButtonSlots) {
			m_log.Error("PollButton failed because of bad button index - %ld", number);
			return kLldBadXmlValue;
		}
		*pulState = ButtonPanel::TakeSlot(number);
		return 0;
	}

	// SubType DFD3Button makes the panel use the scanner's three-button decision. Any other
	// subtype reads the button slots.
	return m_panel.PollDoubleFeed(type, q.AttrIs(button, u"SubType", u"DFD3Button"), *pulState);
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
	// Only sensors whose Usage is Poll are answered; a missing or different Usage is reported as
	// an internal failure.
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
	// Set before any command, so MediaCheck and TestUnitReady both run with the model's command
	// timeout.
	m_VelantScanner->SetCommandTimeout(m_timeouts.command);

	if (type == u"Media") {
		// The document source three levels up (the document node above
		// the root counts as a level, as it has no attributes).
		XmlView::Node docSource = sensor;
		// Walks up three parents to the document-source node whose Type is checked next. A missing
		// parent at any level is an internal failure that names the level.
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
		// With bit 0 clear the state stays 0. With it set, bits 4-5 decide. ADF answers 1 only
		// when both bits are clear. A Feeder wants 0x10 when its ID is RearTray and 0x20
		// otherwise. Example: status 0x21 gives 1 for a non-rear Feeder and 0 for ADF.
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
		// A ready unit answers state 0. The error that matches this sensor (cover open for Cover,
		// locked for Lock) gives state 1 with result 0. Any other error is returned as the result.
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
	// The buffer is checked after the XML checks, so a bad path is reported first. At least 4
	// bytes are needed for the one 32-bit value.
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
	// Byte 6 of the record is written as a 32-bit value in host byte order, and the size is set to
	// 4 whatever the buffer's size.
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
	// The value is read little-endian from the first 4 bytes, before any XML check; only 0..9
	// pass. For example, bytes 07 00 00 00 give 7, sent as one byte.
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
	// Segment and LED indicators both go to the same SendLEDNum command.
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
	// A 4-byte value is required for every control, Load included, though Load never reads it. It
	// is read little-endian once the XML checks pass.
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
	// Clears the job's reservation flag before releasing unit 2, so the unit is released only
	// once.
	auto releaseReservation = [&] {
		if (m_job.reserved) {
			m_job.reserved = false;
			m_VelantScanner->ReleaseUnit(2);
		}
	};

	// Load does nothing but the media check.
	if (type == u"Load")
		return mediaCheck();
	if (type == u"Rewind" || type == u"Eject") {
		// A zero value returns 0 without touching the scanner.
		if (value == 0) {
			m_log.Info(type == u"Rewind" ? "Rewind (false) does nothing" : "Eject (false) does nothing");
			return 0;
		}
		if (const uint32_t rc = mediaCheck())
			return rc;
		// On the older command set, Eject uses ObjectPosition with the normal timeout and keeps
		// the reservation. Rewind, and Eject on the new set, release the reservation and use
		// ObjectPositionNew with 2 or 1 under the long timeout.
		if (type == u"Eject" && !m_bNewCommandSet)
			return m_VelantScanner->ObjectPosition() ? 0 : m_VelantScanner->LastError();
		m_VelantScanner->SetCommandTimeout(m_timeouts.longCommand);
		releaseReservation();
		if (!m_VelantScanner->ObjectPositionNew(type == u"Rewind" ? 2 : 1))
			return m_VelantScanner->LastError();
		return 0;
	}
	if (type == u"Lamp") {
		// On the new command set Lamp answers 0 without sending anything.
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
	return m_panel.SetLcdLanguage(strIn, language);
}

uint32_t CVUVOVovezeLLD::SendLCDText(const uint8_t *pIn, size_t stSizeIn, BSTR strIn)
{
	// The LCD calls forward to the panel, and the ones that send to the scanner pass the model's
	// command timeout.
	return m_panel.SendLcdText(pIn, stSizeIn, strIn, m_timeouts.command);
}

uint32_t CVUVOVovezeLLD::WriteLCDRecord(const uint8_t *pIn, size_t stSizeIn, BSTR strIn)
{
	return m_panel.WriteLcdRecord(pIn, stSizeIn, strIn, m_timeouts.command);
}

uint32_t CVUVOVovezeLLD::SendLCDString(uint16_t number, uint64_t text)
{
	return m_panel.SendLcdString(number, text, m_timeouts.command);
}

} // namespace m71k::lld
