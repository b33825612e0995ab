// m71k-halsvc as systemd runs it, over the real driver and emulators in
// this process: provisioning, readiness and stop on each instance's own
// NOTIFY_SOCKET with two instances side by side, the presence event
// following unplug and replug, a button press reaching the button
// application's event, socket activation through the instance's socket
// link, and a bad instance name that
// ends the program before it writes anything.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/usb/device_path.h"
#include "common/platform/utf.h"
#include "common/platform/xproc.h"
#include "emulator/server/emulator_server.h"
#include "halrpc/channel.h"
#include "halrpc/client_calls.h"
#include "halrpc/instances.h"
#include "halrpc/socket.h"
#include "tests/e2e/process_support.h"
#include "tests/support/testenv.h"

namespace m71k::e2e {
namespace {

// The service program, as the tests run it.
std::unique_ptr<Process> Halsvc(std::vector<std::string> args, std::vector<std::string> env = {}, int listenFd = -1)
{
	return Spawn(M71K_HALSVC_PROGRAM, std::move(args), std::move(env), listenFd);
}
int HalsvcToEnd(std::vector<std::string> args, std::string &out)
{
	return RunToEnd(M71K_HALSVC_PROGRAM, std::move(args), out);
}

std::unique_ptr<halrpc::Channel> Connect(uint32_t digit)
{
	halrpc::HelloRequest hello;
	hello.instanceDigit = digit;
	hello.clsid = std::u16string(halrpc::kInstanceClassIds[digit]);
	std::unique_ptr<halrpc::Channel> c;
	EXPECT_EQ(halrpc::Channel::Connect(halrpc::SocketPath(digit), hello, c), S_OK);
	return c;
}

bool Present(const std::string &devicePath)
{
	xproc::Event e;
	return xproc::Event::Open(ToUtf8Lossy(*usb::PresenceEventName(ToUtf16Lossy(devicePath))), e) == ERROR_SUCCESS &&
	       e.IsSignalled();
}

std::vector<std::string> Listing(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
		names.push_back(e.path().string());
	return names;
}

class HalServiceHostE2e : public ::testing::Test
{
protected:
	void SetUp() override
	{
		emuDir = test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		for (const char *serial : { "EMU0001", "EMU0002" }) {
			emulators.push_back(StartEmulator(emuDir, serial));
			ASSERT_TRUE(emulators.back());
		}
	}
	void TearDown() override
	{
		emulators.clear();
		::unsetenv("M71K_EMU_DIR");
	}

	// Provisions emulator i and returns its instance name.
	std::string Provision(size_t i)
	{
		std::string out;
		EXPECT_EQ(HalsvcToEnd({ "provision", "--device", emulators[i]->DevicePath() }, out), 0);
		return out.substr(0, out.find('\n'));
	}
	std::unique_ptr<Process> Run(const std::string &instance, const NotifySocket &notify)
	{
		return Halsvc({ "run", "--instance", instance, "--lld", M71K_LLD_LIBRARY },
			      { "NOTIFY_SOCKET=" + notify.Path() });
	}

	std::string emuDir;
	std::vector<std::unique_ptr<emu::EmulatorServer>> emulators;
};

TEST_F(HalServiceHostE2e, ABadInstanceEndsWith255AndWritesNothing)
{
	const std::string state = paths::StateDir(), runtime = paths::RuntimeDir();
	const auto stateBefore = Listing(state), runtimeBefore = Listing(runtime);
	for (const char *bad : { "0000_x", "0000", "abcd_1", "" }) {
		auto s = Halsvc({ "run", "--instance", bad, "--lld", M71K_LLD_LIBRARY });
		EXPECT_EQ(test::WaitChild(s->pid), 255) << bad;
		s->pid = -1;
		std::string out;
		EXPECT_EQ(HalsvcToEnd({ "register", "--instance", bad }, out), 255) << bad;
	}
	EXPECT_EQ(Listing(state), stateBefore);
	EXPECT_EQ(Listing(runtime), runtimeBefore);
}

TEST_F(HalServiceHostE2e, TwoInstancesServeSideBySideAndOneStopsWhileTheOtherServes)
{
	ASSERT_EQ(Provision(0), "0000_0");
	ASSERT_EQ(Provision(1), "0001_1");
	ASSERT_EQ(Provision(0), "0000_0"); // again: the same
	NotifySocket notify0(test::TempRoot() + "/notify0"), notify1(test::TempRoot() + "/notify1");
	auto first = Run("0000_0", notify0);
	auto second = Run("0001_1", notify1);
	EXPECT_EQ(notify0.Next(), "READY=1");
	EXPECT_EQ(notify1.Next(), "READY=1");
	EXPECT_TRUE(Present(emulators[0]->DevicePath()));
	EXPECT_TRUE(Present(emulators[1]->DevicePath()));

	auto c0 = Connect(0);
	auto c1 = Connect(1);
	ASSERT_TRUE(c0 && c1);
	EXPECT_EQ(halrpc::CallControl(*c0, 14), S_OK);
	EXPECT_EQ(halrpc::CallControl(*c1, 14), S_OK);
	c0.reset();

	EXPECT_EQ(first->Stop(), 0);
	EXPECT_EQ(notify0.Next(), "STOPPING=1");
	EXPECT_FALSE(std::filesystem::exists(halrpc::SocketPath(0)));
	xproc::Event gone;
	EXPECT_EQ(xproc::Event::Open(ToUtf8Lossy(*usb::PresenceEventName(ToUtf16Lossy(emulators[0]->DevicePath()))),
				     gone),
		  ERROR_FILE_NOT_FOUND);
	// The other one still serves, its old and its new clients.
	EXPECT_EQ(halrpc::CallControl(*c1, 14), S_OK);
	auto again = Connect(1);
	ASSERT_TRUE(again);
	EXPECT_EQ(halrpc::CallControl(*again, 14), S_OK);
	again.reset();
	c1.reset();
	EXPECT_EQ(second->Stop(), 0);
	EXPECT_EQ(notify1.Next(), "STOPPING=1");
}

TEST_F(HalServiceHostE2e, UnplugAndReplugToggleThePresenceAndAClientsNextCallFailsCleanly)
{
	ASSERT_EQ(Provision(0), "0000_0");
	NotifySocket notify(test::TempRoot() + "/notify");
	auto s = Run("0000_0", notify);
	ASSERT_EQ(notify.Next(), "READY=1");
	const std::string device = emulators[0]->DevicePath();
	EXPECT_TRUE(Present(device));
	auto c = Connect(0);
	ASSERT_TRUE(c);
	ASSERT_EQ(halrpc::CallControl(*c, 14), S_OK);

	ASSERT_NE(emulators[0]->Control("unplug").find("OK"), std::string::npos);
	ASSERT_TRUE(s->WaitFor("the device is gone"));
	EXPECT_FALSE(Present(device));
	uint32_t status = 0;
	EXPECT_NE(c->Lock(::getpid(), 1000, status), S_OK);

	ASSERT_NE(emulators[0]->Control("replug").find("OK"), std::string::npos);
	ASSERT_TRUE(s->WaitFor("the device is present"));
	EXPECT_TRUE(Present(device));
	c.reset();
	auto fresh = Connect(0);
	ASSERT_TRUE(fresh);
	EXPECT_EQ(halrpc::CallControl(*fresh, 14), S_OK);
	fresh.reset();
	EXPECT_EQ(s->Stop(), 0);
}

TEST_F(HalServiceHostE2e, AButtonPressSetsTheApplicationsEventOfItsOwnInstance)
{
	ASSERT_EQ(Provision(0), "0000_0");
	ASSERT_EQ(Provision(1), "0001_1");
	// The button application of the second scanner waits for F3.
	xproc::Event f3;
	ASSERT_EQ(xproc::Event::Create("Global\\{1BBE91C3-2761-40CD-ABC4-8721274A7CAE}!Kovan M71k Scanner #2!SCAN:F3!2",
				       false, false, f3),
		  ERROR_SUCCESS);
	NotifySocket notify(test::TempRoot() + "/notify");
	auto s = Run("0001_1", notify);
	ASSERT_EQ(notify.Next(), "READY=1");
	ASSERT_NE(emulators[1]->Control("button 2 function=3").find("OK"), std::string::npos);
	EXPECT_EQ(f3.Wait(kWaitMs), WAIT_OBJECT_0);
	EXPECT_EQ(s->Stop(), 0);
}

// systemd's socket unit listens on hal-DDDD_N.sock (units are named by the
// whole instance); the link hal-N.sock, which clients dial, points at it.
TEST_F(HalServiceHostE2e, ASocketPassedBySystemdIsServedThroughTheInstanceLink)
{
	ASSERT_EQ(Provision(0), "0000_0");
	const std::string unitSocket = paths::RuntimeDir() + "/hal-0000_0.sock";
	UniqueFd listener;
	ASSERT_EQ(halrpc::Listen(unitSocket, 0660, std::nullopt, listener), ERROR_SUCCESS);
	std::string out;
	ASSERT_EQ(HalsvcToEnd({ "socket-link", "--instance", "0000_0" }, out), 0);
	ASSERT_EQ(HalsvcToEnd({ "socket-link", "--instance", "0000_0" }, out), 0); // again: unchanged
	NotifySocket notify(test::TempRoot() + "/notify");
	auto s = Halsvc({ "run", "--instance", "0000_0", "--lld", M71K_LLD_LIBRARY },
			{ "NOTIFY_SOCKET=" + notify.Path() }, listener.Get());
	listener.Reset();
	ASSERT_EQ(notify.Next(), "READY=1");
	ASSERT_TRUE(s->WaitFor("socket from systemd"));
	auto c = Connect(0);
	ASSERT_TRUE(c);
	EXPECT_EQ(halrpc::CallControl(*c, 14), S_OK);
	c.reset();
	EXPECT_EQ(s->Stop(), 0);
	// The socket is systemd's: it stays for the next start, and so does
	// the link until the socket unit stops.
	EXPECT_TRUE(std::filesystem::exists(unitSocket));
	EXPECT_TRUE(std::filesystem::is_symlink(halrpc::SocketPath(0)));
	ASSERT_EQ(HalsvcToEnd({ "socket-link", "--instance", "0000_0", "--remove" }, out), 0);
	EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(halrpc::SocketPath(0))));
	::unlink(unitSocket.c_str());
}

TEST_F(HalServiceHostE2e, TheInstanceLinkNeverReplacesAServiceBoundSocket)
{
	UniqueFd own;
	ASSERT_EQ(halrpc::Listen(halrpc::SocketPath(1), 0660, std::nullopt, own), ERROR_SUCCESS);
	std::string out;
	EXPECT_EQ(HalsvcToEnd({ "socket-link", "--instance", "0001_1" }, out), 1);
	EXPECT_EQ(HalsvcToEnd({ "socket-link", "--instance", "0001_1", "--remove" }, out), 0);
	EXPECT_FALSE(std::filesystem::is_symlink(halrpc::SocketPath(1)));
	EXPECT_TRUE(std::filesystem::is_socket(halrpc::SocketPath(1)));
	::unlink(halrpc::SocketPath(1).c_str());
}

// The provisioning unit's start step finds nothing to start for a device
// that is not provisioned or not a scanner (systemctl is never reached).
TEST_F(HalServiceHostE2e, ActivationNeedsAProvisionedScanner)
{
	std::string out;
	EXPECT_EQ(HalsvcToEnd({ "activate", "--device", emulators[0]->DevicePath() }, out), 1);
	EXPECT_EQ(HalsvcToEnd({ "activate", "--sysfs", "/sys/bus/usb/devices/no-such" }, out), 2);
	EXPECT_EQ(HalsvcToEnd({ "provision", "--sysfs", "/sys/bus/usb/devices/no-such" }, out), 2);
	EXPECT_EQ(out, "");
}

} // namespace
} // namespace m71k::e2e
