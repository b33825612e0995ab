// The HAL scanner object: one per client connection (and, later, the
// service's own monitor object). It turns the client's calls (lock,
// unlock, control codes, raster reads) into calls of the driver's two
// exports, owns the client's shared buffers and raster block, and keeps
// the connection and lock state of its own driver handle.
//
// Threads: every call of the client interface (Lock, Unlock, Control,
// Read, Close) runs inside the object's call slot, one at a time in arrival
// order. SessionStateChanged does not enter the slot: it only forwards an
// event value to the driver's shared session-state code with the handle
// read under a short state lock, so a power or removal event never waits
// behind a long lock or read. The process-wide scan state is shared by all
// objects (ScanState). Lock order: call slot -> state lock -> scan lock;
// no lock but the call slot is held across a driver call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <thread>

#include "common/diag/diag.h"
#include "halrpc/limits.h"
#include "halrpc/messages.h"
#include "halsvc/access_policy.h"
#include "halsvc/call_slot.h"
#include "halsvc/console_session.h"
#include "halsvc/counters.h"
#include "halsvc/driver.h"
#include "halsvc/hal_codes.h"
#include "lynpipe/buffer_table.h"
#include "lynpipe/metadata_buffer.h"
#include "lynpipe/raster_block.h"

namespace m71k::halsvc {

// Results the HAL hands back as plain numbers (not failure codes).
inline constexpr HRESULT kHalDriverFailed = 12;
inline constexpr HRESULT kHalBusy = 170;
inline constexpr HRESULT kHalNotLocked = static_cast<HRESULT>(0xE0010001);
inline constexpr HRESULT kHalBadLevel = static_cast<HRESULT>(0xE0010007);

// Whether a read is running anywhere in the service, and for which owner
// process: a client cannot connect while another's scan runs, and only
// the owner's unlock or close ends it. Any thread.
class ScanState
{
public:
	void Start(pid_t owner)
	{
		std::lock_guard lock(m_mutex);
		m_inProgress = true;
		m_owner = owner;
	}
	// Clears the flag when owner started the scan.
	void EndIfOwner(pid_t owner)
	{
		std::lock_guard lock(m_mutex);
		if (m_inProgress && m_owner == owner)
			m_inProgress = false;
	}
	bool InProgress() const
	{
		std::lock_guard lock(m_mutex);
		return m_inProgress;
	}

private:
	mutable std::mutex m_mutex;
	bool m_inProgress = false;
	pid_t m_owner = 0;
};

// Where buttons-disable registrations go (the service module; the button
// monitor reads them).
class IButtonRegistry
{
public:
	virtual ~IButtonRegistry() = default;
	virtual void DisableButtons(const void *object, pid_t pid, const std::string &session) = 0;
	virtual void EnableButtons(const void *object) = 0;
};

// What every scanner object of a service shares: borrowed, must outlive
// the objects.
struct ScannerEnvironment {
	IDriver *driver = nullptr;
	IConsoleSession *console = nullptr;
	ScanState *scan = nullptr;
	CounterStore *counters = nullptr;
	IButtonRegistry *buttons = nullptr; // may be null
	std::u16string devicePath;	    // what the driver connects to
	bool updateCountersInRegistry = false;
	// Whether the machine forbids power-off and ERP times (read per call).
	std::function<bool()> powerOffDisabled;
	halrpc::Limits limits;
	// The connect retries of the device thread's open (10 × 500 ms).
	uint32_t openAttempts = 10;
	uint32_t openRetryMs = 500;
	// How long a starting device thread may take to report ready, and the
	// longest single wait of its loop.
	uint32_t deviceThreadReadyMs = 60000;
	uint32_t deviceThreadTickMs = 500;
};

// Event values the service module delivers to SessionStateChanged.
namespace session_event {
inline constexpr uint32_t kServiceStops = 0;
inline constexpr uint32_t kSuspend = 0x4004;
inline constexpr uint32_t kResumeCritical = 0x4006;
inline constexpr uint32_t kResumeAutomatic = 0x4012;
inline constexpr uint32_t kArrived = 0x8000;
inline constexpr uint32_t kRemoved = 0x8004;
} // namespace session_event

// Waits ms, or less when stop is requested first; whether it was.
bool PauseFor(const std::stop_token &stop, uint32_t ms);

// Who is calling, from the kernel's word about the connection.
struct CallerInfo {
	pid_t pid = 0;
	AccessLevel level = AccessLevel::User;
};

class CLYNHALScannerBase : public diag::CLogState
{
public:
	// monitor: the service's own object (it keeps the device thread and
	// copies the counters when it connects); clients pass false.
	CLYNHALScannerBase(const ScannerEnvironment &env, CallerInfo caller, bool monitor = false);
	~CLYNHALScannerBase() override;
	CLYNHALScannerBase(const CLYNHALScannerBase &) = delete;
	CLYNHALScannerBase &operator=(const CLYNHALScannerBase &) = delete;

	// The client interface (see the file comment for threads).
	HRESULT Lock(int32_t claimedPid, uint32_t timeoutMs, uint32_t &status);
	HRESULT Unlock(uint32_t &status);
	HRESULT Control(halrpc::ControlRequest &request, halrpc::ControlReply &reply, const std::stop_token &abort);
	HRESULT Read(halrpc::ReadRequest &request, halrpc::ReadReply &reply, const std::stop_token &abort);
	// The last release: unlock and disconnect as code 15 does, drop the
	// buffers. Idempotent; the destructor runs it too.
	void Close();

	// Connects with the retries of the device thread (interruptible by
	// stop); true when connected.
	bool OpenScanner(const std::stop_token &stop = {});
	// A client object forwards the event value to the driver's
	// session-state code (shared: the driver takes it while another call
	// holds the scanner); 12 on a driver failure, S_OK otherwise (also
	// without a handle). The monitor object stops its device thread on
	// stop, suspend and removal, and (re)starts it on resume and arrival,
	// telling the driver of a resume.
	HRESULT SessionStateChanged(uint32_t eventType);

	// The device thread: started after a successful OpenScanner; stopped
	// cooperatively (its stop token, then a join; it is never killed),
	// which also closes the scanner. Start returns whether it runs.
	bool StartDeviceThread();
	void StopDeviceThread();
	bool DeviceThreadRunning() const;
	// Disconnects, telling the driver first that the object closes (the
	// close notification this model's objects send).
	void CloseScanner();

	bool IsConnected() const;
	bool IsLocked() const;
	pid_t OwnerProcess() const;

protected:
	// The dispatcher; the model class adds its LCD language handling.
	virtual HRESULT raw_Control(halrpc::ControlRequest &request, halrpc::ControlReply &reply,
				    const std::stop_token &abort);
	// One table row with a driver code, through the common path. in/inSize
	// override the row's input buffer when given (the model's extras).
	HRESULT RunDriverRow(const HalCode &row, halrpc::ControlRequest &request, halrpc::ControlReply &reply);
	lldclient::DriverResult CallDriver(uint32_t code, const std::u16string *in, std::u16string *out,
					   const void *pIn, size_t inSize, void *pOut, size_t *outSize,
					   bool deviceless = false);
	uint64_t Handle() const;
	IDriver &Driver() const { return *m_env.driver; }
	// The device thread's work; ready() once it runs. Returns when stop is
	// requested (every wait at most deviceThreadTickMs). The base keeps a
	// connection of its own open meanwhile. A class that overrides it must
	// stop the thread in its own destructor (the base's runs too late).
	virtual void DeviceThreadBody(std::stop_token stop, const std::function<void()> &ready);
	const ScannerEnvironment &Env() const { return m_env; }
	bool m_closeNotification = false; // set by this model's object

private:
	HRESULT CheckPolicy(const HalCode &row, const halrpc::ControlRequest &request);
	HRESULT ConnectCode();
	HRESULT CloseCode();
	HRESULT AllocateBlocks(const halrpc::ControlRequest &request, halrpc::ControlReply &reply);
	HRESULT AllocateVBuff(halrpc::ControlRequest &request);
	HRESULT ReleaseVBuff(const halrpc::ControlRequest &request);
	HRESULT PassThrough(const HalCode &row, halrpc::ControlRequest &request, halrpc::ControlReply &reply);
	HRESULT SetProcessId(const halrpc::ControlRequest &request);
	HRESULT DisableButtons(const halrpc::ControlRequest &request);
	HRESULT ExtractHelp(const halrpc::ControlRequest &request);
	// What one read collects beside the raster bytes.
	struct ReadOutcome {
		std::u16string operation = u"<Operation>"; // closed by Read
		std::vector<uint8_t> side;
		bool sideFetched = false;
		// From the first block's address: simplex front 0, simplex back
		// 1, anything else both.
		lynpipe::SideKind kind = lynpipe::SideKind::Both;
	};
	HRESULT ReadBlocks(lynpipe::RasterBlock &block, int32_t level, const std::stop_token &abort, ReadOutcome &out);
	bool FetchSideData(lynpipe::RasterBlock &block, ReadOutcome &out);
	void UpdateCountersInRegistry();
	void UnlockForClose();
	void Disconnect();

	const ScannerEnvironment &m_env;
	const CallerInfo m_caller;
	const bool m_monitor;
	CallSlot m_slot;

	// The device thread; started and stopped under m_threadMutex (event
	// thread and service stop), never inside the call slot.
	mutable std::mutex m_threadMutex;
	std::jthread m_deviceThread;

	// The connection state; written inside the slot, read by
	// SessionStateChanged outside it.
	mutable std::mutex m_stateMutex;
	uint64_t m_handle = 0;
	bool m_connected = false;
	bool m_locked = false;
	pid_t m_ownerProcess = 0;
	std::optional<std::string> m_ownerSession; // none until code 35
	bool m_closed = false;

	// Used inside the slot only.
	lynpipe::BufferTable m_buffers;
	std::unique_ptr<lynpipe::RasterBlock> m_rasterBlock;
	uint32_t m_rasterBlockSerial = 0;
};

// This model's object: the LCD language of code 38, the ready text of
// code 33 and its reset by code 34.
class CLYNHALScanner : public CLYNHALScannerBase
{
public:
	CLYNHALScanner(const ScannerEnvironment &env, CallerInfo caller, bool monitor = false)
	    : CLYNHALScannerBase(env, caller, monitor)
	{
		m_closeNotification = true;
	}
	uint16_t LcdLanguage() const { return m_lcdLanguage; }

	// The ready text the front panel shows for a language.
	static std::u16string ReadyText(uint16_t language);
	// The LCD language a locale text names (first match of its beginning).
	static uint16_t LanguageOfLocale(std::u16string_view locale);

protected:
	HRESULT raw_Control(halrpc::ControlRequest &request, halrpc::ControlReply &reply,
			    const std::stop_token &abort) override;

private:
	uint16_t m_lcdLanguage = 0;
};

} // namespace m71k::halsvc
