// CLYNBaseLLD: identity, versions, result documents and the base dispatch.
#include <cstring>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "lld/session/model.h"
#include "lld/session/result_codes.h"
#include "lld/session/scanner_lld.h"

#ifndef M71K_DRIVER_VERSION
// Used when the build defines no version. The constructor turns this text into the UTF-16 driver
// version, so the reported value is the one compiled in.
#define M71K_DRIVER_VERSION "1, 0, 0, 0"
#endif

namespace m71k::lld {

namespace {

// Guards g_override; read once per object construction.
std::mutex g_overrideLock;
std::unique_ptr<SessionTimeouts> g_override;

// A value of the device's still-image class key: the first subkey whose
// "SymbolicName" is the device path.
std::u16string ClassKeyValue(std::u16string_view devicePath, std::u16string_view name)
{
	// Returns an empty string when the class key cannot be opened or listed, or when no subkey's
	// SymbolicName equals the path exactly. Subkeys that fail to open or have no such name are
	// skipped; they do not end the search.
	RegistryKey cls;
	if (RegistryKey::Open(Hive::LocalMachine, kStillImageClassKey, cls) != ERROR_SUCCESS)
		return {};
	std::vector<std::u16string> subkeys;
	if (cls.EnumSubKeys(subkeys) != ERROR_SUCCESS)
		return {};
	for (const auto &sub : subkeys) {
		RegistryKey key;
		std::u16string symbolic;
		if (cls.OpenSubKey(sub, key) != ERROR_SUCCESS || key.GetString(u"SymbolicName", symbolic) != 0 ||
		    symbolic != devicePath)
			continue;
		std::u16string value;
		key.GetString(name, value);
		return value;
	}
	return {};
}

} // namespace

// Passing null clears the override. A non-null one is copied under the lock, so the caller's
// struct need not outlive the call.
void SetTimeoutOverrideForTest(const SessionTimeouts *timeouts)
{
	std::lock_guard<std::mutex> lock(g_overrideLock);
	g_override = timeouts ? std::make_unique<SessionTimeouts>(*timeouts) : nullptr;
}

// Copies the override out under the lock and returns true. When none is set, out is left untouched
// and the result is false.
bool GetTimeoutOverride(SessionTimeouts &out)
{
	std::lock_guard<std::mutex> lock(g_overrideLock);
	if (!g_override)
		return false;
	out = *g_override;
	return true;
}

CLYNBaseLLD::CLYNBaseLLD(DriverBackend &backend, std::u16string devicePath)
    : m_backend(backend), m_log(u"LYN Base LLD"), m_strDevicePath(std::move(devicePath))
{
	m_strFriendlyName = ClassKeyValue(m_strDevicePath, u"FriendlyName");
	m_strHalModel = ClassKeyValue(m_strDevicePath, u"HAL_MODEL");
	// File versions are compiled in; no data-source file version can be
	// read on this platform.
	m_strDriverVersion = ToUtf16Lossy(M71K_DRIVER_VERSION);
}

CLYNBaseLLD::~CLYNBaseLLD() = default;

uint32_t CLYNBaseLLD::DoControlCode(uint32_t dwControlCode, BSTR, BSTR *pstrOut, const uint8_t *, size_t, uint8_t *pOut,
				    size_t *pstActualSizeOut)
{
	// The size goes in as the caller's buffer capacity, and a null pointer counts as zero. It is
	// written back only for the background code, where GetBackgroundData replaces it with the
	// number of bytes needed.
	size_t size = pstActualSizeOut ? *pstActualSizeOut : 0;
	const uint32_t rc = BaseDispatch(dwControlCode, pstrOut, pOut, size);
	if (dwControlCode == 0xA000001D && pstActualSizeOut)
		*pstActualSizeOut = size;
	return rc;
}

uint32_t CLYNBaseLLD::BaseDispatch(uint32_t dwControlCode, BSTR *pstrOut, uint8_t *pOut, size_t &size)
{
	switch (dwControlCode) {
	case 0xA0000011:
		*pstrOut = Bstr(m_strFirmwareVersion).Detach();
		return 0;
	case 0xA000001D:
		return GetBackgroundData(pOut, size, pstrOut);
	default:
		return kLldNotImplemented;
	}
}

uint32_t CLYNBaseLLD::GetBackgroundData(uint8_t *pOut, size_t &size, BSTR *pstrOut)
{
	if (!m_job.haveBackground) {
		m_log.Error("GetBackgroundData failed because ");
		return kLldWrongSequence;
	}
	// size is set to the background's length before the checks, so a caller with too small a
	// buffer still learns how much to ask for. For example, a capacity of 100 against 4096 stored
	// bytes returns kLldBadParameter with size 4096. An empty background succeeds even with a null
	// buffer.
	const size_t capacity = size;
	size = m_job.background.size();
	if (capacity < m_job.background.size() || (!pOut && !m_job.background.empty())) {
		m_log.Error("GetBackgroundData failed because ");
		return kLldBadParameter;
	}
	if (!m_job.background.empty())
		std::memcpy(pOut, m_job.background.data(), m_job.background.size());
	if (pstrOut)
		*pstrOut = Bstr(m_job.backgroundMeta).Detach();
	return 0;
}

uint32_t CLYNBaseLLD::Read(uint8_t *, size_t *, BSTR *, uint32_t *)
{
	return kLldNotImplemented;
}

std::u16string CLYNBaseLLD::GetLastError(uint32_t code)
{
	// Driver result codes get their fixed text. Any other code falls back to GetLastErrorString,
	// which here answers with a generic text.
	if (auto text = DriverResultText(code))
		return BuildResultDocument(code, *text);
	return BuildResultDocument(code, GetLastErrorString(code));
}

std::u16string CLYNBaseLLD::GetLastErrorString(uint32_t)
{
	return u"Unknown Error Code";
}

int32_t CLYNBaseLLD::GetStatus()
{
	return m_ulStatus.load();
}

void CLYNBaseLLD::SignalTransaction()
{
	// Does nothing when no transaction event was made.
	if (m_hTransactionEvent.IsValid())
		m_hTransactionEvent.Set();
}

uint32_t CLYNBaseLLD::WrongStatus(const char *operation)
{
	m_log.Error("%s failed because m_ulStatus is %d", operation, m_ulStatus.load());
	return kLldWrongSequence;
}

} // namespace m71k::lld
