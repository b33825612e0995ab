// What a scanner object needs from the layers below it, as interfaces.
//
// The session code talks to the USB device object, the Velant command
// object, the settings model, the button interrupt wait and the model's
// resources only through these interfaces. The production implementation
// (lld/entry/backend_impl.cpp) forwards to CUSBDevice, CVelantInterface,
// CM71kScannerSettings and the UsbBackend interrupt wait; tests put fakes
// here to drive every path of the session state machine.
//
// Ownership: a DriverBackend outlives every scanner object created from it
// (the entry point keeps it for the life of the library). Each scanner
// object owns the device, command and settings objects it creates. The
// objects are used by one thread at a time, except IScannerDevice::Cancel
// and IButtonEventSource::Cancel, which any thread may call at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lld/core/device_records.h"
#include "lld/core/job_state.h"

namespace m71k {
class CVelantInterface;
}

namespace m71k::lld {

using ButtonStatusRecord = std::array<uint8_t, 16>;
using LcdHeader = std::array<uint8_t, 20>;

// The scanner's USB device as the session uses it (CUSBDevice).
class IScannerDevice
{
public:
	virtual ~IScannerDevice() = default;
	virtual void SetUniqueName(std::u16string_view path) = 0;
	virtual bool OpenAndFlush(bool flush) = 0;
	// The system error of the last failure (ERROR_BUSY when another
	// process has the device claimed).
	virtual uint32_t LastError() const = 0;
	virtual bool IsOpen() const = 0;
	virtual void Close() = 0;
	// Ends a transfer in flight on another thread (it fails, and its
	// caller reports the failure). Safe from any thread.
	virtual void Cancel() = 0;
};

// The Velant command object (CVelantInterface). Every command answers a
// Boolean; the reason of a failure is LastError(), a driver or scanner
// result code.
class IVelantCommands
{
public:
	virtual ~IVelantCommands() = default;

	// Binds to the device. A shared open passes the module's cached
	// inquiry block so that nothing is sent to the scanner.
	virtual bool SetDevice(IScannerDevice &device, const InquiryBlock *cachedInquiry, uint32_t timeoutMs) = 0;
	virtual void SetNewCommandSet(bool on) = 0;
	virtual void SetCommandTimeout(uint32_t ms) = 0;
	virtual uint32_t CommandTimeout() const = 0;
	virtual uint32_t LastError() const = 0;
	virtual bool SupportsTrayHeight() const = 0;

	virtual bool Inquiry(InquiryBlock &block) = 0;
	virtual bool ReadNVRAM(NvramRecord &block) = 0;
	virtual bool SendNVRAM(const NvramRecord &block) = 0;
	virtual bool TestUnitReady() = 0;
	virtual bool ReserveUnit(uint8_t control) = 0;
	virtual bool ReleaseUnit(uint8_t control) = 0;
	virtual bool ResetUnit() = 0;
	virtual bool MediaCheck(uint8_t &adfStatus) = 0;
	virtual bool GetDFDButton(uint32_t &state) = 0;
	virtual bool SendResetDFDSelection() = 0;
	virtual bool ReadButtonStatus(ButtonStatusRecord &record) = 0;
	virtual bool SendLEDNum(uint8_t number) = 0;
	virtual bool LampControl(bool on) = 0;
	virtual bool ObjectPositionNew(uint8_t position) = 0;
	virtual bool ObjectPosition() = 0;
	virtual bool ReadCalibrationSteps(uint32_t &steps) = 0;
	// One step: the first of a calibration (first) starts it on the
	// scanner afresh; finished is the scanner's answer that it is done.
	virtual bool CalibrationStep(bool first, bool &finished) = 0;
	virtual bool SendPowerSavingTime(uint16_t minutes) = 0;
	virtual bool SendPowerOffTime(uint16_t minutes) = 0;
	virtual bool SendERPTime(uint16_t minutes) = 0;
	virtual bool ReadInputTrayAbility(uint16_t &currentHeight) = 0;
	virtual bool SendTrayHeight(uint16_t height) = 0;
	// LCD: the header's 16-bit fields at 0 and 8 and its 32-bit field at 4
	// are in host order.
	virtual bool ReadLCDStringInfoHeader(LcdHeader &header) = 0;
	virtual bool ReadLCDSpecifyStringDataAll(uint8_t *buffer, uint32_t length) = 0;
	virtual bool SendLCDStringInfoHeader(uint32_t language) = 0;
	// A 265-byte display-string record.
	virtual bool SendLCDSpecifyStringData(const uint8_t *record265) = 0;
	// A display record: 16-bit caller value, entry count and entries.
	virtual bool SendLCDDisplayData(uint16_t value, const uint8_t *record, size_t size) = 0;
};

// The settings model of one scanner object (CM71kScannerSettings).
class ISettings
{
public:
	virtual ~ISettings() = default;
	virtual bool GetSupported(std::u16string &doc) = 0;
	// Whether GetSupported would give a document, without building it:
	// what a button poll needs to know every half second.
	virtual bool HasSupported()
	{
		std::u16string doc;
		return GetSupported(doc);
	}
	virtual bool GetCurrent(std::u16string &doc) = 0;
	virtual bool Reset() = 0;
	// Validates and stores a current-settings document (a driver result
	// code); the requested power time-outs are written into nvm.
	virtual uint32_t SetCurrent(std::u16string_view doc, NvramRecord &nvm) = 0;
	virtual bool Init(const InquiryBlock &inquiry, const NvramRecord &nvm, std::u16string_view twainVersion,
			  std::u16string_view driverVersion) = 0;
	virtual void SetCanUpdateFirmware(bool can) = 0;
	virtual void SetTrayHeightSupported(bool supported) = 0;
	virtual void SetGeometry(uint32_t a, uint32_t b, uint32_t c, uint32_t d) = 0;
	virtual bool IsFlatbed() const = 0;
	virtual std::u16string DefaultFirmwareVersion() const = 0;
	// The model's open changed the process-wide inquiry block.
	virtual void InquiryPatched(const InquiryBlock &) {}
};

// The scanner's interrupt events, on a handle of their own so that they
// arrive while a scan uses the main one (the button thread's view).
class IButtonEventSource
{
public:
	virtual ~IButtonEventSource() = default;
	// 0 or a Win32 error number.
	virtual uint32_t Open() = 0;
	// Blocks until an event arrives (0, *received bytes in event), Cancel
	// is called (ERROR_OPERATION_ABORTED) or the device fails (its Win32
	// error: ERROR_DEVICE_NOT_CONNECTED, ERROR_ACCESS_DENIED, ...).
	virtual uint32_t Wait(std::array<uint8_t, 16> &event, uint32_t &received) = 0;
	// Safe from any thread; ends a Wait in progress and every later one.
	virtual void Cancel() = 0;
	virtual void Close() = 0;
};

// The scan pipeline of one scanner object: image blocks and the job's end.
class IScanPipeline
{
public:
	virtual ~IScanPipeline() = default;
	// On entry size is the buffer's capacity, on return the bytes
	// delivered; meta receives the block's metadata document.
	virtual uint32_t Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) = 0;
	virtual uint32_t CancelOperation() = 0;
};

// What the backend reads of a scanner object to build its scan pipeline
// (CreatePipeline): the objects and values the pipeline is lent and the
// calls it makes back. The object outlives its pipeline; the references
// stay valid for the pipeline's life and are used on the thread of the
// scanner object's caller only.
class ISessionState
{
public:
	virtual ~ISessionState() = default;
	virtual int32_t Status() const = 0;
	// The status word the pipeline moves between locked, warming up and
	// scanning.
	virtual std::atomic<int32_t> &StatusWord() = 0;
	virtual IVelantCommands &Commands() = 0;
	virtual ISettings &Settings() = 0;
	virtual bool NewCommandSet() const = 0;
	// The process-wide inquiry block as the model patched it.
	virtual InquiryBlock CachedInquiry() const = 0;
	virtual uint32_t CommandTimeout() const = 0;
	virtual uint32_t LongCommandTimeout() const = 0;
	virtual uint32_t ReadTimeout() const = 0;
	virtual void SignalTransaction() = 0;
	virtual void ClearButtonSlots() = 0;
	virtual std::u16string FriendlyName() const = 0;
	// The text of a driver or scanner result code.
	virtual std::u16string ErrorText(uint32_t code) = 0;
	// The job state the scanner object owns and lends its pipeline.
	virtual JobState &Job() = 0;
	// The kept background for GetBackgroundData, as the scripted session
	// tests' stand-in pipeline writes it; goes with that stand-in.
	std::vector<uint8_t> &BackgroundRaster() { return Job().background; }
	bool &HaveBackground() { return Job().haveBackground; }
	std::u16string &KeptMetadata() { return Job().backgroundMeta; }
};

// Factory and model services the driver library gets its layers from.
class DriverBackend
{
public:
	virtual ~DriverBackend() = default;
	virtual std::unique_ptr<IScannerDevice> CreateDevice() = 0;
	virtual std::unique_ptr<IVelantCommands> CreateCommands() = 0;
	virtual std::unique_ptr<ISettings> CreateSettings() = 0;
	virtual std::unique_ptr<IButtonEventSource> CreateButtonSource(std::u16string_view devicePath) = 0;
	// The scanner-error table's text ("OK" for 0, "Unknown Error Code" for
	// a code it does not know).
	virtual std::u16string ScannerErrorText(uint32_t code) = 0;
	// The XML resource with that number (without its byte-order mark).
	virtual bool LoadXmlResource(int id, std::u16string &text) = 0;
	// Attached scanners of the model, in enumeration order.
	virtual bool FindScanners(std::vector<std::u16string> &paths) = 0;
	virtual bool IsDeviceOn(std::u16string_view path) = 0;
	// The scan pipeline for a scanner object; nullptr when the build has
	// none (reads then answer "not implemented").
	virtual std::unique_ptr<IScanPipeline> CreatePipeline(ISessionState &) { return nullptr; }
};

} // namespace m71k::lld
