/*
 * Implements the service-side scanner object that client calls reach: locking, opening and
 * closing, control codes, raster reads and the monitor's device thread. Lock, Unlock, OpenScanner,
 * Close, CloseScanner, Control and Read each take a turn on m_slot first, while m_stateMutex
 * guards the handle, lock and owner fields that the getters read. Control codes pass CheckPolicy
 * and are then dispatched on the command byte's HalCode row, mostly to RunDriverRow, which checks
 * buffer types before the driver is called. Read needs a prior lock, finds or builds a
 * RasterBlock, fills it through ReadBlocks and writes the gathered metadata document to the
 * client's buffer. CLYNHALScanner adds the LCD ready text on top.
 */
#include "halsvc/scanner_object.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "common/diag/functrace.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lynpipe/metadata_buffer.h"

namespace m71k::halsvc {

namespace {

constexpr std::u16string_view kLogName = u"CLYNHALScannerBase Interface";
// A metadata name equal to this means no metadata buffer, unless a metadata descriptor is sent as
// well.
constexpr std::u16string_view kNoMetadata = u"None";
constexpr uint32_t kDriverBusy = kLldBusy;

bool IsValue32Type(VARTYPE vt)
{
	return vt == VT_I4 || vt == VT_UI4;
}

// Integer VARIANT types (and VT_BOOL): a driver may receive their 24 raw
// bytes, as they carry no pointer.
bool IsIntegerType(VARTYPE vt)
{
	return halrpc::FormOf(vt) == halrpc::VarForm::Value;
}

// An absent string is logged as "NULL".
std::string Narrow(const halrpc::Str &s)
{
	return s ? ToUtf8Lossy(*s) : std::string("NULL");
}

// The error code of a driver failure, 1 when it wrote no document.
uint32_t ErrorCodeOf(const lldclient::DriverResult &r)
{
	return r.hasDocument ? r.code : 1;
}

// Parses text into store and moves to its root; false when it is no XML.
bool ParseRoot(MSXML6StoreSTL &store, const halrpc::Str &text)
{
	store.Uninitialize();
	return text && !text->empty() && store.ParseXML(*text) && store.SeekRootNode();
}

// The smallest region a driver read is offered (see ReadBlocks).
constexpr uint64_t kMinDriverRead = 64 + 2;

} // namespace

// The buffer table is bounded in both count and total bytes by the environment's limits.
CLYNHALScannerBase::CLYNHALScannerBase(const ScannerEnvironment &env, CallerInfo caller, bool monitor)
    : diag::CLogState(kLogName), m_env(env), m_caller(caller), m_monitor(monitor),
      m_buffers(env.limits.maxBuffers, env.limits.maxConnectionBufferBytes)
{
}

// The device thread is stopped first, which joins it and closes its own connection; Close then
// unlocks and disconnects this object's handle.
CLYNHALScannerBase::~CLYNHALScannerBase()
{
	StopDeviceThread();
	Close();
}

// These getters read under m_stateMutex, so callers outside the call slot see values written under
// the same mutex.
uint64_t CLYNHALScannerBase::Handle() const
{
	std::lock_guard lock(m_stateMutex);
	return m_handle;
}

bool CLYNHALScannerBase::IsConnected() const
{
	std::lock_guard lock(m_stateMutex);
	return m_connected;
}

bool CLYNHALScannerBase::IsLocked() const
{
	std::lock_guard lock(m_stateMutex);
	return m_locked;
}

pid_t CLYNHALScannerBase::OwnerProcess() const
{
	std::lock_guard lock(m_stateMutex);
	return m_ownerProcess;
}

// Waits up to ms or until a stop is requested. The predicate is always false, so only the timeout
// or the stop ends the wait. With 500 ms and a stop at 100 ms, the function returns true after
// about 100 ms.
bool PauseFor(const std::stop_token &stop, uint32_t ms)
{
	std::mutex m;
	std::condition_variable_any cv;
	std::unique_lock lock(m);
	cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
	return stop.stop_requested();
}

// A deviceless call passes handle 0; every other call uses the current handle, which is 0 when the
// object is not connected.
lldclient::DriverResult CLYNHALScannerBase::CallDriver(uint32_t code, const std::u16string *in, std::u16string *out,
						       const void *pIn, size_t inSize, void *pOut, size_t *outSize,
						       bool deviceless)
{
	return Driver().Control(deviceless ? 0 : Handle(), code, in, out, pIn, inSize, pOut, outSize);
}

// --- lock and unlock -------------------------------------------------------

HRESULT CLYNHALScannerBase::Lock(int32_t claimedPid, uint32_t timeoutMs, uint32_t &status)
{
	// Outcomes: already locked gives S_OK without calling the driver. Otherwise the driver is
	// asked to lock only when the owner session recorded by SetProcessId is the console's active
	// session. A busy driver gives kHalBusy, and any other driver failure leaves E_FAIL. status is
	// 0 on every path.
	CallSlot::Turn turn(m_slot);
	status = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CLYNHALScannerBase::raw_LockScanner", *this)) {
		trace->LogText("LONG lPID = 0x%08X, DWORD dwTimeout = %u", static_cast<uint32_t>(claimedPid),
			       timeoutMs);
		trace->AddOutput("*lpStatus = 0x%08X", status);
	}
	// A pid of 0 is refused, while a pid different from the connection's is only logged.
	if (claimedPid == 0)
		return E_INVALIDARG;
	if (claimedPid != m_caller.pid)
		M71K_LOG_INFO("LockScanner: client claims process %d, the connection belongs to %d", claimedPid,
			      static_cast<int>(m_caller.pid));
	// A lock is a wait inside the driver: bounded, so that one client
	// cannot hold the object for ever.
	timeoutMs = std::min(timeoutMs, m_env.limits.maxLockTimeoutMs);
	HRESULT hr = E_FAIL;
	bool locked = false;
	std::optional<std::string> session;
	{
		std::lock_guard lock(m_stateMutex);
		locked = m_locked;
		session = m_ownerSession;
	}
	if (locked) {
		hr = S_OK;
	} else if (session && *session == m_env.console->ActiveSession()) {
		const uint32_t timeout = timeoutMs;
		const auto r =
			CallDriver(lldcc::LLD_CC_LOCK, nullptr, nullptr, &timeout, sizeof timeout, nullptr, nullptr);
		if (r.ok) {
			hr = S_OK;
			std::lock_guard lock(m_stateMutex);
			m_locked = true;
		} else if (ErrorCodeOf(r) == kDriverBusy) {
			hr = kHalBusy;
		}
	} else {
		hr = kHalBusy;
	}
	if (hr == S_OK) {
		std::lock_guard lock(m_stateMutex);
		// The owner is the connection's pid, never the pid the client claimed.
		m_ownerProcess = m_caller.pid;
	}
	M71K_LOG_INFO("LockScanner Exit. lpStatus = [0x%08X]", status);
	return hr;
}

// Not locked: S_OK with no driver call. A scan owned by the lock's owner is ended before
// unlocking. If the driver fails, m_locked stays true and E_FAIL is returned.
HRESULT CLYNHALScannerBase::Unlock(uint32_t &status)
{
	CallSlot::Turn turn(m_slot);
	status = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CLYNHALScannerBase::raw_UnlockScanner", *this))
		trace->AddOutput("*lpStatus = 0x%08X", status);
	pid_t owner = 0;
	{
		std::lock_guard lock(m_stateMutex);
		if (!m_locked)
			return S_OK;
		owner = m_ownerProcess;
	}
	m_env.scan->EndIfOwner(owner);
	const auto r = CallDriver(lldcc::LLD_CC_UNLOCK, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
	std::lock_guard lock(m_stateMutex);
	m_locked = !r.ok;
	return r.ok ? S_OK : E_FAIL;
}

// --- connection ------------------------------------------------------------

bool CLYNHALScannerBase::OpenScanner(const std::stop_token &stop)
{
	CallSlot::Turn turn(m_slot);
	M71K_LOG_INFO("OpenScanner enter");
	// Tries up to openAttempts times, pausing openRetryMs after each failure, and stops early once
	// connected or when a stop is requested. With 3 attempts of 500 ms and every try failing, the
	// loop takes about 1.5 s.
	for (uint32_t attempt = 0; !IsConnected() && attempt < m_env.openAttempts && !stop.stop_requested();
	     ++attempt) {
		if (ConnectCode() == S_OK)
			break;
		PauseFor(stop, m_env.openRetryMs); // a stop ends the retries at once
	}
	const bool connected = IsConnected();
	M71K_LOG_INFO("OpenScanner - exit %d", connected ? 1 : 0);
	// Only the monitor object refreshes the registry counters on connect.
	if (connected && m_monitor)
		UpdateCountersInRegistry();
	return connected;
}

// Refused as busy while a scan is in progress. Success needs an 8-byte, non-zero handle back from
// the driver; a driver busy error maps to kHalBusy, and every other failure to kHalDriverFailed.
HRESULT CLYNHALScannerBase::ConnectCode()
{
	if (IsConnected())
		return S_OK; // one driver handle per object: a second open would leak the first
	if (m_env.scan->InProgress())
		return kHalBusy;
	M71K_LOG_INFO("Attempting to connect to scanner: %s", diag::U8(m_env.devicePath).c_str());
	uint64_t handle = 0;
	size_t size = sizeof handle;
	const auto r =
		Driver().Control(0, lldcc::LLD_CC_OPEN_DEVICE, &m_env.devicePath, nullptr, nullptr, 0, &handle, &size);
	if (r.ok && size == sizeof handle && handle != 0) {
		std::lock_guard lock(m_stateMutex);
		m_handle = handle;
		m_connected = true;
		return S_OK;
	}
	M71K_LOG_ERROR("Failed connecting to scanner: %s", diag::U8(m_env.devicePath).c_str());
	return !r.ok && ErrorCodeOf(r) == kDriverBusy ? kHalBusy : kHalDriverFailed;
}

// m_locked is cleared before the driver is called, so the object counts as unlocked even if the
// driver's unlock fails; that failure is only logged.
void CLYNHALScannerBase::UnlockForClose()
{
	pid_t owner = 0;
	{
		std::lock_guard lock(m_stateMutex);
		if (!m_locked)
			return;
		m_locked = false;
		owner = m_ownerProcess;
	}
	m_env.scan->EndIfOwner(owner);
	M71K_LOG_INFO("Attempting to close the scanner: %s", diag::U8(m_env.devicePath).c_str());
	if (!CallDriver(lldcc::LLD_CC_UNLOCK, nullptr, nullptr, nullptr, 0, nullptr, nullptr).ok)
		M71K_LOG_ERROR("Failed to unlock scanner");
}

// The handle is copied under the mutex and the driver is called without holding it. Connection
// state is cleared even when the close fails.
void CLYNHALScannerBase::Disconnect()
{
	uint64_t handle = 0;
	{
		std::lock_guard lock(m_stateMutex);
		if (!m_connected)
			return;
		handle = m_handle;
	}
	M71K_LOG_INFO("Attempting to close the scanner: %s", diag::U8(m_env.devicePath).c_str());
	const auto r =
		Driver().Control(handle, lldcc::LLD_CC_CLOSE_DEVICE, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
	if (!r.ok)
		M71K_LOG_ERROR("Failed to disconnect scanner");
	std::lock_guard lock(m_stateMutex);
	m_connected = false;
	m_handle = 0;
}

// E_FAIL only when the object was connected before Disconnect and still is after it.
HRESULT CLYNHALScannerBase::CloseCode()
{
	UnlockForClose();
	const bool wasConnected = IsConnected();
	Disconnect();
	return wasConnected && IsConnected() ? E_FAIL : S_OK;
}

// m_closed makes every call after the first return at once, including the one from the destructor.
void CLYNHALScannerBase::Close()
{
	CallSlot::Turn turn(m_slot);
	{
		std::lock_guard lock(m_stateMutex);
		if (m_closed)
			return;
		m_closed = true;
	}
	// A client's registration goes with it; the monitor makes none (and
	// may be closing from its destructor, past being the monitor).
	if (m_env.buttons && !m_monitor)
		m_env.buttons->EnableButtons(this);
	// Buffers and the raster block are released before the driver unlock and close.
	m_buffers.Clear();
	m_rasterBlock.reset();
	UnlockForClose();
	Disconnect();
}

// For the monitor object, stop events end the device thread; arrival and resume events connect and
// start it unless it is running; resumes also tell the driver kSessionResumed. For any other
// object the event number goes to the driver as given, and S_OK is returned when there is no
// handle.
HRESULT CLYNHALScannerBase::SessionStateChanged(uint32_t eventType)
{
	using namespace session_event;
	if (m_monitor) {
		const bool stop = eventType == kServiceStops || eventType == kSuspend || eventType == kRemoved;
		const bool start =
			eventType == kResumeCritical || eventType == kResumeAutomatic || eventType == kArrived;
		if (stop)
			StopDeviceThread();
		if (start && !DeviceThreadRunning() && OpenScanner())
			StartDeviceThread();
		if (eventType == kResumeCritical || eventType == kResumeAutomatic) {
			if (const uint64_t handle = Handle()) {
				const uint32_t value = kSessionResumed;
				Driver().Control(handle, lldcc::LLD_CC_SESSION_STATE_CHANGED, nullptr, nullptr, &value,
						 sizeof value, nullptr, nullptr);
			}
		}
		return S_OK;
	}
	const uint64_t handle = Handle();
	if (handle == 0)
		return S_OK;
	const uint32_t value = eventType;
	const auto r = Driver().Control(handle, lldcc::LLD_CC_SESSION_STATE_CHANGED, nullptr, nullptr, &value,
					sizeof value, nullptr, nullptr);
	if (r.ok)
		return S_OK;
	M71K_LOG_ERROR("ccSessionStateChanged Failed: \"%s\"", r.hasDocument ? diag::U8(r.document).c_str() : "NULL");
	return kHalDriverFailed;
}

void CLYNHALScannerBase::CloseScanner()
{
	CallSlot::Turn turn(m_slot);
	M71K_LOG_INFO("CloseScanner enter %d", IsConnected() ? 1 : 0);
	// Acts only when m_closeNotification is set and the object is connected: the driver hears
	// kSessionClosing before the handle is closed. The lock state is left untouched.
	if (m_closeNotification && IsConnected()) {
		if (const uint64_t handle = Handle()) {
			const uint32_t value = kSessionClosing;
			Driver().Control(handle, lldcc::LLD_CC_SESSION_STATE_CHANGED, nullptr, nullptr, &value,
					 sizeof value, nullptr, nullptr);
		}
		Disconnect();
	}
	M71K_LOG_INFO("CloseScanner exit");
}

bool CLYNHALScannerBase::DeviceThreadRunning() const
{
	std::lock_guard lock(m_threadMutex);
	return m_deviceThread.joinable();
}

// Returns true at once if the thread is already running. m_threadMutex is released while
// OpenScanner runs, so DeviceThreadRunning callers are not held through its retries. The handshake
// is shared, because on success the thread keeps running after this function returns.
bool CLYNHALScannerBase::StartDeviceThread()
{
	std::unique_lock lock(m_threadMutex);
	if (m_deviceThread.joinable())
		return true;
	if (!IsConnected()) {
		lock.unlock();
		if (!OpenScanner())
			return false;
		lock.lock();
	}
	struct Handshake {
		std::mutex mutex;
		std::condition_variable cv;
		bool ready = false;
	};
	auto handshake = std::make_shared<Handshake>();
	m_deviceThread = std::jthread([this, handshake](std::stop_token stop) {
		// Runs on the new thread and signals readiness once the body's own open has been tried.
		DeviceThreadBody(stop, [&] {
			std::lock_guard l(handshake->mutex);
			handshake->ready = true;
			handshake->cv.notify_all();
		});
		// Ends the wait below too when the body returns without ready.
		std::lock_guard l(handshake->mutex);
		handshake->cv.notify_all();
	});
	bool ready = false;
	{
		std::unique_lock l(handshake->mutex);
		// Waits at most deviceThreadReadyMs; ready is read under the handshake mutex, so a signal
		// sent just before the wait is not lost.
		handshake->cv.wait_for(l, std::chrono::milliseconds(m_env.deviceThreadReadyMs),
				       [&] { return handshake->ready; });
		ready = handshake->ready;
	}
	if (ready)
		return true;
	// Not ready in time (or ended early): stopped cooperatively and
	// joined, never killed; its waits are short.
	M71K_LOG_ERROR("StartDeviceThread: the device thread did not start");
	// The thread is stopped, joined and reset before CloseScanner runs, with m_threadMutex
	// released first.
	m_deviceThread.request_stop();
	m_deviceThread.join();
	m_deviceThread = {};
	lock.unlock();
	CloseScanner();
	return false;
}

// The join happens under m_threadMutex, so a concurrent start waits for it to finish; CloseScanner
// runs after the mutex is released.
void CLYNHALScannerBase::StopDeviceThread()
{
	{
		std::lock_guard lock(m_threadMutex);
		if (!m_deviceThread.joinable())
			return;
		m_deviceThread.request_stop();
		m_deviceThread.join();
		m_deviceThread = {};
	}
	CloseScanner();
}

// ready is called even when the open fails, so the starter is not held to its full timeout. The
// thread then idles in ticks of deviceThreadTickMs until a stop is requested, and closes only a
// handle it actually opened.
void CLYNHALScannerBase::DeviceThreadBody(std::stop_token stop, const std::function<void()> &ready)
{
	// A connection of the thread's own, held while the thread runs.
	uint64_t handle = 0;
	size_t size = sizeof handle;
	const bool connected =
		Driver().Control(0, lldcc::LLD_CC_OPEN_DEVICE, &m_env.devicePath, nullptr, nullptr, 0, &handle, &size)
			.ok &&
		handle != 0;
	ready();
	while (!stop.stop_requested())
		PauseFor(stop, m_env.deviceThreadTickMs);
	if (connected &&
	    !Driver().Control(handle, lldcc::LLD_CC_CLOSE_DEVICE, nullptr, nullptr, nullptr, 0, nullptr, nullptr).ok)
		M71K_LOG_ERROR("Failed to disconnect scanner");
}

// --- control codes ---------------------------------------------------------

HRESULT CLYNHALScannerBase::Control(halrpc::ControlRequest &request, halrpc::ControlReply &reply,
				    const std::stop_token &abort)
{
	// reply.hr repeats the returned result, so it also reaches the client inside the reply.
	CallSlot::Turn turn(m_slot);
	HRESULT hr = E_NOTIMPL;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CLYNHALScannerBase::raw_Control", *this))
		trace->BindResult(hr, "lCC = 0x%08X, strXMLIn = \"%s\", pvBufIn.vt = 0x%04X, pvBufOut.vt = 0x%04X",
				  static_cast<uint32_t>(request.code), Narrow(request.xmlIn).c_str(), request.bufIn.vt,
				  request.bufOut.vt);
	reply.xmlOut.reset();
	reply.bufOut = request.bufOut; // what the client passed, unless a code fills it
	hr = raw_Control(request, reply, abort);
	reply.hr = hr;
	return hr;
}

// Three rules. Admin-only rows need an administrator. A user may reset only CleanCounter, and only
// to 0: "…/CleanCounter" with VT_UI4 0 passes, while the same name with 5 is refused. While
// power-off is disabled, a SetCurrent document may not set either timeout to a non-zero value.
HRESULT CLYNHALScannerBase::CheckPolicy(const HalCode &row, const halrpc::ControlRequest &request)
{
	const bool admin = m_caller.level == AccessLevel::Administrator;
	if ((row.flags & kAdminOnly) && !admin) {
		M71K_LOG_ERROR("%.*s refused: administrators only", static_cast<int>(row.name.size()), row.name.data());
		return E_ACCESSDENIED;
	}
	if (row.cc == kCcResetScannerCounter && !admin) {
		// Anyone may mark the scanner cleaned (CleanCounter back to 0);
		// the wear counters are the administrator's.
		std::u16string name = request.xmlIn.value_or(u"");
		if (const auto slash = name.rfind(u'/'); slash != std::u16string::npos)
			name.erase(0, slash + 1);
		const bool zero = request.bufIn.vt == VT_UI4 && static_cast<uint32_t>(request.bufIn.value) == 0;
		if (name != u"CleanCounter" || !zero) {
			M71K_LOG_ERROR("LYNHAL_CC_RESET_SCANNER_COUNTER refused: only CleanCounter may be reset to 0 "
				       "by a user");
			return E_ACCESSDENIED;
		}
	}
	if (row.cc == kCcSetCurrent && m_env.powerOffDisabled && request.xmlIn && m_env.powerOffDisabled()) {
		MSXML6StoreSTL doc;
		if (ParseRoot(doc, request.xmlIn)) {
			for (const char16_t *path : { u"//OffTimeout/Range/Value", u"//ERPTimeout/Range/Value" }) {
				std::u16string value;
				// value_or(1) makes a value that does not parse count as non-zero, so it is
				// refused too. A document that does not parse at all passes this check.
				if (doc.GetString(path, value) && ParseCount(value).value_or(1) != 0) {
					M71K_LOG_ERROR("LYNHAL_CC_SET_CURRENT refused: power-off times are "
						       "disabled on this machine");
					return E_ACCESSDENIED;
				}
			}
		}
	}
	return S_OK;
}

HRESULT CLYNHALScannerBase::raw_Control(halrpc::ControlRequest &request, halrpc::ControlReply &reply,
					const std::stop_token &)
{
	const uint32_t code = static_cast<uint32_t>(request.code);
	// Extended codes are not served here. A standard code splits into command byte, flags and
	// value, and the row is looked up by the command byte alone.
	if (IsExtendedCode(code))
		return E_NOTIMPL;
	M71K_LOG_DATA_INFO("STANDARD CONTROL CODE: CC: 0x%02X, Flags: 0x%02X, Value: 0x%04X", CommandByte(code),
			   FlagsByte(code), ValueField(code));
	const HalCode &row = HalCodeOf(CommandByte(code));
	if (HRESULT hr = CheckPolicy(row, request); hr != S_OK)
		return hr;
	switch (row.handling) {
	case Handling::Nothing:
		return S_OK;
	case Handling::Status:
		// The output type is checked before the connection, so a wrong type gives E_INVALIDARG
		// even when not connected. Not connected: a 0 status in the client's type, or UI4 for
		// VT_EMPTY, with E_FAIL.
		if (row.bufOut == BufOut::AnyValue32 && request.bufOut.vt != VT_EMPTY &&
		    !IsValue32Type(request.bufOut.vt) && request.bufOut.vt != VT_INT && request.bufOut.vt != VT_UINT)
			return E_INVALIDARG;
		if (!IsConnected()) {
			reply.bufOut.vt = request.bufOut.vt == VT_EMPTY ? VT_UI4 : request.bufOut.vt;
			reply.bufOut.value = 0;
			M71K_LOG_ERROR("LYNHAL_CC_STATUS: Scanner is not opened");
			return E_FAIL;
		}
		return RunDriverRow(row, request, reply);
	case Handling::Driver:
		return RunDriverRow(row, request, reply);
	case Handling::PassThrough:
		return PassThrough(row, request, reply);
	case Handling::OpenScanner:
		return ConnectCode();
	case Handling::CloseScanner:
		return CloseCode();
	case Handling::AllocateBlocks:
		return AllocateBlocks(request, reply);
	case Handling::ReleaseBlocks:
		m_rasterBlock.reset();
		return S_OK;
	case Handling::AllocateVBuff:
		return AllocateVBuff(request);
	case Handling::ReleaseVBuff:
		return ReleaseVBuff(request);
	case Handling::DisableButtons:
		return DisableButtons(request);
	case Handling::EnableButtons:
		if (m_env.buttons)
			m_env.buttons->EnableButtons(this);
		return S_OK;
	case Handling::SetProcessId:
		return SetProcessId(request);
	case Handling::ExtractHelp:
		return ExtractHelp(request);
	}
	return S_OK;
}

// Fills in the input buffer by row.bufIn and the output slot by row.bufOut, calls the driver once,
// then maps the result. 32-bit output values are returned in the client's own type.
HRESULT CLYNHALScannerBase::RunDriverRow(const HalCode &row, halrpc::ControlRequest &request,
					 halrpc::ControlReply &reply)
{
	// Input buffer by the row's kind; every type check comes before the
	// driver sees anything.
	uint32_t in32 = 0;
	uint64_t in64 = 0;
	LynVariant raw;
	const void *pIn = nullptr;
	size_t inSize = 0;
	switch (row.bufIn) {
	case BufIn::None:
		break;
	case BufIn::UI4:
	// OptionalUI4 sends no buffer when the client's type is not UI4; plain UI4 fails instead.
	case BufIn::OptionalUI4:
		if (request.bufIn.vt == VT_UI4) {
			in32 = static_cast<uint32_t>(request.bufIn.value);
			pIn = &in32;
			inSize = sizeof in32;
		} else if (row.bufIn == BufIn::UI4) {
			return E_FAIL;
		}
		break;
	case BufIn::I8:
		if (request.bufIn.vt != VT_I8)
			return E_FAIL;
		in64 = request.bufIn.value;
		pIn = &in64;
		inSize = sizeof in64;
		break;
	case BufIn::ByteArray:
		if (request.bufIn.vt != (VT_ARRAY | VT_UI1))
			return E_FAIL;
		if (request.bufIn.bytes.size() > m_env.limits.maxPassThroughBytes)
			return E_INVALIDARG;
		pIn = request.bufIn.bytes.data();
		inSize = request.bufIn.bytes.size();
		break;
	case BufIn::Variant:
		// Only integer VARIANTs are rebuilt: a pointer type would hand a
		// service address to the driver and the scanner.
		if (!IsIntegerType(request.bufIn.vt))
			return E_INVALIDARG;
		raw.vt = request.bufIn.vt;
		raw.ullVal = request.bufIn.value;
		pIn = &raw;
		inSize = sizeof raw;
		break;
	}

	uint32_t out32 = 0;
	void *pOut = nullptr;
	size_t outSize = 0;
	switch (row.bufOut) {
	case BufOut::None:
	case BufOut::ByteArray:
		break;
	case BufOut::Value32:
		if (!IsValue32Type(request.bufOut.vt))
			return E_INVALIDARG;
		pOut = &out32;
		outSize = sizeof out32;
		break;
	case BufOut::AnyValue32:
		if (request.bufOut.vt != VT_EMPTY && !IsValue32Type(request.bufOut.vt) && request.bufOut.vt != VT_INT &&
		    request.bufOut.vt != VT_UINT)
			return E_INVALIDARG;
		pOut = &out32;
		outSize = sizeof out32;
		break;
	}

	// XML goes to the driver only when the row takes it and the client sent some.
	const std::u16string *xmlIn = row.xmlIn && request.xmlIn ? &*request.xmlIn : nullptr;
	std::u16string xmlOut;
	const auto r = CallDriver(row.driverCode, xmlIn, row.xmlOut ? &xmlOut : nullptr, pIn, inSize, pOut,
				  pOut ? &outSize : nullptr, (row.flags & kDeviceless) != 0);
	const int nameLen = static_cast<int>(row.logName.size());
	if (!r.ok) {
		if (!(row.flags & kNoFailureLog))
			M71K_LOG_ERROR("%.*s Failed: \"%s\"", nameLen, row.logName.data(),
				       r.hasDocument ? diag::U8(r.document).c_str() : "NULL");
		if (row.flags & kErrorToXmlOut)
			reply.xmlOut = r.document;
		// Busy maps to kHalBusy only on rows with kBusyMapping; every other failure gives
		// kHalDriverFailed.
		return (row.flags & kBusyMapping) && ErrorCodeOf(r) == kDriverBusy ? kHalBusy : kHalDriverFailed;
	}
	if (row.xmlOut) {
		reply.xmlOut = std::move(xmlOut);
		M71K_LOG_DATA_INFO("%.*s: \"%s\"", nameLen, row.logName.data(), diag::U8(*reply.xmlOut).c_str());
	}
	if (pOut) {
		reply.bufOut.vt = request.bufOut.vt == VT_EMPTY ? VT_UI4 : request.bufOut.vt;
		reply.bufOut.value = out32;
		M71K_LOG_DATA_INFO("%.*s: \"%d\"", nameLen, row.logName.data(), static_cast<int32_t>(out32));
	}
	// Rows marked kCountersAfter refresh the registry counters only after a successful call.
	if (row.flags & kCountersAfter)
		UpdateCountersInRegistry();
	return S_OK;
}

// The XML must begin with three hex numbers. When the first is 1, an output buffer of the third
// number's size is sent along. "0x00000001 0x00000000 0x00000100 " asks for 256 bytes. Input bytes
// are capped by maxPassThroughBytes.
HRESULT CLYNHALScannerBase::PassThrough(const HalCode &row, halrpc::ControlRequest &request,
					halrpc::ControlReply &reply)
{
	if (request.bufIn.vt != (VT_ARRAY | VT_UI1))
		return E_FAIL;
	unsigned a = 0, b = 0, c = 0;
	const std::string text = request.xmlIn ? ToUtf8Lossy(*request.xmlIn) : std::string();
	if (std::sscanf(text.c_str(), "0x%08X 0x%08X 0x%08X ", &a, &b, &c) < 3) {
		M71K_LOG_ERROR("LYNHAL_CC_PASS_THROUGH Failed: \"%s\"", text.c_str());
		return kHalDriverFailed;
	}
	if (request.bufIn.bytes.size() > m_env.limits.maxPassThroughBytes)
		return E_INVALIDARG;
	std::vector<uint8_t> out;
	size_t outSize = 0;
	if (a == 1) {
		// The size is the client's number: capped, so that no client
		// makes the service allocate gigabytes.
		if (c > m_env.limits.maxPassThroughBytes)
			return E_INVALIDARG;
		out.resize(c);
		outSize = c;
	}
	std::u16string xmlOut;
	const std::u16string *xmlIn = request.xmlIn ? &*request.xmlIn : nullptr;
	const auto r =
		CallDriver(row.driverCode, xmlIn, &xmlOut, request.bufIn.bytes.data(), request.bufIn.bytes.size(),
			   a == 1 ? out.data() : nullptr, a == 1 ? &outSize : nullptr);
	if (!r.ok) {
		M71K_LOG_ERROR("LYNHAL_CC_PASS_THROUGH Failed: \"%s\"",
			       r.hasDocument ? diag::U8(r.document).c_str() : "NULL");
		return kHalDriverFailed;
	}
	reply.xmlOut = std::move(xmlOut);
	if (a == 1) {
		// Trimmed to the size the driver reports, never grown past the buffer.
		out.resize(std::min(outSize, out.size()));
		reply.bufOut = halrpc::Var {};
		reply.bufOut.vt = VT_ARRAY | VT_UI1;
		reply.bufOut.bytes = std::move(out);
	}
	return S_OK;
}

// Records both the connection's pid and the console's active session; Lock later calls the driver
// only while that session is still active.
HRESULT CLYNHALScannerBase::SetProcessId(const halrpc::ControlRequest &request)
{
	if (request.bufIn.vt != VT_UI4) {
		M71K_LOG_ERROR("LYNHAL_CC_SET_PROCESS_ID Failed: incorrect type for Process Id");
		return E_FAIL;
	}
	// The owner is the process the kernel names for the connection; the
	// number the client sends is only logged.
	const auto claimed = static_cast<uint32_t>(request.bufIn.value);
	if (claimed != static_cast<uint32_t>(m_caller.pid))
		M71K_LOG_INFO("LYNHAL_CC_SET_PROCESS_ID: client claims process %u, the connection belongs to %d",
			      claimed, static_cast<int>(m_caller.pid));
	std::string session = m_env.console->ActiveSession();
	std::lock_guard lock(m_stateMutex);
	m_ownerProcess = m_caller.pid;
	m_ownerSession = std::move(session);
	return S_OK;
}

// The button registration uses the connection's pid, not the number the client sent.
HRESULT CLYNHALScannerBase::DisableButtons(const halrpc::ControlRequest &request)
{
	if (request.bufIn.vt != VT_UI4) {
		M71K_LOG_ERROR("LYNHAL_CC_DISABLE_BUTTON_THREAD Failed: incorrect type for Process Id");
		return E_FAIL;
	}
	if (m_env.buttons)
		m_env.buttons->DisableButtons(this, m_caller.pid, m_env.console->ActiveSession());
	return S_OK;
}

HRESULT CLYNHALScannerBase::ExtractHelp(const halrpc::ControlRequest &request)
{
	// The help extraction helper of other platforms would write
	// client-named paths with the service's rights: nothing is done here.
	MSXML6StoreSTL doc;
	std::u16string src, dst;
	if (ParseRoot(doc, request.xmlIn)) {
		doc.GetString(u"/Parameters/Src", src);
		doc.GetString(u"/Parameters/Dst", dst);
	}
	// Src and Dst are only logged, and "" is logged when the XML does not parse. S_OK is returned
	// either way.
	M71K_LOG_INFO("LYNHAL_CC_EXTRACT_HELP: \"%s\" -> \"%s\" not extracted (no help extraction on this system)",
		      diag::U8(src).c_str(), diag::U8(dst).c_str());
	return S_OK;
}

// --- shared buffers --------------------------------------------------------

HRESULT CLYNHALScannerBase::AllocateVBuff(halrpc::ControlRequest &request)
{
	MSXML6StoreSTL doc;
	std::u16string name;
	int size = -1;
	if (ParseRoot(doc, request.xmlIn) && doc.GetString(u"/Parameters/MMFName", name))
		size = doc.GetInt(u"/Parameters/ReqSize", -1);
	if (name.empty() || size < 0 || !request.fd) {
		M71K_LOG_ERROR("LYNHAL_CC_ALLOCATEVBUFF Unable to parse XMLIn: \"%s\"", Narrow(request.xmlIn).c_str());
		return E_INVALIDARG;
	}
	if (m_buffers.Find(name)) {
		M71K_LOG_ERROR("LYNHAL_CC_ALLOCATEVBUFF VBuffer already exists: \"%s\"", diag::U8(name).c_str());
		return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
	}
	std::shared_ptr<lynpipe::VBuffer> buffer;
	HRESULT hr = lynpipe::VBuffer::Adopt(std::move(request.fd), static_cast<uint64_t>(size),
					     m_env.limits.maxBufferBytes, buffer);
	if (SUCCEEDED(hr))
		hr = m_buffers.Add(name, std::move(buffer));
	if (FAILED(hr))
		M71K_LOG_ERROR("LYNHAL_CC_ALLOCATEVBUFF Failed to create VBuffer: \"%s\", Result=0x%08X",
			       diag::U8(name).c_str(), static_cast<uint32_t>(hr));
	return hr;
}

// The name must parse from the XML; a name not in the table gives the table's failure code, which
// is logged.
HRESULT CLYNHALScannerBase::ReleaseVBuff(const halrpc::ControlRequest &request)
{
	MSXML6StoreSTL doc;
	std::u16string name;
	if (!ParseRoot(doc, request.xmlIn) || !doc.GetString(u"/Parameters/MMFName", name)) {
		M71K_LOG_ERROR("LYNHAL_CC_RELEASEVBUFF Unable to parse XMLIn: \"%s\"", Narrow(request.xmlIn).c_str());
		return E_INVALIDARG;
	}
	const HRESULT hr = m_buffers.Remove(name);
	if (FAILED(hr))
		M71K_LOG_ERROR("LYNHAL_CC_RELEASEVBUFF VBuffer not found: \"%s\"", diag::U8(name).c_str());
	return hr;
}

// The previous block is released first, so a failure leaves no block at all. The label is unique
// within the process through the serial, for example "RBlocks-1234-3". The client gets its own
// duplicate of the descriptor, so the reply can carry it away while the object keeps its own.
HRESULT CLYNHALScannerBase::AllocateBlocks(const halrpc::ControlRequest &request, halrpc::ControlReply &reply)
{
	m_rasterBlock.reset();
	MSXML6StoreSTL doc;
	int64_t memSize = -1, blockSize = -1;
	if (ParseRoot(doc, request.xmlIn)) {
		memSize = doc.GetInt(u"/Allocate/MemSize", -1);
		blockSize = doc.GetInt(u"/Allocate/BlockSize", -1);
	}
	if (memSize < 0 || blockSize <= 0) {
		M71K_LOG_ERROR("LYNHAL_CC_ALLOCATE_RBLOCKS problem with strXMLIn");
		return E_INVALIDARG;
	}
	const std::string label = "RBlocks-" + std::to_string(::getpid()) + "-" + std::to_string(++m_rasterBlockSerial);
	const HRESULT hr = lynpipe::RasterBlock::Allocate(
		label, static_cast<uint64_t>(memSize), static_cast<uint64_t>(blockSize), m_env.limits.maxBufferBytes,
		m_env.limits.maxRegions, m_env.limits.maxDescriptors, m_rasterBlock);
	if (FAILED(hr)) {
		M71K_LOG_ERROR("LYNHAL_CC_ALLOCATE_RBLOCKS problem with strXMLIn");
		return hr;
	}
	const int fd = ::dup(m_rasterBlock->Buffer().Fd());
	if (fd < 0) {
		m_rasterBlock.reset();
		M71K_LOG_ERROR("LYNHAL_CC_ALLOCATE_RBLOCKS failed to extract VBuffer name");
		return E_FAIL;
	}
	reply.fd = UniqueFd(fd);
	reply.xmlOut = u"<Buffer><Name>" + ToUtf16Lossy(label) + u"</Name></Buffer>";
	return S_OK;
}

// --- counters ----------------------------------------------------------------

void CLYNHALScannerBase::UpdateCountersInRegistry()
{
	if (!m_env.updateCountersInRegistry || !m_env.counters)
		return;
	std::u16string info;
	const auto r = CallDriver(lldcc::LLD_CC_GET_INFO, nullptr, &info, nullptr, 0, nullptr, nullptr);
	CounterRecord record;
	if (!r.ok || !ParseCounterRecord(info, record)) {
		M71K_LOG_ERROR("UpdateCountersInRegistry: no scanner information");
		return;
	}
	uint32_t written = 0;
	if (const DWORD rc = m_env.counters->Write(record, &written); rc != ERROR_SUCCESS)
		M71K_LOG_ERROR("UpdateCountersInRegistry failed: %u", rc);
}

// --- raster reads ----------------------------------------------------------

namespace {

// The descriptor of one block from its metadata document; false when a
// required text is missing. previous carries the read's running values.
bool CopyMetaToDescriptor(MSXML6StoreSTL &meta, bool first, lynpipe::Descriptor &d, bool &duplex, diag::CLogState &log)
{
	for (const auto &info : lynpipe::kFields) {
		auto &value = d[info.field];
		switch (info.copy) {
		case lynpipe::Copy::Text: {
			std::u16string text;
			if (!meta.GetString(info.path, text)) {
				const auto name = info.path.substr(info.path.rfind(u'/') + 1);
				if ((log.GetLogLevel() & diag::kLogError) && log.HasLogObject())
					log._LogFmtError("CopyMetaToRasterBlock failed to read %s",
							 diag::U8(name).c_str());
				return false;
			}
			value = lynpipe::TextToValue(info, text);
			break;
		}
		case lynpipe::Copy::Number:
			value = meta.GetInt(info.path, static_cast<int>(info.defaultValue));
			break;
		case lynpipe::Copy::FirstBlock:
			if (first)
				value = meta.GetInt(info.path, static_cast<int>(info.defaultValue));
			break;
		case lynpipe::Copy::Accumulated: {
			const int64_t n = meta.GetInt(info.path, static_cast<int>(info.defaultValue));
			value = first ? n : value + n;
			break;
		}
		}
	}
	std::u16string mode;
	if (!meta.GetString(u"/Result/Address/ScanMode", mode)) {
		if ((log.GetLogLevel() & diag::kLogError) && log.HasLogObject())
			log._LogFmtError("CopyMetaToRasterBlock failed to read Side");
		return false;
	}
	duplex = mode == u"Duplex";
	return true;
}

} // namespace

// Asks the driver twice: first for the size with no buffer, then for the data. No data, or more
// than maxBufferBytes, is skipped without failing. A failed second call clears side and returns
// false.
bool CLYNHALScannerBase::FetchSideData(lynpipe::RasterBlock &block, ReadOutcome &out)
{
	auto &side = out.side;
	size_t size = 0;
	auto r = CallDriver(lldcc::LLD_CC_GET_BACKGROUND_DATA, nullptr, nullptr, nullptr, 0, nullptr, &size);
	if (!r.ok || size == 0)
		return true; // no side data is not a failure of the read
	if (size > m_env.limits.maxBufferBytes)
		return true;
	side.assign(size, 0);
	r = CallDriver(lldcc::LLD_CC_GET_BACKGROUND_DATA, nullptr, nullptr, nullptr, 0, side.data(), &size);
	if (!r.ok) {
		side.clear();
		if (r.hasDocument) {
			out.operation += r.document.substr(r.document.find(u"<Result"));
			block.SetErrorCode(r.code);
			M71K_LOG_ERROR("raw_Read failed to read from the LLD: Error=0x%08X Description=%s", r.code,
				       r.text.c_str());
		}
		return false;
	}
	side.resize(std::min(size, side.size()));
	return true;
}

// The outer loop walks the blocks; the inner loop fills the current block with driver reads into
// its still-unfilled region. Each piece appends its metadata element to out.operation and one
// descriptor to the block.
HRESULT CLYNHALScannerBase::ReadBlocks(lynpipe::RasterBlock &block, int32_t level, const std::stop_token &abort,
				       ReadOutcome &out)
{
	std::u16string &operation = out.operation;
	MSXML6StoreSTL meta;
	lynpipe::Descriptor d;
	bool firstOfRead = true;
	uint64_t delivered = 0;
	HRESULT hr = block.Begin();
	while (hr == S_OK) {
		const uint64_t capacity = block.Capacity();
		uint64_t remaining = capacity;
		block.SetLength(0);
		uint32_t boundary = 0;
		for (;;) {
			// Between driver reads: an ABORT, the client gone or the
			// service stopping ends the read with the driver's cancel.
			if (abort.stop_requested()) {
				CallDriver(lldcc::LLD_CC_CANCEL_OPERATION, nullptr, nullptr, nullptr, 0, nullptr,
					   nullptr);
				return E_ABORT;
			}
			const auto region = block.MapRegion(capacity - remaining, remaining);
			if (region.empty()) {
				M71K_LOG_ERROR("raw_Read failed to map the current RasterBlock");
				return E_OUTOFMEMORY;
			}
			size_t size = region.size();
			std::u16string text;
			const auto r = Driver().Read(Handle(), region.data(), size, text, boundary);
			// A boundary of 6 or more refreshes the registry counters.
			if (boundary >= 6)
				UpdateCountersInRegistry();
			if (!r.ok) {
				const uint32_t errorCode = ErrorCodeOf(r);
				if (errorCode == kLldOfferLargerBuffer) {
					// The job ended. Nothing at all delivered by this
					// read means the block is too small for one piece.
					return delivered == 0 ? HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) : S_OK;
				}
				if (r.hasDocument)
					operation += r.document.substr(
						std::min(r.document.find(u"<Result"), r.document.size()));
				block.SetErrorCode(errorCode);
				M71K_LOG_ERROR("raw_Read failed to read from the LLD: Error=0x%08X Description=%s",
					       errorCode, r.text.c_str());
				block.SetBoundary(boundary);
				return E_FAIL;
			}
			size = std::min(size, region.size());
			delivered += size;
			block.SetLength(static_cast<uint32_t>(block.Length() + size));
			meta.Uninitialize();
			if (!meta.ParseXML(text) || !meta.SeekRootNode()) {
				M71K_LOG_ERROR("raw_Read failed to parse LLD meta data");
				return E_FAIL;
			}
			std::u16string element;
			meta.GetContextXML(element);
			operation += element;
			bool duplex = false;
			if (!CopyMetaToDescriptor(meta, firstOfRead, d, duplex, *this)) {
				M71K_LOG_ERROR("raw_Read failed to copy the meta data to a RasterBlock Descriptor");
				return E_FAIL;
			}
			remaining -= size;
			// 64-bit arithmetic throughout: the factors are the
			// driver's numbers, -1 when it did not give them.
			const int64_t bytesPerLine = d[lynpipe::Field::BytesPerLine];
			// With both sides in one piece, if less room is left than two sides' worth of lines,
			// the block is treated as full. With 16 lines per side at 1000 bytes per line, 32000
			// bytes are needed.
			if (d[lynpipe::Field::Side] == lynpipe::kSideBoth) {
				const int64_t linesPerSide = meta.GetInt(u"/Result/Address/LinesPerSide", 16);
				if (linesPerSide > 0 && bytesPerLine > 0 &&
				    remaining < static_cast<uint64_t>(linesPerSide) *
							static_cast<uint64_t>(bytesPerLine) * 2)
					remaining = 0;
			}
			// Without BytesPerLine, line size comes from width and bits per pixel: 2480 × 24 / 8 =
			// 7440. A duplex read doubles it to 14880, and it is never below 64.
			int64_t lineSize = bytesPerLine >= 1
						   ? bytesPerLine
						   : std::max<int64_t>(d[lynpipe::Field::Width], 0) *
							     std::max<int64_t>(d[lynpipe::Field::BitsPerPixel], 0) / 8;
			if (duplex)
				lineSize *= 2;
			lineSize = std::max<int64_t>(lineSize, 64);
			// A compressed piece needs 64 bytes plus the two the driver
			// keeps free for the end marker it may append; a smaller
			// rest of the region is refused as a bad argument, which
			// would end the job. Such a rest is left empty instead.
			if (remaining < static_cast<uint64_t>(lineSize) || remaining < kMinDriverRead)
				remaining = 0;
			d.boundary = boundary;
			if (HRESULT add = block.AddDescriptor(d); FAILED(add)) {
				M71K_LOG_ERROR("raw_Read failed to copy the RasterBlock Descriptor");
				return add;
			}
			block.SetBoundary(boundary);
			if (firstOfRead) {
				std::u16string mode, sideText;
				if (meta.GetString(u"/Result/Address/ScanMode", mode) && mode == u"Simplex")
					out.kind =
						meta.GetString(u"/Result/Address/Side", sideText) && sideText == u"Back"
							? lynpipe::SideKind::Back
							: lynpipe::SideKind::Front;
			}
			if (firstOfRead && !out.sideFetched &&
			    meta.GetInt(u"/Result/Address/ImageFromTheStream", 1) == 1) {
				out.sideFetched = true;
				if (!FetchSideData(block, out))
					return E_FAIL;
			}
			firstOfRead = false;
			// Another driver read into this block follows only at boundary 1 with room left, and
			// only when the piece covers both sides or the scan is simplex.
			const bool more = boundary == 1 && remaining != 0 &&
					  (d[lynpipe::Field::Side] == lynpipe::kSideBoth || !duplex);
			if (!more)
				break;
		}
		// A boundary at or above the requested level ends the whole read; otherwise the read moves
		// on to the next block.
		if (boundary >= static_cast<uint32_t>(level))
			break;
		hr = block.Next();
	}
	// S_FALSE from Next, meaning no block is left, counts as success.
	return hr == S_FALSE ? S_OK : hr;
}

HRESULT CLYNHALScannerBase::Read(halrpc::ReadRequest &request, halrpc::ReadReply &reply, const std::stop_token &abort)
{
	CallSlot::Turn turn(m_slot);
	reply = {};
	diag::CFuncTraceHolder trace;
	if (trace.Open("CLYNHALScannerBase::raw_Read", *this))
		trace->BindResult(reply.hr, "strMMRasterName = %s, strMMMetaData = %s, lSessionBoundary = 0x%08X",
				  Narrow(request.rasterName).c_str(), Narrow(request.metaName).c_str(),
				  static_cast<uint32_t>(request.level));
	// Reads need a prior Lock, and the level must lie between 1 and 6 inclusive.
	if (!IsLocked()) {
		M71K_LOG_ERROR("raw_Read HAL is not locked");
		return reply.hr = kHalNotLocked;
	}
	if (request.level < 1 || request.level > 6) {
		M71K_LOG_ERROR("raw_Read Unknown session level 0x%08X", static_cast<uint32_t>(request.level));
		return reply.hr = kHalBadLevel;
	}
	const auto &limits = m_env.limits;

	// The raster buffer: the client's own (sent now, or registered by
	// name in this object's table), or the object's code-16 block.
	std::unique_ptr<lynpipe::RasterBlock> made;
	lynpipe::RasterBlock *block = nullptr;
	if (request.regions.empty()) {
		block = m_rasterBlock.get();
		if (!block) {
			M71K_LOG_ERROR("raw_Read failed to create VBuffer");
			return reply.hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
		}
	} else {
		std::shared_ptr<lynpipe::VBuffer> raster;
		if (request.rasterFd) {
			uint64_t end = 0;
			// The adopted size covers the furthest region: regions (0, 4096) and (4096, 8192) give
			// 12288.
			for (const auto &r : request.regions)
				end = std::max(end, r.offset + r.capacity);
			if (HRESULT hr = lynpipe::VBuffer::Adopt(std::move(request.rasterFd), end,
								 limits.maxBufferBytes, raster);
			    FAILED(hr)) {
				M71K_LOG_ERROR("raw_Read failed to create VBuffer");
				return reply.hr = hr;
			}
		} else {
			raster = request.rasterName ? m_buffers.Find(*request.rasterName) : nullptr;
			if (!raster) {
				M71K_LOG_ERROR("raw_Read failed to create VBuffer");
				return reply.hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
			}
		}
		if (HRESULT hr = lynpipe::RasterBlock::Make(raster, request.regions, limits.maxRegions,
							    limits.maxDescriptors, made);
		    FAILED(hr)) {
			M71K_LOG_ERROR("raw_Read failed to create RasterBlocks");
			return reply.hr = hr;
		}
		block = made.get();
	}
	std::shared_ptr<lynpipe::VBuffer> metaBuffer;
	// A metadata buffer is wanted unless the name is "None" and no descriptor came with it.
	const bool wantMeta = !(request.metaName && *request.metaName == kNoMetadata) || request.metaFd;
	if (wantMeta) {
		if (request.metaFd) {
			if (HRESULT hr =
				    lynpipe::VBuffer::Adopt(std::move(request.metaFd), lynpipe::kMetadataHeaderBytes,
							    limits.maxBufferBytes, metaBuffer);
			    FAILED(hr)) {
				M71K_LOG_ERROR("raw_Read failed to create Meta VBuffer");
				return reply.hr = hr;
			}
		} else {
			metaBuffer = request.metaName ? m_buffers.Find(*request.metaName) : nullptr;
			if (!metaBuffer) {
				M71K_LOG_ERROR("raw_Read failed to create Meta VBuffer");
				return reply.hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
			}
		}
	}

	m_env.scan->Start(OwnerProcess());
	ReadOutcome out;
	HRESULT hr = ReadBlocks(*block, request.level, abort, out);
	out.operation += u"</Operation>";
	reply.blocks = block->Results();

	// Metadata is written unless the read was aborted. A metadata failure replaces the result only
	// when the read itself succeeded.
	if (metaBuffer && hr != E_ABORT) {
		uint64_t written = 0;
		const HRESULT mh =
			lynpipe::WriteMetadata(metaBuffer->Bytes(), out.operation, out.side, out.kind, &written);
		if (FAILED(mh)) {
			M71K_LOG_ERROR("raw_Read: the metadata buffer is too small (%llu bytes, %llu needed)",
				       static_cast<unsigned long long>(metaBuffer->Size()),
				       static_cast<unsigned long long>(
					       lynpipe::MetadataBytes(out.operation.size(), out.side.size())));
			if (SUCCEEDED(hr))
				hr = mh;
		} else {
			reply.metaBytes = written;
		}
	}
	return reply.hr = hr == S_FALSE ? S_OK : hr;
}

// --- the model's object ----------------------------------------------------

namespace {

struct ReadyRow {
	uint16_t language;
	std::u16string_view text;
};

// The ready text per language number; ReadyText falls back to 1033's text for any number not
// listed.
constexpr ReadyRow kReadyRows[] = {
	{ 1046, u"TWAIN\tPronto para digitalizar\t\t" },
	{ 1049, u"TWAIN\tГотов к сканированию\t\t" },
	{ 1033, u"TWAIN\tReady to scan\t\t" },
	{ 1036, u"TWAIN\tPrêt à numériser\t\t" },
	{ 1040, u"TWAIN\tPronto per la digitalizzazione\t\t" },
	{ 1031, u"TWAIN\tBereit zum Scannen\t\t" },
	{ 1034, u"TWAIN\tListo para escanear\t\t" },
	{ 1042, u"TWAIN\t스캔 준비 완료\t\t" },
	{ 2052, u"TWAIN\t准备扫描\t\t" },
	{ 1028, u"TWAIN\t準備掃描\t\t" },
	{ 1055, u"TWAIN\tTarama için hazir\t\t" },
};

struct LocalePrefix {
	std::u16string_view prefix;
	uint16_t language;
};

// Searched in order, so "zh_cn" and "zh_sg" must stay ahead of "zh", which would otherwise catch
// them.
constexpr LocalePrefix kLocalePrefixes[] = {
	{ u"pt", 1046 }, { u"ru", 1049 },    { u"fr", 1036 },	 { u"it", 1040 }, { u"de", 1031 }, { u"es", 1034 },
	{ u"ko", 1042 }, { u"zh_cn", 2052 }, { u"zh_sg", 2052 }, { u"zh", 1028 }, { u"tr", 1055 },
};

constexpr uint32_t kLcdTextModeReady = 3;

} // namespace

// "\t\t" followed by nine copies of the row, so the length is 2 + 9 × the row's length.
std::u16string CLYNHALScanner::ReadyText(uint16_t language)
{
	std::u16string_view row = u"TWAIN\tReady to scan\t\t";
	for (const auto &r : kReadyRows)
		if (r.language == language)
			row = r.text;
	std::u16string text = u"\t\t";
	for (int i = 0; i < 9; ++i)
		text += row;
	return text;
}

// Matching ignores ASCII case and tests prefixes in table order: "zh_TW" gives 1028, "ZH_CN" gives
// 2052, and anything unmatched such as "en_US" gives 1033.
uint16_t CLYNHALScanner::LanguageOfLocale(std::u16string_view locale)
{
	std::u16string lower(locale);
	for (auto &c : lower)
		if (c >= u'A' && c <= u'Z')
			c = static_cast<char16_t>(c - u'A' + u'a');
	for (const auto &p : kLocalePrefixes)
		if (lower.starts_with(p.prefix))
			return p.language;
	return 1033;
}

// Runs only after the base handling succeeds. Setting the LCD language stores a number, either the
// value sent or the one derived from the locale XML. Disabling buttons then sends the ready text
// in that language, and enabling buttons clears it. With language 0, disabling buttons sends
// nothing.
HRESULT CLYNHALScanner::raw_Control(halrpc::ControlRequest &request, halrpc::ControlReply &reply,
				    const std::stop_token &abort)
{
	HRESULT hr = CLYNHALScannerBase::raw_Control(request, reply, abort);
	if (hr != S_OK)
		return hr;
	const uint32_t code = static_cast<uint32_t>(request.code);
	const uint8_t cc = CommandByte(code);
	if (code == kCcSetLcdLanguage) {
		if (request.bufIn.vt == VT_UI4 && static_cast<uint32_t>(request.bufIn.value) != 0)
			m_lcdLanguage = static_cast<uint16_t>(request.bufIn.value);
		else if (request.xmlIn)
			m_lcdLanguage = LanguageOfLocale(*request.xmlIn);
	} else if (cc == kCcDisableButtonThread && m_lcdLanguage != 0) {
		const std::u16string text = ReadyText(m_lcdLanguage);
		const uint32_t mode = kLcdTextModeReady;
		if (!CallDriver(lldcc::LLD_CC_SEND_LCD_TEXT, &text, nullptr, &mode, sizeof mode, nullptr, nullptr).ok)
			hr = kHalDriverFailed;
	} else if (cc == kCcEnableButtonThread) {
		m_lcdLanguage = 0;
	}
	return hr;
}

} // namespace m71k::halsvc
