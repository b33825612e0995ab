// libsane-m71k through the HAL service: m71k-halsvc as a child process
// over the real driver and an emulator in this process, the scanner's
// device key naming its instance. The frames are those the driver gives
// directly, the backend scans directly when no service answers, a service
// killed mid-job ends the job with an I/O error (never a hang), and a
// cancel through the service leaves the scanner ready for the next scan.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "halrpc/channel.h"
#include "halrpc/client_calls.h"
#include "halrpc/instances.h"
#include "tests/sane/sane_backend_support.h"
#include "tests/support/testenv.h"

namespace m71k::sanetest {

namespace {

constexpr int kDpi = 100;

class SaneThroughService : public SaneFixture
{
protected:
	SaneThroughService() { m_emulatorPresent = true; }

	void SetUp() override
	{
		SaneFixture::SetUp();
		// The device key that names instance 0 as the scanner's service.
		RegistryKey key;
		ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, std::u16string(halrpc::kDeviceClassKey) + u"\\0000",
					      key),
			  ERROR_SUCCESS);
		ASSERT_EQ(key.SetString(u"SymbolicName", ToUtf16Lossy(m_server->DevicePath())), ERROR_SUCCESS);
		ASSERT_EQ(key.SetString(u"HAL_CLSID", halrpc::kInstanceClassIds[0]), ERROR_SUCCESS);
	}
	void TearDown() override
	{
		SaneFixture::TearDown();
		StopService();
	}

	// Starts m71k-halsvc for instance 0 and waits for its "serving" line.
	void StartService()
	{
		int err[2];
		ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
		const std::string device = m_server->DevicePath();
		m_service = ::fork();
		ASSERT_GE(m_service, 0);
		if (m_service == 0) {
			::dup2(err[1], 2);
			const char *argv[] = { M71K_HALSVC_PROGRAM, "run",   "--instance",     "0000_0", "--device",
					       device.c_str(),	    "--lld", M71K_LLD_LIBRARY, nullptr };
			::execv(argv[0], const_cast<char **>(argv));
			::_exit(127);
		}
		::close(err[1]);
		m_serviceErr = err[0];
		std::string text;
		char buf[512];
		while (text.find("serving") == std::string::npos) {
			const ssize_t n = ::read(m_serviceErr, buf, sizeof buf);
			ASSERT_GT(n, 0) << "the service ended: " << text;
			text.append(buf, static_cast<size_t>(n));
		}
	}
	void StopService(int signal = SIGTERM)
	{
		if (m_service > 0) {
			::kill(m_service, signal);
			test::WaitChild(m_service);
			m_service = -1;
		}
		if (m_serviceErr >= 0)
			::close(m_serviceErr);
		m_serviceErr = -1;
	}

	SANE_Handle OpenDuplexGray()
	{
		SANE_Handle h = Open();
		if (!h)
			return nullptr;
		EXPECT_EQ(SetText(h, "mode", "Gray"), SANE_STATUS_GOOD);
		EXPECT_EQ(SetText(h, "source", "ADF Duplex"), SANE_STATUS_GOOD);
		EXPECT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
		return h;
	}
	// Frames until the feeder loop ends; how it ended.
	SANE_Status ScanAll(SANE_Handle h, std::vector<Frame> &frames)
	{
		Frame f;
		SANE_Status st;
		while ((st = ScanFrame(h, f)) == SANE_STATUS_GOOD)
			frames.push_back(f);
		return st;
	}

	pid_t m_service = -1;
	int m_serviceErr = -1;
};

TEST_F(SaneThroughService, DuplexFramesThroughTheServiceAreThoseOfTheDriverItself)
{
	// Directly first: no service runs.
	SANE_Handle h = OpenDuplexGray();
	ASSERT_NE(h, nullptr);
	EmuOk("sheets 2");
	std::vector<Frame> direct;
	EXPECT_EQ(ScanAll(h, direct), SANE_STATUS_NO_DOCS);

	// The same job through the service, from a fresh scanner whose sheets
	// are numbered from 1 again.
	RestartEmulator();
	StartService();
	h = OpenDuplexGray();
	ASSERT_NE(h, nullptr);
	EmuOk("sheets 2");
	std::vector<Frame> service;
	EXPECT_EQ(ScanAll(h, service), SANE_STATUS_NO_DOCS);

	ASSERT_EQ(direct.size(), 4u);
	ASSERT_EQ(service.size(), direct.size());
	for (size_t i = 0; i < service.size(); ++i) {
		SCOPED_TRACE("frame " + std::to_string(i + 1));
		ExpectFrame(service[i], static_cast<uint32_t>(i / 2 + 1), static_cast<uint8_t>(i % 2), kDpi);
		EXPECT_EQ(service[i].before.lines, direct[i].before.lines);
		EXPECT_EQ(service[i].before.bytes_per_line, direct[i].before.bytes_per_line);
		EXPECT_TRUE(service[i].data == direct[i].data);
	}

	// Those frames came through the service: without it the session's
	// next start fails, and the one after reaches the scanner directly.
	StopService();
	ASSERT_EQ(SetText(h, "source", "ADF Front"), SANE_STATUS_GOOD);
	EXPECT_EQ(Backend().start(h), SANE_STATUS_IO_ERROR);
	ExpectScansASheet(h, kDpi);
}

TEST_F(SaneThroughService, WithoutAServiceAnsweringTheBackendScansDirectly)
{
	// The device key names a service, but none runs.
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	ExpectScansASheet(h, kDpi);
}

TEST_F(SaneThroughService, AServiceKilledMidJobEndsTheJobWithAnIoErrorAndKeepsTheFramesBefore)
{
	StartService();
	SANE_Handle h = OpenDuplexGray();
	ASSERT_NE(h, nullptr);
	EmuOk("sheets 3");
	// The second block of image data never comes: the service waits in
	// the driver's read, mid-page, when it is killed.
	EmuOk("fault bulkin hang opcode=168 type=0 nth=40");
	std::vector<Frame> frames;
	std::promise<SANE_Status> ended;
	auto end = ended.get_future();
	std::thread front([&] { ended.set_value(ScanAll(h, frames)); });
	bool hung = false;
	while (!(hung = Emu("status").find("hung=1") != std::string::npos) &&
	       end.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
		std::this_thread::yield();
	EXPECT_TRUE(hung) << "the job ended before the scanner hung";
	StopService(SIGKILL);
	// The driver gives up on the hung scanner only minutes later; the job
	// must end with the service, not then.
	const bool prompt = end.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
	EXPECT_TRUE(prompt) << "the job outlived its service";
	front.join();
	EXPECT_EQ(end.get(), SANE_STATUS_IO_ERROR);
	ASSERT_EQ(frames.size(), 2u) << "the first sheet's sides";
	for (size_t i = 0; i < frames.size(); ++i)
		ExpectFrame(frames[i], static_cast<uint32_t>(i / 2 + 1), static_cast<uint8_t>(i % 2), kDpi);
}

TEST_F(SaneThroughService, CancelInsideAPageThroughTheServiceEndsItAndTheNextScanWorks)
{
	StartService();
	SANE_Handle h = OpenDuplexGray();
	ASSERT_NE(h, nullptr);
	EmuOk("sheets 2");
	ASSERT_EQ(Backend().start(h), SANE_STATUS_GOOD);
	SANE_Byte chunk[1000];
	SANE_Int n = 0;
	ASSERT_EQ(Backend().read(h, chunk, sizeof(chunk), &n), SANE_STATUS_GOOD);
	Backend().cancel(h);
	EXPECT_EQ(Backend().read(h, chunk, sizeof(chunk), &n), SANE_STATUS_CANCELLED);
	EXPECT_EQ(n, 0);

	// A new scan through the same service: whatever the cancelled job
	// left in the feeder, then the sheet loaded now, every side whole.
	EmuOk("sheets 1");
	std::vector<Frame> frames;
	EXPECT_EQ(ScanAll(h, frames), SANE_STATUS_NO_DOCS);
	ASSERT_GE(frames.size(), 2u);
	EXPECT_EQ(frames.size() % 2, 0u);
	for (size_t i = 0; i < frames.size(); ++i)
		ExpectFrame(frames[i], 0, static_cast<uint8_t>(i % 2), kDpi);
	EXPECT_GT(m_service, 0) << "the service still runs";
	EXPECT_EQ(::waitpid(m_service, nullptr, WNOHANG), 0) << "the service still runs";
}

TEST_F(SaneThroughService, SensorOptionsReadThePaperSensorAndTheCoverThroughTheService)
{
	StartService();
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	const struct {
		const char *command; // emulator control command first, if any
		const char *option;
		SANE_Word value;
	} steps[] = {
		{ nullptr, "page-loaded", SANE_FALSE },
		{ "sheets 1", "page-loaded", SANE_TRUE },
		{ nullptr, "cover-open", SANE_FALSE },
		{ "cover open", "cover-open", SANE_TRUE },
		{ "cover closed", "cover-open", SANE_FALSE },
		{ nullptr, "scan", SANE_FALSE },
		{ "button 2", "scan", SANE_TRUE },
		{ nullptr, "scan", SANE_FALSE },
	};
	for (const auto &step : steps) {
		if (step.command)
			EmuOk(step.command);
		// The service's button monitor polls every half second and its
		// poll clears a press; once this client has read a button the
		// presses are the client's, however long it takes to read them.
		// The wait is no synchronisation: it only gives a monitor that
		// still polled the time to take the press.
		if (step.command && std::string_view(step.command).starts_with("button"))
			std::this_thread::sleep_for(std::chrono::milliseconds(1200));
		EXPECT_EQ(GetWord(h, step.option), step.value)
			<< step.option << " after " << (step.command ? step.command : "nothing");
	}
}

TEST_F(SaneThroughService, AScannerAnotherClientOfTheServiceHoldsIsBusyUntilItLetsGo)
{
	StartService();
	SANE_Handle h = Open();
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
	// Another client of the service holds the scanner.
	halrpc::HelloRequest hello;
	hello.clsid = std::u16string(halrpc::kInstanceClassIds[0]);
	std::unique_ptr<halrpc::Channel> holder;
	ASSERT_EQ(halrpc::Channel::Connect(halrpc::SocketPath(0), hello, holder), S_OK);
	ASSERT_EQ(halrpc::CallControl(*holder, 14), S_OK);
	ASSERT_EQ(halrpc::CallControl(*holder, 35, std::nullopt, halrpc::UI4(static_cast<uint32_t>(::getpid()))), S_OK);
	uint32_t status = 0;
	ASSERT_EQ(holder->Lock(::getpid(), 1000, status), S_OK);
	EmuOk("sheets 1");
	EXPECT_EQ(Backend().start(h), SANE_STATUS_DEVICE_BUSY);

	ASSERT_EQ(holder->Unlock(status), S_OK);
	holder.reset();
	ExpectScansASheet(h, kDpi);
}

TEST_F(SaneThroughService, EachFaultHasItsStatusThroughTheServiceAfterTheSidesBeforeIt)
{
	const struct {
		const char *name;
		std::vector<std::string> setup; // emulator control commands
		bool goodSheetFirst;
		bool doubleFeedDetection;
		SANE_Status status;
		std::vector<std::string> cleanup;
	} rows[] = {
		{ "empty feeder", {}, false, false, SANE_STATUS_NO_DOCS, {} },
		{ "jam", { "sheets 1", "sheets 1 jam=40" }, true, false, SANE_STATUS_JAMMED, {} },
		{ "double feed", { "sheets 1", "sheets 1 doublefeed=40" }, true, true, SANE_STATUS_JAMMED, {} },
		{ "cover open",
		  { "cover open", "sheets 1" },
		  false,
		  false,
		  SANE_STATUS_COVER_OPEN,
		  { "cover closed" } },
		{ "transport lock", { "lock on", "sheets 1" }, false, false, SANE_STATUS_DEVICE_BUSY, { "lock off" } },
	};
	StartService();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		SANE_Handle h = Open();
		ASSERT_NE(h, nullptr);
		ASSERT_EQ(SetText(h, "mode", "Gray"), SANE_STATUS_GOOD);
		ASSERT_EQ(SetWord(h, "resolution", kDpi), SANE_STATUS_GOOD);
		ASSERT_EQ(SetWord(h, "double-feed-detection", row.doubleFeedDetection ? SANE_TRUE : SANE_FALSE),
			  SANE_STATUS_GOOD);
		for (const auto &command : row.setup)
			EmuOk(command);
		Frame f;
		if (row.goodSheetFirst) {
			ASSERT_EQ(ScanFrame(h, f), SANE_STATUS_GOOD);
			ExpectFrame(f, 0, 0, kDpi);
		}
		EXPECT_EQ(ScanFrame(h, f), row.status);
		Backend().cancel(h);
		for (const auto &command : row.cleanup)
			EmuOk(command);
		// The same session scans again through the service.
		ExpectScansASheet(h, kDpi);
		Backend().cancel(h);
		Backend().close(h);
		m_open.clear();
	}
}

} // namespace
} // namespace m71k::sanetest
