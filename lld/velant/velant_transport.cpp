// The command transport: DoSCSICommand's phases, sense handling, the ready
// tests and the binding of the command object to a device.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "lld/velant/velant_interface.h"

namespace m71k {

namespace {

// One lock for the commands of every command object of the process, held
// for a whole command (command, data, status and any sense retrieval). It
// is re-entrant because sense retrieval runs a command inside a command.
// Never destroyed, so that a command running on some thread during process
// exit cannot find it gone.
std::recursive_mutex &CommandLock()
{
	static auto *lock = new std::recursive_mutex;
	return *lock;
}

// The still-image driver's vendor request block, with a pointer to the
// command block it sends.
struct UsbRequestBlock {
	uint8_t bytes[24] = {};

	explicit UsbRequestBlock(uint8_t *cdb)
	{
		const uint32_t length = 12;
		std::memcpy(bytes + 4, &length, 4);
		const uint64_t address = reinterpret_cast<uintptr_t>(cdb);
		std::memcpy(bytes + 8, &address, 8);
		bytes[20] = 0x04; // bRequest
		bytes[21] = 0x40; // host to device, vendor, device recipient
	}
};

// The drain after a failed phase: a device with nothing left answers
// nothing within a few milliseconds; one that keeps sending is given up
// after a fixed number of units (each read takes one image block at most).
constexpr DWORD kRecoveryDrainFirstWaitMs = 10;
constexpr DWORD kRecoveryDrainWaitMs = 10;
constexpr uint32_t kRecoveryDrainReads = 32;
constexpr uint32_t kRecoveryDrainReadBytes = 0x40000;

// The error a failed command's sense stands for. Only a unit attention maps
// to 0 ("OK"), yet the command it answered did not run: it is reported as
// the reset it is.
int32_t FailureSenseError(const SenseRecord &sense)
{
	const int32_t code = MapSenseToError(sense);
	return code == kScanErrOk && sense.SenseKey() == velant::kSenseKeyUnitAttention ? kScanErrBusReset : code;
}

// An image data read, in either command generation. A scanner that reports
// a reset in the middle of a page has lost the page and the job with it:
// sending the read again would splice whatever it sends next onto the lines
// already delivered, so such a read is not repeated.
bool IsImageRead(const uint8_t *cdb, uint32_t cdbLength)
{
	constexpr uint8_t kOpReadLegacy = 0x28; // READ(10), image data type 0
	if (cdbLength >= 5 && cdb[0] == velant::kOpRead)
		return ((cdb[3] << 8) | cdb[4]) == velant::kTypeImage;
	return cdbLength >= 3 && cdb[0] == kOpReadLegacy && cdb[2] == 0;
}

} // namespace

CVelantInterface::CVelantInterface() : CScannerBase(u"Velant Device")
{
}

CVelantInterface::~CVelantInterface() = default;

int32_t CVelantInterface::InterfaceToScannerError()
{
	const DWORD err = m_io ? m_io->LastError() : ERROR_DEVICE_NOT_CONNECTED;
	m_log.Error("InterfaceToScannerError(): %d", int(err));
	return MapSystemErrorToScannerError(err, m_io && m_io->IsOpen());
}

bool CVelantInterface::Transport(const uint8_t *cdb, uint32_t cdbLength, void *data, uint32_t dataLength,
				 uint32_t direction)
{
	std::lock_guard<std::recursive_mutex> lock(CommandLock());
	bool result = false;
	m_dwLastTransferred = 0;

	if (!m_bInSense && m_byLastStatus == velant::kStatusCheckCondition && cdbLength && cdb[0] == 0x03) {
		// Sense replay: the caller asks for the sense the transport
		// already fetched after the check condition.
		if (data && dataLength) {
			uint8_t be[SenseRecord::kSize];
			EncodeSenseBigEndian(m_SenseCache, be);
			std::memcpy(data, be, std::min<uint32_t>(dataLength, SenseRecord::kSize));
		}
		m_byLastStatus = 0;
	} else {
		if ((!data || dataLength == 0) && direction != kDirNone) {
			m_log.Warning("Detected no data condition and incorrect direction flag, correcting");
			direction = kDirNone;
		}
		if (!m_bInSense) {
			m_SenseCache.Clear();
			m_lLastError = 0;
		}
		result = RunCommand(cdb, cdbLength, data, dataLength, direction);
		if (!result && UnitAttention() && !IsImageRead(cdb, cdbLength)) {
			// The scanner was reset (power-on, bus reset, re-plug) and
			// refused the command without running it; it reports that
			// once, so the command goes again. A second unit attention
			// in a row is a real failure.
			m_log.Warning("Unit attention (ASC 0x%02X), sending the command again", m_SenseCache.Asc());
			m_SenseCache.Clear();
			m_lLastError = 0;
			result = RunCommand(cdb, cdbLength, data, dataLength, direction);
		}
	}
	if (!result && m_lLastError != kScanErrNoSense)
		m_log.Error("Calling GetLastError(): %s", GetScannerErrorTextUtf8(m_lLastError));
	return result;
}

bool CVelantInterface::UnitAttention() const
{
	return !m_bInSense && m_byLastStatus == velant::kStatusCheckCondition &&
	       m_SenseCache.SenseKey() == velant::kSenseKeyUnitAttention;
}

// One run of the command's phases and, after a check condition, its sense.
// Only this run's own status phase decides about the status and the sense:
// a run that fails before its status arrives leaves no status behind.
bool CVelantInterface::RunCommand(const uint8_t *cdb, uint32_t cdbLength, void *data, uint32_t dataLength,
				  uint32_t direction)
{
	std::memset(m_Cdb, 0, sizeof(m_Cdb));
	std::memcpy(m_Cdb, cdb, std::min<uint32_t>(cdbLength, sizeof(m_Cdb)));
	m_byLastStatus = velant::kStatusGood;
	uint32_t transferred = 0;
	bool result = false;
	if (!m_io) {
		m_lLastError = kScanErrCannotConnect;
	} else {
		m_io->SetTimeout(m_dwCommandTimeout);
		result = RunPhases(data, dataLength, direction, transferred);
	}
	m_dwLastTransferred = transferred;
	if (!result)
		return false;
	switch (m_byLastStatus) {
	case velant::kStatusGood:
	case velant::kStatusConditionMet:
		m_log.Info("Status Byte: %02X", m_byLastStatus);
		return true;
	case velant::kStatusCheckCondition:
		m_log.Warning("Received a check condition status byte.");
		HandleCheckCondition(transferred);
		m_dwLastTransferred = transferred;
		return false;
	case velant::kStatusBusy:
	case velant::kStatusReservationConflict:
	case velant::kStatusTaskSetFull:
		// The scanner did not take the command: whatever the data phase
		// moved is not its answer.
		m_log.Error("Status Byte: %02X, the scanner is busy", m_byLastStatus);
		m_lLastError = kScanErrBusy;
		return false;
	default:
		m_log.Error("Status Byte: %02X is not a status", m_byLastStatus);
		m_lLastError = kScanErrCommunication;
		return false;
	}
}

bool CVelantInterface::RunPhases(void *data, uint32_t dataLength, uint32_t direction, uint32_t &transferred)
{
	// Command phase.
	bool sent;
	if (m_bNewCommandSet) {
		m_log.Info("Executing Send USB Request");
		UsbRequestBlock request(m_Cdb);
		DWORD returned = 0;
		sent = m_io->DeviceIoControl(kIoctlSendUsbRequest, request.bytes, sizeof(request.bytes), m_Cdb,
					     sizeof(m_Cdb), &returned, false);
	} else {
		sent = m_io->Write(m_Cdb, 10, true) == 10;
	}
	if (!sent) {
		m_lLastError = InterfaceToScannerError();
		m_log.Error("Detected Write Command Phase failure");
		m_io->CancelPipe(kScsiPipeWrite);
		return false;
	}

	// Data phase. A transfer that ends with no bytes and no USB error is
	// an empty data phase (the device had nothing to send, and its status
	// still follows): reading the status keeps host and device in step.
	if (data && (direction == kDirIn || direction == kDirOut)) {
		uint32_t n;
		if (direction == kDirOut) {
			n = m_io->Write(data, dataLength, false);
			if (n == 0 && m_io->LastError() != ERROR_SUCCESS) {
				m_lLastError = InterfaceToScannerError();
				m_log.Error("Detected Write Data Phase failure");
				ResetBothPipes(kScsiPipeWrite);
				DrainStaleInput();
				return false;
			}
		} else {
			n = m_io->Read(data, dataLength, false);
			n = std::min(n, dataLength);
			// Whatever the device did not fill holds no stale bytes.
			std::memset(static_cast<uint8_t *>(data) + n, 0, dataLength - n);
			if (n == 0 && m_io->LastError() != ERROR_SUCCESS) {
				m_lLastError = InterfaceToScannerError();
				m_log.Error("Detected Read Data Phase failure");
				ResetBothPipes(kScsiPipeRead);
				if (m_lLastError == kScanErrUnknown)
					m_lLastError = InterfaceToScannerError();
				DrainStaleInput();
				return false;
			}
		}
		transferred = n;
		m_log.Info("Actual bytes transferred = %d", int(n));
	} else if (data && direction != kDirNone) {
		m_log.Info("Actual bytes transferred = %d", 0);
	}

	// Status phase.
	uint8_t status[3] = {};
	const uint32_t want = m_bNewCommandSet ? 3 : 1;
	if (m_io->Read(status, want, false) != want) {
		m_lLastError = InterfaceToScannerError();
		m_log.Error("Detected Read Status Phase failure");
		ResetBothPipes(kScsiPipeRead);
		DrainStaleInput();
		return false;
	}
	m_byLastStatus = status[want - 1];
	return true;
}

void CVelantInterface::ResetBothPipes(DWORD first)
{
	const DWORD second = first == kScsiPipeRead ? kScsiPipeWrite : kScsiPipeRead;
	m_io->CancelPipe(first);
	m_io->ResetPipe(first);
	m_io->CancelPipe(second);
	m_io->ResetPipe(second);
}

// After a failed data or status phase the device may still hold the rest
// of this command's answer (a late reply, its status). Clearing the halts
// makes it drop what it queued for the host and abandon the command; what
// a device that races or ignores the clear still sends is read and dropped
// here, so the next command reads only its own answer.
void CVelantInterface::DrainStaleInput()
{
	if (!m_io->DrainBulkIn(kRecoveryDrainFirstWaitMs, kRecoveryDrainWaitMs, kRecoveryDrainReads,
			       kRecoveryDrainReadBytes))
		m_log.Error("Stale input could not be drained after a failed command");
}

void CVelantInterface::HandleCheckCondition(uint32_t transferred)
{
	if (m_bInSense)
		return;
	m_bInSense = true;
	if (RequestSense(m_SenseCache, false))
		m_lLastError = FailureSenseError(m_SenseCache);
	else if (m_lLastError == kScanErrOk)
		// The sense could not be fetched: the command still failed, and
		// 0 would read as success to every caller.
		m_lLastError = kScanErrUnknown;
	m_SenseCache.SetCommandInfo(transferred);
	m_bInSense = false;
	m_byLastStatus = velant::kStatusCheckCondition;
}

bool CVelantInterface::RequestSense(SenseRecord &sense, bool readyTest)
{
	std::lock_guard<std::recursive_mutex> lock(CommandLock());
	const bool wasInSense = m_bInSense;
	m_bInSense = true;
	const bool ok = m_bNewCommandSet ? RequestSenseNew(sense, readyTest) : RequestSenseLegacy(sense);
	m_bInSense = wasInSense;
	if (m_log.DataEnabled())
		m_log.Data(FormatSenseRecord(sense));
	return ok;
}

bool CVelantInterface::RequestSenseNew(SenseRecord &sense, bool readyTest)
{
	m_log.Info("RequestSense Entered");
	sense.Clear();
	uint8_t cdb[12] = { velant::kOpRequestSense };
	cdb[10] = kSenseReplySize;
	cdb[11] = readyTest ? 1 : 0;
	uint8_t reply[kSenseReplySize] = {};
	const bool ok = DoSCSICommand(cdb, sizeof(cdb), reply, sizeof(reply), kDirIn);
	if (ok)
		DecodeSenseReply(reply, std::min<uint32_t>(m_dwLastTransferred, sizeof(reply)), sense);
	m_log.Info("RequestSense Exit. [%s]", ok ? "TRUE" : "FALSE");
	return ok;
}

bool CVelantInterface::RequestSenseLegacy(SenseRecord &sense)
{
	m_log.Info("RequestSense Entered");
	sense.Clear();
	uint8_t cdb[6] = { 0x03 };
	cdb[4] = m_bExtendedSense ? 32 : 22;
	uint8_t reply[SenseRecord::kSize] = {};
	const bool ok = DoSCSICommand(cdb, sizeof(cdb), reply, cdb[4], kDirIn);
	if (ok)
		DecodeLegacySense(reply, std::min<uint32_t>(m_dwLastTransferred, cdb[4]), sense);
	m_log.Info("RequestSense Exit. [%s]", ok ? "TRUE" : "FALSE");
	return ok;
}

bool CVelantInterface::TestUnitReady()
{
	m_log.Info("TestUnitReady Entered.");
	std::lock_guard<std::recursive_mutex> lock(CommandLock());
	if (!m_bNewCommandSet) {
		const uint8_t cdb[6] = {};
		const bool ok = DoSCSICommand(cdb, sizeof(cdb), nullptr, 0, kDirNone);
		m_log.Info("TestUnitReady Exit. [%s]", ok ? "TRUE" : "FALSE");
		return ok;
	}
	for (int attempt = 0;; ++attempt) {
		const bool ok = RequestSense(m_SenseCache, true);
		// A scanner that was reset reports the unit attention once, as
		// the pending sense or by refusing the request: the next test
		// tells whether it is ready.
		const bool unitAttention = ok ? m_SenseCache.SenseKey() == velant::kSenseKeyUnitAttention
					      : m_byLastStatus == velant::kStatusCheckCondition;
		if (unitAttention && attempt == 0)
			continue;
		if (!ok) {
			m_lLastError = kScanErrCannotConnect;
			return false;
		}
		m_lLastError = FailureSenseError(m_SenseCache);
		return m_SenseCache.SenseKey() == 0;
	}
}

int32_t CVelantInterface::WaitUnitReady()
{
	const uint32_t saved = m_dwCommandTimeout;
	m_dwCommandTimeout = kReadyTestTimeoutMs;
	int32_t result = m_lLastError;
	for (int i = 0; i < kReadyTestAttempts; i++) {
		if (TestUnitReady()) {
			result = kScanErrOk;
			break;
		}
		result = m_lLastError;
		if (result == kScanErrTimeout)
			break;
	}
	m_dwCommandTimeout = saved;
	return result;
}

bool CVelantInterface::SetDevice(CUSBDevice *device, const uint8_t *cachedInquiry, uint32_t readyTimeoutMs)
{
	if (!BindUsbDevice(device))
		return false;
	if (cachedInquiry) {
		std::memcpy(m_Inquiry.data(), cachedInquiry, kInquirySize);
		return true;
	}
	return Identify(readyTimeoutMs);
}

bool CVelantInterface::SetDeviceIo(ScsiDeviceIo *io, const uint8_t *cachedInquiry, uint32_t readyTimeoutMs)
{
	BindDeviceIo(io);
	if (!io)
		return false;
	if (cachedInquiry) {
		std::memcpy(m_Inquiry.data(), cachedInquiry, kInquirySize);
		return true;
	}
	return Identify(readyTimeoutMs);
}

bool CVelantInterface::Identify(uint32_t readyTimeoutMs)
{
	if (readyTimeoutMs != 0) {
		const uint32_t saved = m_dwCommandTimeout;
		m_dwCommandTimeout = readyTimeoutMs;
		TestUnitReady();
		m_dwCommandTimeout = saved;
	}
	m_Inquiry.fill(0);
	Inquiry();
	if (m_Inquiry[inquiry::kDeviceType] == 6)
		return true;
	Inquiry();
	return m_Inquiry[inquiry::kDeviceType] == 6;
}

} // namespace m71k
