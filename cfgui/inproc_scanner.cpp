/*
 * Adapts the in-process HAL object to the panel's scanner interface. Lock, unlock and Control pass
 * straight through, and Control also watches successful open requests for the class identifier
 * they name. That identifier picks the service instance for a second channel. Side makes the
 * channel when first needed and drops it when the identifier changes or the connection breaks.
 * GetAccess and SetOption go through that channel. The factory hands out an adapter only for the
 * in-process class identifier.
 */
#include "cfgui/inproc_scanner.h"

#include "common/platform/bstr.h"
#include "common/platform/variant.h"
#include "halinproc/hal_inproc.h"
#include "halrpc/channel.h"
#include "halrpc/instances.h"

namespace m71k::cfgui {

namespace {

bool IsBlank(char16_t c)
{
	return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Case folding covers only a to z, so u"{abc}" equals u"{ABC}"; any other character must match
// exactly, and lengths must be equal.
bool SameClassId(std::u16string_view a, std::u16string_view b)
{
	auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (upper(a[i]) != upper(b[i]))
			return false;
	return true;
}

} // namespace

// Uses the first opening tag and the first closing tag after it. When either is missing, end is
// npos and the result is empty. Blanks are trimmed at both ends, so "<HAL_CLSID> {X} </HAL_CLSID>"
// gives "{X}" and an all-blank value gives empty.
std::u16string ClassIdOfOpenRequest(const std::u16string &xml)
{
	constexpr std::u16string_view kOpen = u"<HAL_CLSID>", kClose = u"</HAL_CLSID>";
	const size_t begin = xml.find(kOpen);
	const size_t end = begin == std::u16string::npos ? begin : xml.find(kClose, begin);
	if (end == std::u16string::npos)
		return {};
	size_t first = begin + kOpen.size(), last = end;
	while (first < last && IsBlank(xml[first]))
		++first;
	while (last > first && IsBlank(xml[last - 1]))
		--last;
	return xml.substr(first, last - first);
}

InProcScanner::InProcScanner(std::unique_ptr<hal::IHalInProc> hal) : m_hal(std::move(hal))
{
}

InProcScanner::~InProcScanner() = default;

HRESULT InProcScanner::LockScanner(int32_t processId, uint32_t timeoutMs, uint32_t &status)
{
	return m_hal->LockScanner(processId, &status, timeoutMs);
}

HRESULT InProcScanner::UnlockScanner(uint32_t &status)
{
	return m_hal->UnlockScanner(&status);
}

HRESULT InProcScanner::Control(int32_t code, const std::optional<std::u16string> &xmlIn, std::optional<uint32_t> ui4In,
			       std::optional<std::u16string> &xmlOut)
{
	// An absent XML input goes in as a null string, and an absent ui4 goes in as an empty variant.
	Bstr in = xmlIn ? Bstr(*xmlIn) : Bstr();
	Bstr out;
	LynVariant bufIn = ui4In ? LynVariant::UI4(*ui4In) : LynVariant();
	LynVariant bufOut;
	const HRESULT hr = m_hal->Control(code, in.Get(), out.Receive(), &bufIn, &bufOut);
	// The buffer output is cleared and dropped; only the XML output reaches the caller, and a null
	// result leaves xmlOut empty.
	VariantClear(bufOut);
	xmlOut.reset();
	if (!out.IsNull())
		xmlOut = std::u16string(out.View());
	// Only a successful open that carries XML updates the instance. A different identifier drops
	// the side channel, so the next Side connects to the newly named instance; reopening the same
	// identifier keeps it.
	if (code == kCcOpenScanner && hr == S_OK && xmlIn) {
		const std::u16string clsid = ClassIdOfOpenRequest(*xmlIn);
		if (clsid != m_serviceClassId)
			m_side.reset();
		m_serviceClassId = clsid;
	}
	return hr;
}

HRESULT InProcScanner::Side(halrpc::Channel *&out)
{
	out = nullptr;
	if (m_side && !m_side->IsConnected())
		m_side.reset(); // a broken connection is not asked again
	if (!m_side) {
		// A negative instance digit for the current identifier gives E_NOTIMPL without trying to
		// connect.
		const int digit = halrpc::InstanceOfClassId(m_serviceClassId);
		if (digit < 0)
			return E_NOTIMPL;
		halrpc::HelloRequest hello;
		hello.instanceDigit = static_cast<uint32_t>(digit);
		hello.clsid = m_serviceClassId;
		if (const HRESULT hr = halrpc::Channel::Connect(halrpc::SocketPath(hello.instanceDigit), hello, m_side);
		    hr != S_OK)
			return hr;
	}
	out = m_side.get();
	return S_OK;
}

HRESULT InProcScanner::GetAccess(PanelAccess &access)
{
	halrpc::Channel *side = nullptr;
	if (const HRESULT hr = Side(side); hr != S_OK)
		return hr;
	uint32_t level = 0, allowed = 0;
	const HRESULT hr = side->GetAccess(level, allowed);
	if (hr != S_OK)
		return hr;
	// Any level above Administrator reads as User rather than becoming an out-of-range enum value.
	access.level = level <= static_cast<uint32_t>(PanelLevel::Administrator) ? static_cast<PanelLevel>(level)
										 : PanelLevel::User;
	access.allowed = allowed;
	return S_OK;
}

HRESULT InProcScanner::SetOption(const std::u16string &section, const std::u16string &key, const std::u16string &value)
{
	halrpc::Channel *side = nullptr;
	if (const HRESULT hr = Side(side); hr != S_OK)
		return hr;
	return side->SetOption(section, key, value);
}

ScannerFactory InProcScannerFactory()
{
	return [](const std::u16string &objectClassId) -> std::shared_ptr<IScannerAccess> {
		if (!SameClassId(objectClassId, halrpc::kInProcClassId))
			return nullptr;
		return std::make_shared<InProcScanner>(hal::CreateInProc());
	};
}

} // namespace m71k::cfgui
