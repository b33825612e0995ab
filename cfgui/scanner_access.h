// What the panel needs from a scanner: the HAL object's four calls, the
// service's answer to "what may this user do", and the option write that
// the service makes on the user's behalf. The panel never reaches the
// scanner otherwise.
//
// IScannerAccess is the seam between the pages and the in-process HAL
// library (the production adapter forwards to it; widget tests script a
// fake). ScannerObject is how a host hands one to the module form
// (setModule_Instance). ScannerFactory is how the property pages create
// one from the object class identifier. All of it runs on the
// user-interface thread; calls are synchronous.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "common/platform/errors.h"

namespace m71k::cfgui {

// The HAL control codes the panel sends.
enum HalCode : int32_t {
	kCcInfo = 4,
	kCcGetSupported = 6,
	kCcGetCurrent = 7,
	kCcSetCurrent = 8,
	kCcOpenScanner = 14,
	kCcCloseScanner = 15,
	kCcResetScannerCounter = 19,
};

// The HAL results the pages tell apart (positive, as the service answers).
inline constexpr HRESULT kHalDriverFailure = 12;
inline constexpr HRESULT kHalScannerBusy = 170;

// What the service lets this user do (GET_ACCESS).
enum class PanelLevel : uint32_t { User = 0, AdminMember = 1, Administrator = 2 };
enum PanelRight : uint32_t {
	kRightResetCleanCounter = 1,
	kRightResetOtherCounters = 2,
	kRightSetPower = 4,
	kRightWriteOptions = 8,
	kRightFirmware = 16,
};
struct PanelAccess {
	PanelLevel level = PanelLevel::User;
	uint32_t allowed = 0;
	bool IsAdministrator() const { return level == PanelLevel::Administrator; }
	bool May(PanelRight right) const { return (allowed & right) != 0; }
};

class IScannerAccess
{
public:
	virtual ~IScannerAccess() = default;
	virtual HRESULT LockScanner(int32_t processId, uint32_t timeoutMs, uint32_t &status) = 0;
	virtual HRESULT UnlockScanner(uint32_t &status) = 0;
	// One control code: xmlIn may be null; ui4In, when given, travels as a
	// VT_UI4 VARIANT; xmlOut receives the answer (null when none).
	virtual HRESULT Control(int32_t code, const std::optional<std::u16string> &xmlIn, std::optional<uint32_t> ui4In,
				std::optional<std::u16string> &xmlOut) = 0;
	virtual HRESULT GetAccess(PanelAccess &access) = 0;
	// One [section] key=value in the service's HWProps.ini.
	virtual HRESULT SetOption(const std::u16string &section, const std::u16string &key,
				  const std::u16string &value) = 0;
};

// Carries a scanner from a host to the module form.
class ScannerObject : public QObject
{
	Q_OBJECT
public:
	explicit ScannerObject(std::shared_ptr<IScannerAccess> scanner, QObject *parent = nullptr)
	    : QObject(parent), m_scanner(std::move(scanner))
	{
	}
	const std::shared_ptr<IScannerAccess> &Scanner() const { return m_scanner; }

private:
	std::shared_ptr<IScannerAccess> m_scanner;
};

// Creates the (not yet opened) scanner object of a class identifier;
// null when the identifier names no class this process can create.
using ScannerFactory = std::function<std::shared_ptr<IScannerAccess>(const std::u16string &objectClassId)>;

} // namespace m71k::cfgui
