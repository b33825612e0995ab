// CVelantInterface: the Velant command transport and command set.
//
// DoSCSICommand runs one command (command block by vendor control transfer
// or bulk-out, optional bulk data phase, status) under one process-wide
// re-entrant command lock, and after a check condition fetches the sense
// into the sense cache. The command operations below build their command
// and data blocks, run them and decode the replies. Each answers a Boolean;
// the reason for a failure is LastError() (a scanner error code).
//
// Ownership: a member of the scanner object, bound to that object's device
// by SetDevice at every open. Threads: any thread may call; commands of all
// command objects of the process are serialised by the command lock, which
// a thread may take again while it holds it. The state accessors are meant
// for the thread that just ran a command.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lld/velant/scanner_base.h"
#include "lld/velant/scanner_errors.h"
#include "lld/velant/sense_record.h"
#include "lld/velant/velant_blocks.h"

namespace m71k {

// Opcodes and data type codes of the current command generation.
namespace velant {
inline constexpr uint8_t kOpRead = 0xA8;
inline constexpr uint8_t kOpSend = 0xAA;
inline constexpr uint8_t kOpInquiry = 0xE2;
inline constexpr uint8_t kOpRequestSense = 0xE3;
inline constexpr uint8_t kOpSetWindow = 0xE4;
inline constexpr uint8_t kOpReserveUnit = 0xE6;
inline constexpr uint8_t kOpReleaseUnit = 0xE7;
inline constexpr uint8_t kOpMediaCheck = 0xE8;
inline constexpr uint8_t kOpResetFirmware = 0xFF;

inline constexpr uint16_t kTypeImage = 0x0000;
inline constexpr uint16_t kTypeCalibrationFormat = 0x0060;
inline constexpr uint16_t kTypeNvram = 0x0069;
inline constexpr uint16_t kTypeCalibrationProgress = 0x006D;
inline constexpr uint16_t kTypeCalibrationSteps = 0x006F;
inline constexpr uint16_t kTypeGamma = 0x0081;
inline constexpr uint16_t kTypeMatrix = 0x0083;
inline constexpr uint16_t kTypeNvramWrite = 0x0085;
inline constexpr uint16_t kTypeFlashRam = 0x0086;
inline constexpr uint16_t kTypeJpegTables = 0x008B;
inline constexpr uint16_t kTypeUltrasonic = 0x008E;
inline constexpr uint16_t kTypeTruncTail = 0x0095;
inline constexpr uint16_t kTypeTruncHead = 0x0096;
inline constexpr uint16_t kTypeImageProcessing = 0x0098;
inline constexpr uint16_t kTypeObjectPosition = 0x0099;
inline constexpr uint16_t kTypeBackgroundRaster = 0x009B;
inline constexpr uint16_t kTypeLampStatus = 0x00A0;
inline constexpr uint16_t kTypeButtonStatus = 0x00A1;
inline constexpr uint16_t kTypeLedNumber = 0x00A4;
inline constexpr uint16_t kTypeDuplexTransferMode = 0x00B2;
inline constexpr uint16_t kTypeTray = 0x00D5;
inline constexpr uint16_t kTypeLcdStringHeader = 0x00E0;
inline constexpr uint16_t kTypeLcdStringData = 0x00E2;
inline constexpr uint16_t kTypeLcdDisplay = 0x00F0;
inline constexpr uint16_t kTypeResetDfdSelection = 0x00FF;
inline constexpr uint16_t kTypePowerSaving = 0x0105;
inline constexpr uint16_t kTypePowerOff = 0x0106;
inline constexpr uint16_t kTypeErpTime = 0x010F;

// Status bytes. Only GOOD and CONDITION MET end a command that did its
// work; BUSY, RESERVATION CONFLICT and TASK SET FULL ask the host to try
// later.
inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;
inline constexpr uint8_t kStatusConditionMet = 0x04;
inline constexpr uint8_t kStatusBusy = 0x08;
inline constexpr uint8_t kStatusReservationConflict = 0x18;
inline constexpr uint8_t kStatusTaskSetFull = 0x28;
// The sense key of a unit attention: the scanner was powered on, reset or
// re-plugged, and refused the command without running it.
inline constexpr uint8_t kSenseKeyUnitAttention = 6;
// Entry size of the LCD display table.
inline constexpr size_t kLcdEntrySize = 1086;
inline constexpr size_t kLcdStringBlockSize = 265;
inline constexpr size_t kLcdStringHeaderSize = 20;
} // namespace velant

// Outputs of ReadImageData besides the data.
struct ImageReadResult {
	uint32_t validBytes = 0;
	uint32_t extension1 = 0;  // first 24-bit sense extension value
	uint32_t extension2 = 0;  // second 24-bit sense extension value
	uint32_t extension32 = 0; // 32-bit sense extension value
	uint32_t transferred = 0; // bytes moved by the last check-condition command
	bool continuation = false;
};

// Host-order copy of the LCD string information header.
struct LcdStringHeader {
	std::array<uint8_t, velant::kLcdStringHeaderSize> raw {};
	uint16_t field0 = 0;
	uint32_t totalLength = 0; // bytes 4-7
	uint16_t entryCount = 0;  // bytes 8-9
};

class CVelantInterface : public CScannerBase
{
public:
	static constexpr uint32_t kDefaultCommandTimeoutMs = 5000;
	static constexpr uint32_t kReadyTestTimeoutMs = 3000;
	static constexpr int kReadyTestAttempts = 10;

	CVelantInterface();
	~CVelantInterface() override;

	// ---- transport state ----
	bool NewCommandSet() const { return m_bNewCommandSet; }
	void SetNewCommandSet(bool on) { m_bNewCommandSet = on; }
	void SetExtendedSense(bool on) { m_bExtendedSense = on; }
	uint32_t CommandTimeout() const { return m_dwCommandTimeout; }
	void SetCommandTimeout(uint32_t ms) { m_dwCommandTimeout = ms; }
	uint8_t LastStatus() const { return m_byLastStatus; }
	int32_t LastError() const { return m_lLastError; }
	const SenseRecord &SenseCache() const { return m_SenseCache; }
	// Bytes moved in the data phase of the most recent command.
	uint32_t LastTransferred() const { return m_dwLastTransferred; }
	const InquiryBlock &InquiryData() const { return m_Inquiry; }
	const WindowAbilities &Abilities() const { return m_Abilities; }

	// Binds the device and identifies the scanner: with a cached inquiry
	// block (167 bytes) no command is sent.
	bool SetDevice(CUSBDevice *device, const uint8_t *cachedInquiry, uint32_t readyTimeoutMs);
	// The same over a device seen only through its transfer operations.
	bool SetDeviceIo(ScsiDeviceIo *io, const uint8_t *cachedInquiry, uint32_t readyTimeoutMs);

	// ---- transport-level commands ----
	bool RequestSense(SenseRecord &sense, bool readyTest = false);
	bool TestUnitReady();
	int32_t WaitUnitReady();
	int32_t InterfaceToScannerError();

	// ---- the command set (both generations where both exist) ----
	bool Inquiry();
	bool ReserveUnit(uint8_t control);
	bool ReleaseUnit(uint8_t control);
	bool MediaCheck(uint8_t checkType, uint8_t &adfStatus);
	bool GetDFDButtonNew(uint8_t &buttonStatus);
	bool SetWindow(const uint8_t *windowRecord);
	bool ResetFWNew();
	bool ResetUnit();
	bool Scan();
	bool LampControl(bool on);
	bool ObjectPosition();
	bool ObjectPositionNew(uint8_t position);
	bool ReadImageData(void *buffer, uint32_t length, bool &endOfPage, ImageReadResult &out);
	bool SendIPNew(const uint8_t block[68]);
	bool SendGammaTables(const uint8_t *red, const uint8_t *green, const uint8_t *blue, uint32_t n);
	bool SendMatrix(const uint8_t coefficients[18]);
	bool SendNVRAMNew(const NvramRecord &record);
	bool SendNVRAM(const NvramRecord &record);
	// The maintenance code's NVRAM write: the form of the selected generation.
	bool WriteNVRAM(const NvramRecord &record);
	bool SendLCDDisplayData(uint16_t value, std::span<const uint8_t> entries);
	// A display record the caller laid out from byte 7 on (at least 10
	// bytes); bytes 0-6 (format and total length) are filled in here.
	bool SendLCDDisplayRecord(const uint8_t *record, size_t size);
	bool SendLCDSpecifyStringDataNew(const uint8_t block[velant::kLcdStringBlockSize]);
	bool SendLCDStringInfoHeaderNew(uint32_t languageId);
	bool ReadLCDStringInfoHeaderNew(LcdStringHeader &header);
	bool ReadLCDSpecifyStringDataAllNew(uint8_t *buffer, uint32_t length);
	bool SendResetDFDSelectionNew();
	bool SendTruncLen(bool head, uint16_t length);
	bool SendControlIndividualUltrasonicSensorNew(const uint8_t setting[3]);
	bool ReadInputTrayAbility(std::array<uint16_t, 14> &values);
	bool SendTrayHeight(uint16_t height);
	bool SendPowerSavingTime(uint16_t time);
	bool SendERPTimeNew(uint16_t time);
	bool SendPowerOffTime(uint16_t time);
	bool ReadLampStatus(uint8_t &status);
	bool ReadCalibrationFormat(CalibrationFormat &format);
	bool ReadNVRAM(NvramRecord &record);
	bool ReadDuplexTransferMode(uint8_t &mode, uint16_t &groupSize);
	bool ReadBackgroundRaster(uint8_t *buffer, uint32_t length);
	bool SendJPEGQuantizationTables(const uint8_t tables[128]);
	bool SendLEDNum(uint8_t number);
	bool SendFlashRAM(const uint8_t *image, uint32_t n);
	bool ReadButtonStatus(ButtonStatus &status);
	bool ReadCalibrationSteps(uint32_t &count);
	bool CalibrationStep(bool &finished);
	// The next CalibrationStep starts a calibration on the scanner, as the
	// first step of a new one must, whatever an interrupted one left.
	void ForgetCalibrationStart() { m_bCalibrationStarted = false; }

	// Log names of every command operation per generation; the golden
	// command table test keeps one row for each.
	static std::span<const char *const> CurrentGenerationOperations();
	static std::span<const char *const> LegacyOperations();

protected:
	bool Transport(const uint8_t *cdb, uint32_t cdbLength, void *data, uint32_t dataLength,
		       uint32_t direction) override;

private:
	bool Identify(uint32_t readyTimeoutMs);
	bool InquiryNew();
	bool InquiryLegacy();
	bool RequestSenseNew(SenseRecord &sense, bool readyTest);
	bool RequestSenseLegacy(SenseRecord &sense);
	void HandleCheckCondition(uint32_t transferred);
	bool RunCommand(const uint8_t *cdb, uint32_t cdbLength, void *data, uint32_t dataLength, uint32_t direction);
	bool RunPhases(void *data, uint32_t dataLength, uint32_t direction, uint32_t &transferred);
	void ResetBothPipes(DWORD first);
	void DrainStaleInput();
	bool UnitAttention() const;
	bool ReadNew(uint16_t type, void *buffer, uint32_t length);
	bool SendNew(uint16_t type, const void *buffer, uint32_t length);
	bool ReadLegacy(uint8_t type, void *buffer, uint32_t length);
	bool SendLegacy(uint8_t type, uint16_t qualifier, const void *buffer, uint32_t length);
	bool SendWord(const char *name, uint16_t type, uint16_t value, const char *label);
	bool Simple(const char *name, const uint8_t *cdb, uint32_t cdbLength);
	bool Exit(const char *name, bool ok) const;
	void DarknessTest(uint8_t *buffer, uint32_t length) const;

	bool m_bNewCommandSet = false;
	bool m_bExtendedSense = false;
	uint32_t m_dwCommandTimeout = kDefaultCommandTimeoutMs;
	uint8_t m_Cdb[12] = {};
	uint8_t m_byLastStatus = 0;
	int32_t m_lLastError = 0;
	SenseRecord m_SenseCache;
	bool m_bInSense = false;
	uint32_t m_dwLastTransferred = 0;
	InquiryBlock m_Inquiry {};
	WindowAbilities m_Abilities;

	// Recorded by SetWindow for ReadBackgroundRaster.
	bool m_bBackgroundRemoval = false;
	bool m_bCalibrationStarted = false;
};

} // namespace m71k
