/*
 * Looks up the driver's fixed result texts in a table by linear search and builds the <Result>
 * document from a code and a text. A code absent from the table gets nullopt, which leaves its
 * text to the caller.
 */
#include "lld/session/result_codes.h"

#include <array>
#include <utility>

namespace m71k::lld {

namespace {

struct ResultText {
	uint32_t code;
	std::u16string_view text;
};

// Each code belongs in the table once: DriverResultText returns the first match, so a later entry
// with the same code is never reached.
constexpr std::array kResultTexts = {
	ResultText { kScanErrPaperJam, u"An item is jammed in the scanner." },
	ResultText { kScanErrAdfCable, u"The ADF cable is not securely plugged into the base of the scanner." },
	ResultText { kLldCannotConnect, u"Cannot connect to the scanner." },
	ResultText { kLldTimeout, u"The scanner did not respond within a specified time period." },
	ResultText { kLldInternal, u"The LLD has stopped responding or an unexpected error has occurred." },
	ResultText { kLldBadHandle, u"An invalid device handle has been passed to the LLD." },
	ResultText { kLldBadXml, u"An invalid XML string has been passed to the LLD." },
	ResultText { kLldBadParameter, u"An LLD function has received an invalid parameter." },
	ResultText { kLldBadXmlValue, u"An XML string has an invalid value." },
	ResultText { kLldWrongSequence, u"Wrong command sequence" },
	ResultText { kLldInUse, u"The scanner is in use by another application." },
	ResultText { kLldNoMemory, u"The LLD cannot allocate enough memory to complete the operation." },
	ResultText { kLldNotImplemented, u"The requested function is not implemented in the LLD." },
	ResultText { kLldLampWarming, u"The scanner lamp is warming up." },
	ResultText { kLldAdjusted,
		     u"The LLD accepted the settings but at least one value was adjusted to an allowed value." },
};

} // namespace

std::optional<std::u16string_view> DriverResultText(uint32_t code)
{
	for (const auto &entry : kResultTexts)
		if (entry.code == code)
			return entry.text;
	// An empty optional makes callers such as ErrorText fall back to the scanner-error text.
	return std::nullopt;
}

std::u16string BuildResultDocument(uint32_t code, std::u16string_view text)
{
	std::u16string doc = u"<Result><ErrorCode>";
	// The decimal digits are ASCII, so widening each char gives the same UTF-16 text; a code of
	// 0x800A becomes "32778".
	for (char c : std::to_string(code))
		doc.push_back(static_cast<char16_t>(c));
	doc += u"</ErrorCode><Description>";
	doc += text;
	doc += u"</Description></Result>";
	return doc;
}

} // namespace m71k::lld
