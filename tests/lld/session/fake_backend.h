// Fakes of the layers under the scanner session, for the cases only scripted
// layers can provoke (session_fake_test.cpp, entry_fake_test.cpp): a
// scripted command object with a command log and failure injection, a
// settings model over fixed documents, a device that counts its opens and
// cancels, a stand-in pipeline, and a button event source that only waits.
#pragma once

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lld/session/backend.h"
#include "lld/session/module_state.h"
#include "lld/session/result_codes.h"

namespace m71k::lld::test {

// The supported-settings document returned by both FakeSettings::GetSupported and
// FakeBackend::LoadXmlResource. It includes Button16, Button-1, Knob, Rewind1 and the Fly1 control
// of type Fly, which the session tests use to reach the refusal paths.
inline const char16_t kSupportedDoc[] =
	u"<Scanner Name=\"Kovan M71k Scanner\">"
	u"<Indicators><List><Item Name=\"Indicator\" Type=\"Segment\" ID=\"Segment1\"/>"
	u"<Item Name=\"Indicator\" Type=\"LED\" ID=\"Led1\"/></List></Indicators>"
	u"<Buttons><List>"
	u"<Item Name=\"Button\" Type=\"Simplex\" ID=\"Button2\"/>"
	u"<Item Name=\"Button\" Type=\"Duplex\" ID=\"Button3\"/>"
	u"<Item Name=\"Button\" Type=\"Simplex\" ID=\"Button16\"/>"
	u"<Item Name=\"Button\" Type=\"Simplex\" ID=\"Button-1\"/>"
	u"<Item Name=\"Button\" Type=\"Simplex\" ID=\"Knob\"/>"
	u"<Item Name=\"Button\" Type=\"DFDIgnore\" ID=\"Button7\" SubType=\"DFD3Button\"/>"
	u"<Item Name=\"Button\" Type=\"DFDStop\" ID=\"Button8\" SubType=\"DFD3Button\"/>"
	u"</List></Buttons>"
	u"<HardwareSettings>"
	u"<SleepTimeout><Range><Value Minimum=\"1\" Maximum=\"120\" Default=\"15\">15</Value></Range></SleepTimeout>"
	u"<OffTimeout><Range><Value Minimum=\"0\" Maximum=\"480\">0</Value></Range></OffTimeout>"
	u"<ERPTimeout><Range><Value Minimum=\"0\" Maximum=\"4320\">15</Value></Range></ERPTimeout>"
	u"</HardwareSettings>"
	u"<DocumentSources><List>"
	u"<Item Name=\"DocumentSource\" ID=\"ADF\" Type=\"ADF\"><Sensors><List>"
	u"<Item Name=\"Sensor\" ID=\"PaperPresentADF\" Type=\"Media\" Usage=\"Poll\"/>"
	u"<Item Name=\"Sensor\" ID=\"Cover1\" Type=\"Cover\" Usage=\"Poll\"/>"
	u"<Item Name=\"Sensor\" ID=\"Ultrasonic\" Type=\"DFD\" Usage=\"Setup\"/>"
	u"</List></Sensors><Controls><List>"
	u"<Item Name=\"Control\" ID=\"Load1\" Type=\"Load\"/>"
	u"<Item Name=\"Control\" ID=\"Eject1\" Type=\"Eject\"/>"
	u"<Item Name=\"Control\" ID=\"Rewind1\" Type=\"Rewind\"/>"
	u"<Item Name=\"Control\" ID=\"Lamp1\" Type=\"Lamp\"/>"
	u"<Item Name=\"Control\" ID=\"Fly1\" Type=\"Fly\"/>"
	u"</List></Controls></Item>"
	u"</List></DocumentSources>"
	u"</Scanner>";

// What the scanner "holds"; the fakes read and change it.
struct FakeScanner {
	// The condition variable `changed` also waits on this mutex, so every predicate it checks
	// reads fields under this lock.
	std::mutex lock; // guards everything here; tests and session threads meet
	InquiryBlock inquiry {};
	NvramRecord nvm {};
	// One entry per command in call order, parameters included (for example "ReserveUnit(3)"),
	// plus "Read" from FakePipeline.
	std::vector<std::string> log;
	// Commands that fail, with the error they leave.
	std::map<std::string, uint32_t> failing;
	// Commands (and "Read" of the pipeline) that throw: 'm' a failed
	// allocation, anything else another exception.
	std::map<std::string, char> throwing;
	// Looks the name up with the lock already held by the caller. It throws std::bad_alloc for 'm'
	// and std::runtime_error for any other mark, and returns normally when the name is not listed.
	void ThrowIfAsked(const std::string &name) const
	{
		auto it = throwing.find(name);
		if (it == throwing.end())
			return;
		if (it->second == 'm')
			throw std::bad_alloc();
		throw std::runtime_error("injected");
	}
	// The value ReadCalibrationSteps reports, and the count a first CalibrationStep loads into
	// calibrationLeft.
	uint32_t calibrationSteps = 3;
	uint8_t mediaStatus = 0x01;
	// GetDFDButton reports this value, and SendResetDFDSelection zeroes it before its own failure
	// check.
	uint32_t dfdState = 0;
	// When nonzero, TestUnitReady fails with this value as its last error, even if "TestUnitReady"
	// is not in failing.
	uint32_t testUnitReadyError = 0;
	bool deviceOpen = false;
	int opens = 0;
	int cancels = 0;
	// Calibration steps block here until released by the test.
	bool gateSteps = false;
	// CalibrationStep call n stays blocked while the gate is closed until stepsReleased reaches n.
	int stepsEntered = 0;
	int stepsReleased = 0;
	// The calibration the scanner runs: a first step starts it with
	// calibrationSteps steps to go; it reports finished when none is left.
	uint32_t calibrationLeft = 0;
	// Commands and device operations that ran while a calibration step
	// was in progress: the device has one user at a time.
	bool stepInFlight = false;
	// Incremented once per command, device open or device close that runs while stepInFlight is
	// true.
	int overlaps = 0;
	// Notified when a step enters, when ReleaseStep runs and when OpenTheGate runs.
	std::condition_variable changed;

	// Seeds the inquiry block and NVRAM record that every fake reads. The Send* commands and the
	// tests' Get16 use the same NVRAM offsets.
	FakeScanner()
	{
		inquiry[0] = 6;
		inquiry[51] = 0x04;  // buttons
		inquiry[149] = 0x05; // power-off time-out
		inquiry[164] = 0x08; // ERP time-out
		std::memcpy(&inquiry[32], "0123", 4);
		Put32(0, 120);	 // pad
		Put32(4, 1000);	 // ADF simplex
		Put32(8, 500);	 // ADF duplex
		Put32(12, 7);	 // flatbed
		Put16(28, 3);	 // born month
		Put16(30, 14);	 // born day
		Put16(32, 2025); // born year
		Put16(34, 4);
		Put16(36, 2);
		Put16(38, 2026);
		std::memcpy(&nvm[46], "KV0001234", 9);
		Put16(70, 15);	// sleep
		Put32(73, 900); // roller
		Put32(77, 3);	// multifeed
		Put32(81, 2);	// jam
		Put16(122, 240);
		Put32(128, 11);
		Put32(132, 12);
		Put16(148, 240);
		Put32(154, 13);
		Put32(163, 14);
	}
	// Unlike Get16, Put16 and Put32 take no lock.
	void Put16(size_t off, uint16_t v) { std::memcpy(&nvm[off], &v, 2); }
	void Put32(size_t off, uint32_t v) { std::memcpy(&nvm[off], &v, 4); }
	uint16_t Get16(size_t off)
	{
		std::lock_guard<std::mutex> l(lock);
		uint16_t v;
		std::memcpy(&v, &nvm[off], 2);
		return v;
	}
	// Returns a copy taken under the lock, so the caller can inspect it while session threads keep
	// appending.
	std::vector<std::string> Log()
	{
		std::lock_guard<std::mutex> l(lock);
		return log;
	}
	void ClearLog()
	{
		std::lock_guard<std::mutex> l(lock);
		log.clear();
	}
	// From now on every calibration step blocks until released.
	void CloseTheGate()
	{
		std::lock_guard<std::mutex> l(lock);
		gateSteps = true;
		// Marking every step already entered as released keeps those steps running. The next step,
		// number stepsEntered + 1, waits for one ReleaseStep.
		stepsReleased = stepsEntered;
	}
	// Lets every calibration step, blocked or to come, run at once.
	void OpenTheGate()
	{
		std::lock_guard<std::mutex> l(lock);
		gateSteps = false;
		// A release count above any step number, so steps already blocked wake and pass their
		// predicate.
		stepsReleased = 1 << 30;
		changed.notify_all();
	}
	// Lets exactly one more blocked step, the lowest-numbered one not yet released, continue.
	void ReleaseStep()
	{
		std::lock_guard<std::mutex> l(lock);
		++stepsReleased;
		changed.notify_all();
	}
	// Returns false if fewer than n steps have started within 10 seconds.
	bool WaitStepEntered(int n)
	{
		std::unique_lock<std::mutex> l(lock);
		return changed.wait_for(l, std::chrono::seconds(10), [&] { return stepsEntered >= n; });
	}
};

class FakeDevice : public IScannerDevice
{
public:
	explicit FakeDevice(FakeScanner &s) : m_s(s) {}
	void SetUniqueName(std::u16string_view) override {}
	uint32_t LastError() const override { return 0; }
	bool OpenAndFlush(bool) override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		// The bool adds 1 when a calibration step is in flight.
		m_s.overlaps += m_s.stepInFlight;
		// An injected "Open" failure leaves deviceOpen and opens untouched.
		if (m_s.failing.count("Open"))
			return false;
		m_s.deviceOpen = true;
		++m_s.opens;
		return true;
	}
	bool IsOpen() const override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		return m_s.deviceOpen;
	}
	void Close() override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		m_s.overlaps += m_s.stepInFlight;
		m_s.deviceOpen = false;
	}
	void Cancel() override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		++m_s.cancels;
	}

private:
	FakeScanner &m_s;
};

class FakeCommands : public IVelantCommands
{
public:
	explicit FakeCommands(FakeScanner &s) : m_s(s) {}

	// The two log names let tests tell a cached-inquiry setup from a fresh one.
	bool SetDevice(IScannerDevice &, const InquiryBlock *cached, uint32_t) override
	{
		return Run(cached ? "SetDeviceCached" : "SetDevice");
	}
	void SetNewCommandSet(bool) override {}
	void SetCommandTimeout(uint32_t ms) override { m_timeout = ms; }
	uint32_t CommandTimeout() const override { return m_timeout; }
	uint32_t LastError() const override { return m_lastError; }
	bool SupportsTrayHeight() const override { return true; }

	bool Inquiry(InquiryBlock &block) override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		// The block is copied before the failure check, so a failing Inquiry still fills it.
		block = m_s.inquiry;
		return RunLocked("Inquiry");
	}
	bool ReadNVRAM(NvramRecord &block) override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		if (!RunLocked("ReadNVRAM"))
			return false;
		// Unlike Inquiry, the record is handed back only when the command succeeds.
		block = m_s.nvm;
		return true;
	}
	bool SendNVRAM(const NvramRecord &block) override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		if (!RunLocked("SendNVRAM"))
			return false;
		// The stored record is replaced only on success.
		m_s.nvm = block;
		return true;
	}
	bool TestUnitReady() override
	{
		// An injected failure is checked first, then testUnitReadyError.
		std::lock_guard<std::mutex> l(m_s.lock);
		if (!RunLocked("TestUnitReady"))
			return false;
		if (m_s.testUnitReadyError) {
			m_lastError = m_s.testUnitReadyError;
			return false;
		}
		return true;
	}
	bool ReserveUnit(uint8_t c) override { return Run("ReserveUnit(" + std::to_string(c) + ")"); }
	bool ReleaseUnit(uint8_t c) override { return Run("ReleaseUnit(" + std::to_string(c) + ")"); }
	bool ResetUnit() override { return Run("ResetUnit"); }
	bool MediaCheck(uint8_t &status) override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		status = m_s.mediaStatus;
		return RunLocked("MediaCheck");
	}
	bool GetDFDButton(uint32_t &state) override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		state = m_s.dfdState;
		return RunLocked("GetDFDButton");
	}
	bool SendResetDFDSelection() override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		m_s.dfdState = 0;
		return RunLocked("SendResetDFDSelection");
	}
	bool ReadButtonStatus(ButtonStatusRecord &r) override
	{
		r = {};
		r[6] = 5;
		return Run("ReadButtonStatus");
	}
	bool SendLEDNum(uint8_t n) override { return Run("SendLEDNum(" + std::to_string(n) + ")"); }
	bool LampControl(bool on) override { return Run(on ? "LampControl(1)" : "LampControl(0)"); }
	bool ObjectPositionNew(uint8_t p) override { return Run("ObjectPositionNew(" + std::to_string(p) + ")"); }
	bool ObjectPosition() override { return Run("ObjectPosition"); }
	bool ReadCalibrationSteps(uint32_t &steps) override
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		steps = m_s.calibrationSteps;
		return RunLocked("ReadCalibrationSteps");
	}
	// The step numbers itself, marks itself in flight and wakes WaitStepEntered before blocking at
	// the gate. It clears stepInFlight before RunLocked, so its own log entry counts no overlap.
	// With calibrationSteps 3, the first call loads 3 and leaves 2, and the third call reaches 0
	// and reports finished. A failing call returns before the decrement, although a failing first
	// call has already loaded the count.
	bool CalibrationStep(bool first, bool &finished) override
	{
		std::unique_lock<std::mutex> l(m_s.lock);
		const int n = ++m_s.stepsEntered;
		m_s.stepInFlight = true;
		m_s.changed.notify_all();
		if (m_s.gateSteps)
			m_s.changed.wait(l, [&] { return m_s.stepsReleased >= n; });
		m_s.stepInFlight = false;
		if (first)
			m_s.calibrationLeft = m_s.calibrationSteps;
		if (!RunLocked(first ? "CalibrationStep(first)" : "CalibrationStep"))
			return false;
		if (m_s.calibrationLeft > 0)
			--m_s.calibrationLeft;
		finished = m_s.calibrationLeft == 0;
		return true;
	}
	// Each Send logs, for example, "SendPowerSavingTime(15)" and on success writes the value at
	// NVRAM offset 70, 122 or 148. Later reads through Get16 therefore see it.
	bool SendPowerSavingTime(uint16_t t) override { return Send("SendPowerSavingTime", 70, t); }
	bool SendPowerOffTime(uint16_t t) override { return Send("SendPowerOffTime", 122, t); }
	bool SendERPTime(uint16_t t) override { return Send("SendERPTime", 148, t); }
	bool ReadInputTrayAbility(uint16_t &h) override
	{
		h = 300;
		return Run("ReadInputTrayAbility");
	}
	bool SendTrayHeight(uint16_t h) override { return Run("SendTrayHeight(" + std::to_string(h) + ")"); }
	bool ReadLCDStringInfoHeader(LcdHeader &h) override
	{
		h = {};
		return Run("ReadLCDStringInfoHeader");
	}
	bool ReadLCDSpecifyStringDataAll(uint8_t *, uint32_t) override { return Run("ReadLCDSpecifyStringDataAll"); }
	bool SendLCDStringInfoHeader(uint32_t lang) override
	{
		return Run("SendLCDStringInfoHeader(" + std::to_string(lang) + ")");
	}
	bool SendLCDSpecifyStringData(const uint8_t *) override { return Run("SendLCDSpecifyStringData"); }
	bool SendLCDDisplayData(uint16_t value, const uint8_t *, size_t) override
	{
		return Run("SendLCDDisplayData(" + std::to_string(value) + ")");
	}

private:
	// Run takes the scanner lock itself. RunLocked expects the caller to hold it.
	bool Run(const std::string &name)
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		return RunLocked(name);
	}
	bool RunLocked(const std::string &name)
	{
		m_s.log.push_back(name);
		m_s.overlaps += m_s.stepInFlight;
		// The base is the text before '(', for example "ReserveUnit(3)" becomes "ReserveUnit", or
		// the whole name when there is no '('. Throws are looked up by base only, after the entry
		// is logged.
		std::string base = name.substr(0, name.find('('));
		m_s.ThrowIfAsked(base);
		// The exact name is tried before the base, so a test can fail only "ReserveUnit(3)" or
		// every ReserveUnit call.
		auto it = m_s.failing.find(name);
		if (it == m_s.failing.end())
			it = m_s.failing.find(base);
		if (it != m_s.failing.end()) {
			m_lastError = it->second;
			return false;
		}
		// A success clears the error left by an earlier failure.
		m_lastError = 0;
		return true;
	}
	bool Send(const std::string &name, size_t off, uint16_t t)
	{
		std::lock_guard<std::mutex> l(m_s.lock);
		if (!RunLocked(name + "(" + std::to_string(t) + ")"))
			return false;
		std::memcpy(&m_s.nvm[off], &t, 2);
		return true;
	}

	FakeScanner &m_s;
	uint32_t m_timeout = 5000;
	uint32_t m_lastError = 0;
};

class FakeSettings : public ISettings
{
public:
	bool GetSupported(std::u16string &doc) override
	{
		doc = kSupportedDoc;
		return true;
	}
	bool GetCurrent(std::u16string &doc) override
	{
		doc = m_current;
		return true;
	}
	bool Reset() override
	{
		m_current = u"<Current/>";
		return true;
	}
	// A document "<Sleep>N</Sleep>" sets the sleep time-out; "<Bad/>"
	// is refused.
	uint32_t SetCurrent(std::u16string_view doc, NvramRecord &nvm) override
	{
		// The refusal happens before NVRAM or the stored document changes.
		if (doc.find(u"<Bad/>") != std::u16string_view::npos)
			return kLldBadXmlValue;
		const size_t p = doc.find(u"<SleepTimeout>");
		if (p != std::u16string_view::npos) {
			uint16_t v = 0;
			// 14 is the length of "<SleepTimeout>". The digits after it are read as decimal,
			// wrapping through the uint16_t cast. For example, "<SleepTimeout>30" writes 30, and
			// no digits write 0.
			for (size_t i = p + 14; i < doc.size() && doc[i] >= u'0' && doc[i] <= u'9'; ++i)
				v = static_cast<uint16_t>(v * 10 + (doc[i] - u'0'));
			std::memcpy(&nvm[70], &v, 2);
		}
		// The whole accepted document becomes what GetCurrent returns, until Reset restores
		// "<Current/>".
		m_current = std::u16string(doc);
		return 0;
	}
	bool Init(const InquiryBlock &, const NvramRecord &, std::u16string_view, std::u16string_view) override
	{
		return true;
	}
	void SetCanUpdateFirmware(bool) override {}
	void SetTrayHeightSupported(bool) override {}
	void SetGeometry(uint32_t, uint32_t, uint32_t, uint32_t) override {}
	bool IsFlatbed() const override { return false; }
	std::u16string DefaultFirmwareVersion() const override { return u"0100"; }

private:
	std::u16string m_current = u"<Current/>";
};

// A pipeline that delivers one block per call and ends the job: 4 bytes,
// metadata "<Block/>", and a background raster with its metadata kept for
// GetBackgroundData.
class FakePipeline : public IScanPipeline
{
public:
	FakePipeline(ISessionState &session, FakeScanner &scanner) : m_session(session), m_scanner(scanner) {}
	uint32_t Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) override
	{
		{
			std::lock_guard<std::mutex> l(m_scanner.lock);
			m_scanner.log.push_back("Read");
			// The log entry and any injected throw happen before the session status check.
			m_scanner.ThrowIfAsked("Read");
		}
		if (m_session.Status() < 2)
			return kLldWrongSequence;
		const uint8_t block[4] = { 1, 2, 3, 4 };
		// A caller asking for 2 bytes gets {1, 2} back and size 2. A larger request gets all 4
		// bytes.
		size = std::min(size, sizeof(block));
		std::memcpy(buffer, block, size);
		meta = u"<Block/>";
		boundary = 6;
		// Fills the session's background raster, flag and kept metadata on every successful Read.
		m_session.BackgroundRaster() = { 9, 8, 7 };
		m_session.HaveBackground() = true;
		m_session.KeptMetadata() = u"<Background/>";
		return 0;
	}
	uint32_t CancelOperation() override { return 0; }

private:
	ISessionState &m_session;
	FakeScanner &m_scanner;
};

// The button thread's event source: it waits until cancelled.
class FakeButtonSource : public IButtonEventSource
{
public:
	// One queue is shared by every source the backend creates. Each source keeps its own cancel
	// flag.
	struct Queue {
		std::mutex lock;
		std::condition_variable cond;
	};

	explicit FakeButtonSource(Queue &q) : m_q(q) {}
	uint32_t Open() override { return 0; }
	// Waits until cancelled: the scripted cases press no buttons.
	uint32_t Wait(std::array<uint8_t, 16> &, uint32_t &) override
	{
		std::unique_lock<std::mutex> l(m_q.lock);
		// Cancel wakes every source waiting on the shared condition variable. Only the one whose
		// own flag is set returns.
		m_q.cond.wait(l, [&] { return m_cancel; });
		return 995;
	}
	void Cancel() override
	{
		std::lock_guard<std::mutex> l(m_q.lock);
		m_cancel = true;
		m_q.cond.notify_all();
	}
	void Close() override {}

private:
	Queue &m_q;
	bool m_cancel = false;
};

// Each Create call builds a new fake over the same FakeScanner, so every device and command object
// sees one shared state.
class FakeBackend : public DriverBackend
{
public:
	FakeScanner scanner;
	FakeButtonSource::Queue buttons;
	// The device paths IsDeviceOn reports as on. The fixture inserts kPath.
	std::set<std::u16string> present;
	// When false, LoadXmlResource fails even for kIdrXmlSupported.
	bool haveSupportedResource = true;
	bool withPipeline = false; // Read answers "not implemented" without one

	std::unique_ptr<IScannerDevice> CreateDevice() override { return std::make_unique<FakeDevice>(scanner); }
	std::unique_ptr<IVelantCommands> CreateCommands() override { return std::make_unique<FakeCommands>(scanner); }
	std::unique_ptr<ISettings> CreateSettings() override { return std::make_unique<FakeSettings>(); }
	std::unique_ptr<IButtonEventSource> CreateButtonSource(std::u16string_view) override
	{
		return std::make_unique<FakeButtonSource>(buttons);
	}
	// Only codes 0 and 7 have their own text; any other code gets the generic one.
	std::u16string ScannerErrorText(uint32_t code) override
	{
		if (code == 0)
			return u"OK";
		if (code == 7)
			return u"No paper loaded.";
		return u"Unknown Error Code";
	}
	bool LoadXmlResource(int id, std::u16string &text) override
	{
		if (id != kIdrXmlSupported || !haveSupportedResource)
			return false;
		text = kSupportedDoc;
		return true;
	}
	// Always clears the list and reports failure.
	bool FindScanners(std::vector<std::u16string> &paths) override
	{
		paths.clear();
		return false;
	}
	bool IsDeviceOn(std::u16string_view path) override { return present.count(std::u16string(path)) != 0; }
	// Without withPipeline this returns null, and each pipeline it does return reports to the
	// shared scanner log.
	std::unique_ptr<IScanPipeline> CreatePipeline(ISessionState &session) override
	{
		if (!withPipeline)
			return nullptr;
		return std::make_unique<FakePipeline>(session, scanner);
	}

	static constexpr int kIdrXmlSupported = 110;
};

// The device path the fixture marks present and opens.
inline const std::u16string kPath = u"\\\\?\\usbemu#vid_2f71&pid_7100#SN0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

} // namespace m71k::lld::test
