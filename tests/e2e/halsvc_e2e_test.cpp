// m71k-halsvc as a process over the real driver and an emulator, with this
// test process as its raw transport client: a duplex job read into the
// client's own memfd with every line's stamp checked, the metadata buffer,
// the counters in the registry against the scanner's NVRAM, a second
// client kept out while the first holds the scanner, and a client killed
// mid-job that leaves the service serving.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "emulator/firmware/commands/scanner_engine.h"
#include "emulator/server/emulator_server.h"
#include "halrpc/channel.h"
#include "halrpc/client_calls.h"
#include "halrpc/instances.h"
#include "lynpipe/metadata_buffer.h"
#include "lynpipe/vbuffer.h"
#include "tests/e2e/process_support.h"
#include "tests/support/testenv.h"
#include "tools/scan/scan_settings.h"

namespace m71k::e2e {
namespace {

using halrpc::BufferParameters;
using halrpc::CallControl;
using halrpc::Channel;
using halrpc::UI4;

constexpr const char *kInstance = "0000_0";
constexpr uint64_t kRegionBytes = 256 * 1024;
constexpr size_t kRegions = 4;

// What a client holds: its connection and its two buffers.
struct Client {
	std::unique_ptr<Channel> channel;
	std::shared_ptr<lynpipe::VBuffer> raster, meta;
};

class HalServiceE2e : public ::testing::Test
{
protected:
	void SetUp() override
	{
		emuDir = test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		emu::EmulatorOptions o;
		o.dir = emuDir;
		o.present = true;
		emulator = std::make_unique<emu::EmulatorServer>(o);
		std::string error;
		ASSERT_TRUE(emulator->Start(&error)) << error;
		// Counters go to the registry after each job.
		test::WriteFile(paths::ConfigDir() + "/HWProps.ini", "[HAL]\nUpdateCountersInRegistry=1\n");
		StartService();
	}
	void TearDown() override
	{
		if (service) {
			// SIGTERM stops it in order: exit 0, its socket file gone.
			EXPECT_EQ(service->Stop(), 0);
			EXPECT_FALSE(std::filesystem::exists(halrpc::SocketPath(0)));
		}
		emulator.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	void StartService()
	{
		service =
			e2e::StartHalService(M71K_HALSVC_PROGRAM, kInstance, emulator->DevicePath(), M71K_LLD_LIBRARY);
		ASSERT_TRUE(service);
	}

	static Client Connect()
	{
		Client c;
		halrpc::HelloRequest hello;
		hello.instanceDigit = 0;
		hello.clsid = std::u16string(halrpc::kInstanceClassIds[0]);
		EXPECT_EQ(Channel::Connect(halrpc::SocketPath(0), hello, c.channel), S_OK);
		return c;
	}
	// Opens and introduces itself (the console session it locks from).
	static void Open(Client &c)
	{
		ASSERT_EQ(CallControl(*c.channel, 14), S_OK);
		ASSERT_EQ(CallControl(*c.channel, 35, std::nullopt, UI4(static_cast<uint32_t>(::getpid()))), S_OK);
	}
	// Locks, sets duplex gray and registers the client's own buffers.
	static void LockAndSet(Client &c, uint32_t lockMs = 10000)
	{
		Channel &ch = *c.channel;
		uint32_t status = 0;
		ASSERT_EQ(ch.Lock(::getpid(), lockMs, status), S_OK);
		halrpc::ControlReply supported;
		ASSERT_EQ(CallControl(ch, 6, std::nullopt, {}, &supported), S_OK);
		ASSERT_TRUE(supported.xmlOut);
		std::u16string doc = *supported.xmlOut;
		scan::SettingChoices choices;
		choices.source = scan::Source::Duplex;
		choices.mode = scan::ColorMode::Gray;
		choices.resolution = 100;
		std::string error;
		ASSERT_TRUE(scan::ApplyScanOptions(doc, choices, error)) << error;
		ASSERT_EQ(CallControl(ch, 8, doc), S_OK);
		ASSERT_EQ(lynpipe::VBuffer::Create("raster", kRegionBytes * kRegions, c.raster), S_OK);
		ASSERT_EQ(lynpipe::VBuffer::Create("meta", lynpipe::kMetadataBufferBytes, c.meta), S_OK);
		ASSERT_EQ(CallControl(ch, 20, BufferParameters(u"Raster", c.raster->Size()), {}, nullptr,
				      UniqueFd(::dup(c.raster->Fd()))),
			  S_OK);
		ASSERT_EQ(CallControl(ch, 20, BufferParameters(u"Meta", c.meta->Size()), {}, nullptr,
				      UniqueFd(::dup(c.meta->Fd()))),
			  S_OK);
	}
	static HRESULT ReadOnce(Client &c, halrpc::ReadReply &reply)
	{
		return c.channel->Read(halrpc::NamedRead(u"Raster", u"Meta", kRegions, kRegionBytes, 6), reply);
	}

	std::map<std::string, uint32_t> Nvram()
	{
		std::map<std::string, uint32_t> values;
		const std::string text = emulator->Control("nvram");
		size_t at = 0;
		while (at < text.size()) {
			const size_t end = text.find('\n', at);
			const std::string line = text.substr(at, end - at);
			if (const size_t eq = line.find('=');
			    eq != std::string::npos && line.compare(0, eq, "nvram") != 0)
				values[line.substr(0, eq)] =
					static_cast<uint32_t>(std::strtoul(line.c_str() + eq + 1, nullptr, 10));
			at = end == std::string::npos ? text.size() : end + 1;
		}
		return values;
	}

	std::string emuDir;
	std::unique_ptr<emu::EmulatorServer> emulator;
	std::unique_ptr<e2e::Process> service;
};

TEST_F(HalServiceE2e, DuplexJobArrivesLineByLineInTheClientsMemfd)
{
	constexpr uint32_t kSheets = 2;
	ASSERT_NE(emulator->Control("sheets " + std::to_string(kSheets)).find("OK"), std::string::npos);
	Client first = Connect();
	Open(first);
	Client second = Connect();
	Open(second);
	LockAndSet(first);
	// The second client meets the held scanner.
	uint32_t status = 0;
	EXPECT_EQ(second.channel->Lock(::getpid(), 300, status), 170);
	second.channel.reset();

	std::map<std::pair<uint32_t, uint8_t>, uint32_t> nextLine; // (sheet, side) -> lines seen
	uint32_t boundary = 0;
	bool checkedMeta = false;
	for (int reads = 0; boundary < 6; ++reads) {
		ASSERT_LT(reads, 1000) << "the job does not end";
		halrpc::ReadReply reply;
		ASSERT_EQ(ReadOnce(first, reply), S_OK);
		ASSERT_FALSE(reply.blocks.empty());
		for (size_t b = 0; b < reply.blocks.size(); ++b) {
			const auto &block = reply.blocks[b];
			ASSERT_EQ(block.errorCode, 0u);
			ASSERT_FALSE(block.descriptors.empty());
			const auto &d = block.descriptors.front();
			const auto bpl = static_cast<uint64_t>(d[lynpipe::Field::BytesPerLine]);
			ASSERT_GT(bpl, 0u);
			ASSERT_EQ(block.length % bpl, 0u);
			const uint8_t *data = first.raster->Bytes().data() + b * kRegionBytes;
			for (uint64_t off = 0; off < block.length; off += bpl) {
				const auto stamp = emu::ScannerEngine::ReadStamp(data + off, bpl);
				ASSERT_TRUE(stamp) << "block " << b << " offset " << off;
				uint32_t &expected = nextLine[{ stamp->sheet, stamp->side }];
				ASSERT_EQ(stamp->line, expected)
					<< "sheet " << stamp->sheet << " side " << int(stamp->side);
				ASSERT_TRUE(emu::ScannerEngine::VerifyLine(data + off, bpl, stamp->sheet, stamp->side,
									   stamp->line));
				++expected;
			}
			boundary = block.boundary;
		}
		if (!checkedMeta) {
			// Header: XML at 40, its length with NUL, side data after it,
			// both sides; the XML is the operation document.
			lynpipe::Metadata meta;
			ASSERT_EQ(lynpipe::ReadMetadata(first.meta->Bytes(), meta), S_OK);
			uint64_t header[5];
			std::memcpy(header, first.meta->Bytes().data(), sizeof header);
			EXPECT_EQ(header[0], 40u);
			EXPECT_EQ(header[1], 2 * meta.xml.size() + 2);
			EXPECT_EQ(header[2], 40 + header[1]);
			EXPECT_EQ(header[3], meta.side.size());
			EXPECT_EQ(header[4], 2u);
			EXPECT_EQ(reply.metaBytes, 40 + header[1] + header[3]);
			EXPECT_TRUE(meta.xml.starts_with(u"<Operation><Result>"))
				<< ToUtf8Lossy(meta.xml.substr(0, 80));
			EXPECT_NE(meta.xml.find(u"<ScanMode>Duplex</ScanMode>"), std::u16string::npos);
			checkedMeta = true;
		}
	}
	// Both sides of every sheet, none empty.
	for (uint32_t sheet = 1; sheet <= kSheets; ++sheet)
		for (uint8_t side = 0; side < 2; ++side)
			EXPECT_GT((nextLine[{ sheet, side }]), 0u) << "sheet " << sheet << " side " << int(side);
	EXPECT_EQ(nextLine.size(), 2u * kSheets);

	ASSERT_EQ(first.channel->Unlock(status), S_OK);
	// The registry's counters (under the scanner's serial) are the scanner's.
	const std::u16string key = std::u16string(halrpc::kCounterKey) + u"\\EMU0001";
	const auto nvram = Nvram();
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"ADFSimplexCount"), nvram.at("adf-simplex"));
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"ADFDuplexCount"), nvram.at("adf-duplex"));
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"ADFMultifeedCount"), nvram.at("multifeed"));
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"ADFJamCount"), nvram.at("jam"));
	EXPECT_EQ(RegReadDword(Hive::LocalMachine, key, u"RollerScanCount"), nvram.at("roller"));
	EXPECT_EQ(nvram.at("adf-duplex"), kSheets);
}

TEST_F(HalServiceE2e, AClientKilledMidJobLeavesTheServiceServing)
{
	ASSERT_NE(emulator->Control("sheets 3").find("OK"), std::string::npos);
	// The next client is connected before the job starts: a new
	// connection is refused while another's scan runs.
	Client next = Connect();
	Open(next);
	test::Pipe midJob;
	const pid_t client = test::ForkChild([&] {
		Client c = Connect();
		Open(c);
		LockAndSet(c);
		halrpc::ReadReply reply;
		if (ReadOnce(c, reply) != S_OK)
			return 1;
		midJob.Signal();
		for (;;)
			ReadOnce(c, reply); // until killed
	});
	ASSERT_TRUE(midJob.WaitSignal(60000));
	::kill(client, SIGKILL);
	EXPECT_EQ(test::WaitChild(client), -SIGKILL);

	// The dead client's object is torn down and its lock released: the
	// next client gets the scanner (its lock waits for the release).
	LockAndSet(next);
	halrpc::ControlReply info;
	EXPECT_EQ(CallControl(*next.channel, 4, std::nullopt, {}, &info), S_OK);
}

TEST_F(HalServiceE2e, AbortEndsARunningReadAfterTheCurrentDriverRead)
{
	ASSERT_NE(emulator->Control("sheets 2").find("OK"), std::string::npos);
	Client c = Connect();
	Open(c);
	LockAndSet(c);
	// A slow wire: the READ below would take many seconds to fill.
	ASSERT_NE(emulator->Control("pace 200000").find("OK"), std::string::npos);
	HRESULT hr = S_OK;
	std::thread reader([&] {
		halrpc::ReadReply reply;
		hr = ReadOnce(c, reply);
	});
	// S_OK once the service has the READ (running or queued).
	HRESULT aborted = S_FALSE;
	while (aborted == S_FALSE)
		aborted = c.channel->Abort(halrpc::Op::Read);
	reader.join();
	EXPECT_EQ(aborted, S_OK);
	EXPECT_EQ(hr, E_ABORT);
	ASSERT_NE(emulator->Control("pace 0").find("OK"), std::string::npos);
	// The connection and its lock stay.
	uint32_t status = 0;
	EXPECT_EQ(c.channel->Unlock(status), S_OK);
}

// Runs m71k-halsvc to its end; its exit status and what it printed.
std::pair<int, std::string> RunServiceToEnd(std::vector<std::string> args)
{
	int err[2];
	EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(err[1], 2);
		std::vector<char *> argv { const_cast<char *>(M71K_HALSVC_PROGRAM) };
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		::execv(argv[0], argv.data());
		::_exit(127);
	}
	::close(err[1]);
	std::string text;
	char buf[512];
	for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	::close(err[0]);
	return { test::WaitChild(pid), text };
}

TEST(HalServiceStart, RefusesABadInstanceAndADriverOthersCouldHaveWritten)
{
	const auto bad = RunServiceToEnd({ "run", "--instance", "12_3" });
	EXPECT_EQ(bad.first, 255) << bad.second;

	// A copy of the driver that any user could replace is not loaded.
	const std::string copy = test::MakeTempDir("lld") + "/libM71kLld.so";
	test::WriteFile(copy, test::ReadFile(M71K_LLD_LIBRARY));
	ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
	const auto loose = RunServiceToEnd({ "run", "--instance", "0000_0", "--device", "x", "--lld", copy });
	EXPECT_EQ(loose.first, 1);
	EXPECT_NE(loose.second.find("cannot load the driver"), std::string::npos) << loose.second;
	EXPECT_FALSE(std::filesystem::exists(halrpc::SocketPath(0)));
}

} // namespace
} // namespace m71k::e2e
