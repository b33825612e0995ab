// The production backend: the driver's layers below the session, adapted
// to the interfaces of lld/session/backend.h.
#include <cstring>
#include <utility>

#include "common/platform/usb/usb_backend.h"
#include "lld/device/scanner_enum.h"
#include "lld/device/usb_device.h"
#include "lld/entry/lld_entry.h"
#include "lld/pipeline/scan_pipeline.h"
#include "lld/session/model.h"
#include "lld/session/result_codes.h"
#include "lld/settings/hardware_data.h"
#include "lld/settings/m71k_scanner_settings.h"
#include "lld/settings/resources.h"
#include "lld/velant/scanner_errors.h"
#include "lld/velant/velant_interface.h"

namespace m71k::lld {

namespace {

// Owns its CUSBDevice by value and forwards each call; Cancel maps to CancelTransfer, which aborts
// only the transfer in progress.
class UsbDeviceAdapter final : public IScannerDevice
{
public:
	void SetUniqueName(std::u16string_view path) override { m_device.SetUniqueName(path); }
	bool OpenAndFlush(bool flush) override { return m_device.OpenAndFlush(flush); }
	uint32_t LastError() const override { return m_device.LastError(); }
	bool IsOpen() const override { return m_device.IsOpen(); }
	void Close() override { m_device.Close(); }
	void Cancel() override { m_device.CancelTransfer(); }

	// Lets VelantAdapter::SetDevice reach the wrapped device.
	CUSBDevice &Device() { return m_device; }

private:
	CUSBDevice m_device;
};

class VelantAdapter final : public IVelantCommands
{
public:
	bool SetDevice(IScannerDevice &device, const InquiryBlock *cached, uint32_t timeoutMs) override
	{
		// The session only ever binds the device this backend made.
		auto &usb = static_cast<UsbDeviceAdapter &>(device).Device();
		// With no cached inquiry block, a null pointer goes to the command layer.
		return m_v.SetDevice(&usb, cached ? cached->data() : nullptr, timeoutMs);
	}
	void SetNewCommandSet(bool on) override { m_v.SetNewCommandSet(on); }
	void SetCommandTimeout(uint32_t ms) override { m_v.SetCommandTimeout(ms); }
	uint32_t CommandTimeout() const override { return m_v.CommandTimeout(); }
	// The command layer's error code is passed on as unsigned.
	uint32_t LastError() const override { return static_cast<uint32_t>(m_v.LastError()); }
	// The command layer does not report the tray-height feature; the
	// model has none.
	bool SupportsTrayHeight() const override { return false; }

	// The block is overwritten with the command layer's inquiry data whether or not the inquiry
	// succeeded.
	bool Inquiry(InquiryBlock &block) override
	{
		const bool ok = m_v.Inquiry();
		block = m_v.InquiryData();
		return ok;
	}
	bool ReadNVRAM(NvramRecord &block) override { return m_v.ReadNVRAM(block); }
	bool SendNVRAM(const NvramRecord &block) override { return m_v.WriteNVRAM(block); }
	bool TestUnitReady() override { return m_v.TestUnitReady(); }
	bool ReserveUnit(uint8_t c) override { return m_v.ReserveUnit(c); }
	bool ReleaseUnit(uint8_t c) override { return m_v.ReleaseUnit(c); }
	bool ResetUnit() override { return m_v.ResetUnit(); }
	bool MediaCheck(uint8_t &status) override { return m_v.MediaCheck(0, status); }
	// The one-byte state is widened, and written even when the call fails.
	bool GetDFDButton(uint32_t &state) override
	{
		uint8_t s = 0;
		const bool ok = m_v.GetDFDButtonNew(s);
		state = s;
		return ok;
	}
	bool SendResetDFDSelection() override { return m_v.SendResetDFDSelectionNew(); }
	bool ReadButtonStatus(ButtonStatusRecord &record) override
	{
		ButtonStatus status;
		// Zeroed first, so a failed read hands back an all-zero record.
		record = {};
		if (!m_v.ReadButtonStatus(status))
			return false;
		// Layout: byte 0 the status, the index bytes from byte 1, byte 6 the function number.
		record[0] = status.status;
		std::memcpy(&record[1], status.index.data(), status.index.size());
		record[6] = status.functionNumber;
		return true;
	}
	bool SendLEDNum(uint8_t n) override { return m_v.SendLEDNum(n); }
	bool LampControl(bool on) override { return m_v.LampControl(on); }
	bool ObjectPositionNew(uint8_t p) override { return m_v.ObjectPositionNew(p); }
	bool ObjectPosition() override { return m_v.ObjectPosition(); }
	bool ReadCalibrationSteps(uint32_t &steps) override { return m_v.ReadCalibrationSteps(steps); }
	// Only the first step of a run calls ForgetCalibrationStart before stepping.
	bool CalibrationStep(bool first, bool &finished) override
	{
		if (first)
			m_v.ForgetCalibrationStart();
		return m_v.CalibrationStep(finished);
	}
	bool SendPowerSavingTime(uint16_t t) override { return m_v.SendPowerSavingTime(t); }
	bool SendPowerOffTime(uint16_t t) override { return m_v.SendPowerOffTime(t); }
	bool SendERPTime(uint16_t t) override { return m_v.SendERPTimeNew(t); }
	bool ReadInputTrayAbility(uint16_t &height) override
	{
		// Fourteen values are read and only the last, index 13, becomes the height; they start
		// zeroed, so an entry left unwritten reads as 0.
		std::array<uint16_t, 14> values {};
		const bool ok = m_v.ReadInputTrayAbility(values);
		height = values[13];
		return ok;
	}
	bool SendTrayHeight(uint16_t h) override { return m_v.SendTrayHeight(h); }
	bool ReadLCDStringInfoHeader(LcdHeader &header) override
	{
		LcdStringHeader h;
		if (!m_v.ReadLCDStringInfoHeaderNew(h))
			return false;
		// Starts from the raw header, then overwrites bytes 0 to 1, 4 to 7 and 8 to 9 with the
		// decoded fields, in host byte order.
		header = h.raw;
		std::memcpy(&header[0], &h.field0, 2);
		std::memcpy(&header[4], &h.totalLength, 4);
		std::memcpy(&header[8], &h.entryCount, 2);
		return true;
	}
	bool ReadLCDSpecifyStringDataAll(uint8_t *buffer, uint32_t length) override
	{
		return m_v.ReadLCDSpecifyStringDataAllNew(buffer, length);
	}
	bool SendLCDStringInfoHeader(uint32_t language) override { return m_v.SendLCDStringInfoHeaderNew(language); }
	bool SendLCDSpecifyStringData(const uint8_t *record) override
	{
		return m_v.SendLCDSpecifyStringDataNew(record);
	}
	// The first argument is not used; only the record and its size are sent.
	bool SendLCDDisplayData(uint16_t, const uint8_t *record, size_t size) override
	{
		return m_v.SendLCDDisplayRecord(record, size);
	}

	CVelantInterface &Native() { return m_v; }

private:
	CVelantInterface m_v;
};

class SettingsAdapter final : public ISettings
{
public:
	bool GetSupported(std::u16string &doc) override { return m_s.GetSupported(doc); }
	bool HasSupported() override { return m_s.HasSupported(); }
	bool GetCurrent(std::u16string &doc) override { return m_s.GetCurrent(doc); }
	bool Reset() override { return m_s.Reset(); }
	uint32_t SetCurrent(std::u16string_view doc, NvramRecord &nvm) override
	{
		const uint32_t rc = m_s.SetCurrent(doc);
		// Any result other than 0 or kLldAdjusted returns before nvm is touched.
		if (rc != 0 && rc != kLldAdjusted)
			return rc;
		// Only the time-outs the document names become requests.
		const auto t = m_s.GetPowerTimeouts();
		// Each name is searched for anywhere in the document, so a time-out is copied whenever its
		// name occurs, as two bytes in host order at its NVRAM offset.
		if (doc.find(u"SleepTimeout") != std::u16string_view::npos)
			std::memcpy(&nvm[nvram::kPowerSavingTime], &t.sleep, 2);
		if (doc.find(u"OffTimeout") != std::u16string_view::npos)
			std::memcpy(&nvm[nvram::kPowerOffTime], &t.off, 2);
		if (doc.find(u"ERPTimeout") != std::u16string_view::npos)
			std::memcpy(&nvm[nvram::kErpTime], &t.erp, 2);
		return rc;
	}
	bool Init(const InquiryBlock &inquiry, const NvramRecord &nvm, std::u16string_view twainVersion,
		  std::u16string_view driverVersion) override
	{
		// The native Init takes the driver version before the TWAIN version, the reverse of this
		// interface's order.
		return m_s.Init(inquiry, nvm, driverVersion, twainVersion);
	}
	void SetCanUpdateFirmware(bool can) override { m_s.SetCanUpdateFirmware(can); }
	void SetTrayHeightSupported(bool on) override { m_s.SetTrayHeightSupported(on); }
	// The four values fill Geometry in the order given.
	void SetGeometry(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override
	{
		m_s.SetGeometry(settings::Geometry { a, b, c, d });
	}
	bool IsFlatbed() const override { return m_s.GetScanParameters().flatbed; }
	std::u16string DefaultFirmwareVersion() const override { return m_s.GetDefaultFirmwareVersion(); }
	void InquiryPatched(const InquiryBlock &inquiry) override
	{
		InquiryBlock cached;
		NvramRecord nv;
		// The cache is rewritten only when it already loads, keeping its NVRAM record and
		// replacing the inquiry block.
		if (settings::hwcache::Load(cached, nv))
			settings::hwcache::Store(inquiry, nv);
		// The model's width is part of the window records.
		m_s.RefreshScanParameters();
	}

	settings::CM71kScannerSettings &Native() { return m_s; }

private:
	settings::CM71kScannerSettings m_s;
};

// The scanner's interrupt events on a USB connection of their own.
class InterruptSource final : public IButtonEventSource
{
public:
	// A backend of its own, separate from the device's, made at construction; with none, Open
	// answers ERROR_FILE_NOT_FOUND and Wait ERROR_DEVICE_NOT_CONNECTED.
	explicit InterruptSource(std::u16string_view path) : m_backend(usb::CreateBackend(path)) {}
	uint32_t Open() override { return m_backend ? m_backend->Open() : ERROR_FILE_NOT_FOUND; }
	uint32_t Wait(std::array<uint8_t, 16> &event, uint32_t &received) override
	{
		if (!m_backend)
			return ERROR_DEVICE_NOT_CONNECTED;
		// The wait has no time-out, so only Cancel ends it early.
		const usb::TransferResult r = m_backend->InterruptIn(event.data(), event.size(), INFINITE);
		// received is set from the result even when an error is returned.
		received = r.bytes;
		return r.error;
	}
	void Cancel() override
	{
		// Shutdown rather than Cancel, as in CDevice::StopTransfers, so a Wait begun after the
		// stop also ends.
		if (m_backend)
			m_backend->Shutdown();
	}
	void Close() override
	{
		if (m_backend)
			m_backend->Close();
	}

private:
	std::unique_ptr<usb::UsbBackend> m_backend;
};

// The scan pipeline of a scanner object, built from what the object lends
// it. The session made its command and settings objects through this
// backend, so they are the adapters above and their native objects can be
// handed on.
class ScanPipeline final : public IScanPipeline
{
public:
	explicit ScanPipeline(ISessionState &session)
	    : m_config(Config(session)), m_pipeline(static_cast<VelantAdapter &>(session.Commands()).Native(),
						    session.Job(), session.StatusWord(), m_config, Calls(session))
	{
	}

	uint32_t Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) override
	{
		return m_pipeline.Read(buffer, size, meta, boundary);
	}
	uint32_t CancelOperation() override { return m_pipeline.CancelOperation(); }

private:
	// Values are taken once, when the pipeline is built; later changes to the session's time-outs
	// do not reach this copy.
	static pipeline::PipelineConfig Config(const ISessionState &session)
	{
		pipeline::PipelineConfig config;
		config.newCommandSet = session.NewCommandSet();
		config.timeouts.command = session.CommandTimeout();
		config.timeouts.longCommand = session.LongCommandTimeout();
		config.timeouts.read = session.ReadTimeout();
		config.friendlyName = session.FriendlyName();
		return config;
	}
	// The session outlives its pipeline, so the calls may keep it.
	static pipeline::SessionCalls Calls(ISessionState &session)
	{
		// The native settings object is captured by reference, so it must outlive the pipeline, as
		// the session does.
		auto &settings = static_cast<SettingsAdapter &>(session.Settings()).Native();
		pipeline::SessionCalls calls;
		calls.inquiry = [&session] { return session.CachedInquiry(); };
		// Always succeeds; the parameters are copied out on each call.
		calls.scanParameters = [&settings](settings::ScanParameters &out) {
			out = settings.GetScanParameters();
			return true;
		};
		calls.currentSettings = [&settings](std::u16string &doc) { return settings.GetCurrent(doc); };
		// These calls go back to the session each time they run, not to values taken at
		// construction.
		calls.signalTransaction = [&session] { session.SignalTransaction(); };
		calls.clearButtonSlots = [&session] { session.ClearButtonSlots(); };
		calls.errorText = [&session](uint32_t code) { return session.ErrorText(code); };
		return calls;
	}

	const pipeline::PipelineConfig m_config; // lent to m_pipeline, declared first
	pipeline::CScanPipeline m_pipeline;
};

class ProductionDriverBackend final : public DriverBackend
{
public:
	// Each call makes a new adapter with its own device.
	std::unique_ptr<IScannerDevice> CreateDevice() override { return std::make_unique<UsbDeviceAdapter>(); }
	std::unique_ptr<IVelantCommands> CreateCommands() override { return std::make_unique<VelantAdapter>(); }
	std::unique_ptr<ISettings> CreateSettings() override { return std::make_unique<SettingsAdapter>(); }
	std::unique_ptr<IButtonEventSource> CreateButtonSource(std::u16string_view path) override
	{
		return std::make_unique<InterruptSource>(path);
	}
	std::u16string ScannerErrorText(uint32_t code) override
	{
		return GetScannerErrorText(static_cast<int32_t>(code));
	}
	bool LoadXmlResource(int id, std::u16string &text) override
	{
		// Ids of 0 or below are refused before the cast, so -1 never becomes 0xFFFFFFFF.
		return id > 0 && settings::GetXMLfromResources(static_cast<uint32_t>(id), text);
	}
	bool FindScanners(std::vector<std::u16string> &paths) override
	{
		// A fresh enumerator for each call, limited to the model's vendor and product.
		CScannerEnum scanners;
		scanners.VendorId = kModelVendorId;
		scanners.ProductId = kModelProductId;
		const bool found = scanners.FindScanners();
		// paths is emptied when no scanner was recognised.
		paths = found ? scanners.Scanners() : std::vector<std::u16string>();
		return found;
	}
	// Qualified so it calls the free function rather than this member, which would call itself.
	bool IsDeviceOn(std::u16string_view path) override { return ::m71k::lld::IsDeviceOn(path); }
	std::unique_ptr<IScanPipeline> CreatePipeline(ISessionState &session) override
	{
		return std::make_unique<ScanPipeline>(session);
	}
};

} // namespace

DriverBackend &ProductionBackend()
{
	// Made on the first call, as thread-safely as any function-local static, and never deleted, so
	// the reference stays valid until the process ends.
	static ProductionDriverBackend *backend = new ProductionDriverBackend;
	return *backend;
}

} // namespace m71k::lld
