// The panel's scanner in production: the in-process HAL object of
// libM71kHalInProc (its C++ API) for the HAL calls, and a connection of
// this adapter's own to the same service instance for the two questions
// that API does not carry: what this user may do (GET_ACCESS) and writing
// an option of HWProps.ini (SET_OPTION). The service answers both from the
// kernel's word about this process, so a second connection of the same
// process gets the same answer as the object's own. It is made when first
// needed, after the open request named the instance, and never opens the
// scanner. User-interface thread.
#pragma once

#include <memory>
#include <string>

#include "cfgui/scanner_access.h"

namespace m71k::hal {
class IHalInProc;
}
namespace m71k::halrpc {
class Channel;
}

namespace m71k::cfgui {

class InProcScanner final : public IScannerAccess
{
public:
	explicit InProcScanner(std::unique_ptr<hal::IHalInProc> hal);
	~InProcScanner() override;

	HRESULT LockScanner(int32_t processId, uint32_t timeoutMs, uint32_t &status) override;
	HRESULT UnlockScanner(uint32_t &status) override;
	HRESULT Control(int32_t code, const std::optional<std::u16string> &xmlIn, std::optional<uint32_t> ui4In,
			std::optional<std::u16string> &xmlOut) override;
	HRESULT GetAccess(PanelAccess &access) override;
	HRESULT SetOption(const std::u16string &section, const std::u16string &key,
			  const std::u16string &value) override;

private:
	// The side connection; E_NOTIMPL before a successful open request.
	HRESULT Side(halrpc::Channel *&out);

	std::unique_ptr<hal::IHalInProc> m_hal;
	std::u16string m_serviceClassId; // named by the last successful open
	std::unique_ptr<halrpc::Channel> m_side;
};

// The class identifier in an open request's "<HAL_CLSID>…</HAL_CLSID>",
// without the blanks around it; empty when there is none.
std::u16string ClassIdOfOpenRequest(const std::u16string &xml);

// Creates an InProcScanner for the in-process HAL's class identifier
// (compared without regard to case), nothing for any other.
ScannerFactory InProcScannerFactory();

} // namespace m71k::cfgui
