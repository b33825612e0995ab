// The service host over a scripted platform: our device arriving and
// leaving (and an unrelated device's event changing nothing), suspend and
// resume, session changes and the stop, each checked on the presence event
// and on what the monitor and a client object pass to the driver.
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/platform/registry.h"
#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"
#include "common/platform/xproc.h"
#include "halrpc/client_calls.h"
#include "halsvc/provision.h"
#include "halsvc/service_host.h"
#include "tests/halsvc/fake_driver.h"

namespace m71k::halsvc::test {
namespace {

constexpr std::u16string_view kDevice =
	u"\\\\?\\usbemu#vid_2f71&pid_7100#EMU0007#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

class EveryoneAUser final : public IAccessPolicy
{
public:
	AccessLevel LevelOf(const halrpc::PeerCredentials &) const override { return AccessLevel::User; }
};

// Each Next() runs the next step (which may look at the state and change
// the world) and returns its event; a Stop after the last.
class ScriptedEvents final : public IPlatformEvents
{
public:
	using Step = std::function<PlatformEvent()>;
	explicit ScriptedEvents(std::vector<Step> steps) : m_steps(std::move(steps)) {}
	bool Next(PlatformEvent &out, uint32_t) override
	{
		out = m_next < m_steps.size() ? m_steps[m_next++]() : PlatformEvent {};
		return true;
	}
	void SuspendHandled() override { ++suspendsHandled; }
	int suspendsHandled = 0;

private:
	std::vector<Step> m_steps;
	size_t m_next = 0;
};

class ServiceHostTest : public ::testing::Test, protected FakeEnvironment
{
protected:
	ServiceHostTest() : FakeEnvironment(std::u16string(kDevice))
	{
		env.openAttempts = 1;
		module = std::make_unique<ServiceModule>(env, policy);
		env.buttons = module.get();
		RegistryKey key;
		EXPECT_EQ(RegistryKey::Create(Hive::LocalMachine, DeviceKeyPath("0000"), key), ERROR_SUCCESS);
		ButtonMonitorSettings ms;
		ms.deviceKey = DeviceKeyPath("0000");
		ms.pollMs = 60000; // the thread waits; these tests watch its start and stop
		monitor = std::make_unique<CLYNHALMonitor>(env, ms);
		ServiceHostSettings hs;
		hs.devicePath = std::u16string(kDevice);
		hs.deviceKey = DeviceKeyPath("0000");
		hs.isOnline = [this] { return online; };
		host = std::make_unique<ServiceHost>(*module, monitor.get(), hs);
	}
	~ServiceHostTest() override
	{
		if (client)
			client->Closed(halrpc::CloseReason::Bye);
	}

	// A client object that has opened the scanner.
	void ConnectClient()
	{
		halrpc::PeerCredentials peer;
		peer.pid = ::getpid();
		peer.uid = ::getuid();
		client = module->Accept(1, peer);
		halrpc::ControlRequest open;
		open.code = kCcOpenScanner;
		ASSERT_EQ(client->Control(open, halrpc::CallContext {}).hr, S_OK);
	}
	// The session values the driver got since the last call of this.
	std::vector<uint32_t> SessionValues()
	{
		std::vector<uint32_t> out;
		for (const auto &c : driver.Calls())
			if (c.code == lldcc::LLD_CC_SESSION_STATE_CHANGED && c.inBytes.size() == 4)
				out.push_back(uint32_t(c.inBytes[0] | c.inBytes[1] << 8 | c.inBytes[2] << 16 |
						       uint32_t(c.inBytes[3]) << 24));
		driver.ClearCalls();
		return out;
	}
	bool PresenceSet() const
	{
		xproc::Event e;
		return xproc::Event::Open(host->PresenceName(), e) == ERROR_SUCCESS && e.IsSignalled();
	}
	static PlatformEvent Ev(PlatformEvent::Kind kind, uint32_t value = 0) { return { kind, value }; }

	EveryoneAUser policy;
	std::unique_ptr<ServiceModule> module;
	std::unique_ptr<CLYNHALMonitor> monitor;
	std::unique_ptr<ServiceHost> host;
	std::unique_ptr<halrpc::ConnectionHandler> client;
	bool online = false;
};

using Kind = PlatformEvent::Kind;

TEST_F(ServiceHostTest, OurDeviceComingAndGoingTogglesPresenceAndTheMonitorOthersChangeNothing)
{
	ASSERT_EQ(host->Start(), ERROR_SUCCESS);
	EXPECT_EQ(host->PresenceName(), ToUtf8Lossy(*usb::PresenceEventName(kDevice)));
	EXPECT_FALSE(PresenceSet());
	EXPECT_FALSE(monitor->DeviceThreadRunning());
	ConnectClient();
	SessionValues();
	ScriptedEvents events({
		[&] { return Ev(Kind::DevicesChanged); }, // somebody else's device
		[&] {
			EXPECT_TRUE(SessionValues().empty());
			online = true;
			return Ev(Kind::DevicesChanged);
		},
		[&] {
			EXPECT_TRUE(PresenceSet());
			EXPECT_TRUE(monitor->DeviceThreadRunning());
			EXPECT_EQ(SessionValues(), std::vector<uint32_t> { 0x8000 });
			EXPECT_EQ(RegReadString(Hive::LocalMachine, DeviceKeyPath("0000"), u"SerialNumber"),
				  u"EMU0007");
			EXPECT_EQ(RegReadDword(Hive::LocalMachine, DeviceKeyPath("0000"), u"Remote"), 0u);
			return Ev(Kind::DevicesChanged); // unrelated again: no second arrival
		},
		[&] {
			EXPECT_TRUE(SessionValues().empty());
			online = false;
			return Ev(Kind::DevicesChanged);
		},
		[&] {
			EXPECT_FALSE(PresenceSet());
			EXPECT_FALSE(monitor->DeviceThreadRunning());
			// The monitor closes its handle first, then the client hears of it.
			EXPECT_EQ(SessionValues(), (std::vector<uint32_t> { kSessionClosing, 0x8004 }));
			return Ev(Kind::Stop);
		},
	});
	host->Run(events);
	host->Stop();
}

TEST_F(ServiceHostTest, SuspendStopsTheMonitorBeforeSleepAndResumeRestartsIt)
{
	online = true;
	ASSERT_EQ(host->Start(), ERROR_SUCCESS);
	EXPECT_TRUE(PresenceSet());
	ASSERT_TRUE(monitor->DeviceThreadRunning());
	ConnectClient();
	SessionValues();
	ScriptedEvents events({
		[&] { return Ev(Kind::Suspend); },
		[&] {
			EXPECT_FALSE(monitor->DeviceThreadRunning());
			EXPECT_EQ(SessionValues(), (std::vector<uint32_t> { kSessionClosing, 0x4004 }));
			return Ev(Kind::Resume);
		},
		[&] {
			EXPECT_TRUE(monitor->DeviceThreadRunning());
			// The monitor's own handle hears of the resume before the clients.
			EXPECT_EQ(SessionValues(), (std::vector<uint32_t> { 0x4112, 0x4012 }));
			return Ev(Kind::Session, session_change::kLock);
		},
		[&] {
			EXPECT_EQ(SessionValues(), std::vector<uint32_t> { 7 });
			return Ev(Kind::Stop);
		},
	});
	host->Run(events);
	EXPECT_EQ(events.suspendsHandled, 1);
	host->Stop();
	EXPECT_FALSE(monitor->DeviceThreadRunning());
	EXPECT_EQ(SessionValues(), (std::vector<uint32_t> { kSessionClosing, 0 }));
	xproc::Event gone;
	EXPECT_EQ(xproc::Event::Open(host->PresenceName(), gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceHostTest, ACodeThirtyThreeRegistrationHoldsTheButtonsUntilItsConnectionEnds)
{
	ASSERT_EQ(host->Start(), ERROR_SUCCESS);
	ConnectClient();
	halrpc::ControlRequest disable;
	disable.code = 33;
	disable.bufIn = halrpc::UI4(uint32_t(::getpid()));
	ASSERT_EQ(client->Control(disable, halrpc::CallContext {}).hr, S_OK);
	EXPECT_FALSE(monitor->ButtonsEnabled());
	// Another console session is active now: that session's buttons work.
	console.Set("c2");
	module->UpdateButtonsEnabled();
	EXPECT_TRUE(monitor->ButtonsEnabled());
	console.Set(std::string(kNoConsole));
	module->UpdateButtonsEnabled();
	EXPECT_FALSE(monitor->ButtonsEnabled());
	// The client ends without code 34.
	client->Closed(halrpc::CloseReason::Bye);
	client.reset();
	EXPECT_TRUE(monitor->ButtonsEnabled());
}

TEST_F(ServiceHostTest, ADevicePathWithoutAPresenceNameIsRefused)
{
	ServiceHostSettings hs;
	hs.devicePath = u"/dev/whatever";
	ServiceHost bad(*module, nullptr, hs);
	EXPECT_EQ(bad.Start(), ERROR_INVALID_PARAMETER);
}

} // namespace
} // namespace m71k::halsvc::test
