// What SET_OPTION lets a client write into HWProps.ini: administrators
// only, only the panel's keys of [TWAIN], only values those keys take.
#include <cstdio>
#include <gtest/gtest.h>

#include "common/platform/ini.h"
#include "halrpc/channel.h"
#include "halrpc/instances.h"
#include "halrpc/server.h"
#include "halsvc/hwprops_option.h"
#include "halsvc/service_module.h"
#include "tests/halsvc/fake_driver.h"
#include "tests/support/testenv.h"

namespace m71k::halsvc::test {
namespace {

// One SET_OPTION attempt: the caller's level, the three request strings and the HRESULT expected.
// Key and value can be null, as the std::nullopt cases show.
struct Case {
	const char *what;
	AccessLevel level;
	halrpc::Str section, key, value;
	HRESULT expected;
};

// Copies the case's strings into a request, keeping null members null so the writer sees a missing
// key or value.
halrpc::SetOptionRequest RequestOf(const Case &c)
{
	halrpc::SetOptionRequest r;
	r.section = c.section;
	r.key = c.key;
	r.value = c.value;
	return r;
}

TEST(HwPropsOptionTest, WritesOnlyThePanelsOptionsForAnAdministrator)
{
	const auto admin = AccessLevel::Administrator;
	// Only Administrator writes, and AdminMember is refused just like User. Section and key names
	// match without case ("twain", "maintenancewarning"). A preset name must be non-empty, under
	// 256 characters, and free of path separators and line breaks, so it cannot add a second key
	// to the file.
	const Case cases[] = {
		{ "HW IP switch", admin, u"TWAIN", u"HWIP_Rotate", u"0", S_OK },
		{ "names compare without case", admin, u"twain", u"maintenancewarning", u"1", S_OK },
		{ "preset name", admin, u"TWAIN", u"DriversProfile", u"Office A4", S_OK },
		{ "last-used marker", admin, u"TWAIN", u"DriversProfile", u"@Last@used@", S_OK },
		{ "user", AccessLevel::User, u"TWAIN", u"HWIP_Rotate", u"0", E_ACCESSDENIED },
		{ "administrators member", AccessLevel::AdminMember, u"TWAIN", u"HWIP_Rotate", u"0", E_ACCESSDENIED },
		{ "service's own section", admin, u"HAL", u"UpdateCountersInRegistry", u"1", E_ACCESSDENIED },
		{ "thresholds are not the panel's", admin, u"Counters", u"MaxCleanCount", u"1", E_ACCESSDENIED },
		{ "unknown key", admin, u"TWAIN", u"Anything", u"1", E_ACCESSDENIED },
		{ "switch takes 0 or 1", admin, u"TWAIN", u"TWAIN_Topmost", u"2", E_INVALIDARG },
		{ "no empty switch", admin, u"TWAIN", u"TWAIN_Topmost", u"", E_INVALIDARG },
		{ "preset without folder", admin, u"TWAIN", u"DriversProfile", u"../../etc/x", E_INVALIDARG },
		{ "preset without line break", admin, u"TWAIN", u"DriversProfile", u"a\nHWIP_BPD=0", E_INVALIDARG },
		{ "preset not empty", admin, u"TWAIN", u"DriversProfile", u"", E_INVALIDARG },
		{ "preset length", admin, u"TWAIN", u"DriversProfile", std::u16string(256, u'a'), E_INVALIDARG },
		{ "null key", admin, u"TWAIN", std::nullopt, u"1", E_INVALIDARG },
		{ "null value", admin, u"TWAIN", u"HWIP_Rotate", std::nullopt, E_INVALIDARG },
	};
	// Each case writes into its own fresh temporary folder, so a refused case can show that the
	// file never came into being.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string path = m71k::test::MakeTempDir("hwprops") + "/HWProps.ini";
		EXPECT_EQ(WriteHwPropsOption(c.level, RequestOf(c), path), c.expected);
		IniFile ini(path);
		// On success the value reads back under the table's spelling of section and key. On
		// refusal the file must not exist at all, so no check may run after any write.
		if (c.expected == S_OK)
			EXPECT_EQ(ini.GetString(*c.section, *c.key), c.value);
		else
			EXPECT_FALSE(ini.Exists());
	}
}

TEST(HwPropsOptionTest, KeepsTheOtherKeysOfTheFile)
{
	const std::string path = m71k::test::MakeTempDir("hwprops") + "/HWProps.ini";
	// A [Counters] key and a second [TWAIN] key are stored first. This shows the write changes one
	// value in place and keeps the rest.
	IniFile ini(path);
	ASSERT_TRUE(ini.SetInt(u"Counters", u"MaxCleanCount", 500));
	ASSERT_TRUE(ini.SetInt(u"TWAIN", u"HWIP_Moire", 1));
	halrpc::SetOptionRequest r;
	r.section = u"TWAIN";
	r.key = u"HWIP_Moire";
	r.value = u"0";
	ASSERT_EQ(WriteHwPropsOption(AccessLevel::Administrator, r, path), S_OK);
	// The defaults of 1 and 0 differ from the expected values, so a key lost in the rewrite would
	// fail the check.
	EXPECT_EQ(ini.GetInt(u"TWAIN", u"HWIP_Moire", 1), 0);
	EXPECT_EQ(ini.GetInt(u"Counters", u"MaxCleanCount", 0), 500);
}

} // namespace
} // namespace m71k::halsvc::test

// --- through the service's transport ----------------------------------------

namespace m71k::halsvc::test {
namespace {

// A policy that ignores the peer's credentials and reports the level it was built with, so each
// loop pass picks the level directly.
class FixedLevel final : public IAccessPolicy
{
public:
	explicit FixedLevel(AccessLevel level) : m_level(level) {}
	AccessLevel LevelOf(const halrpc::PeerCredentials &) const override { return m_level; }

private:
	AccessLevel m_level;
};

// What a client that asks the service gets: the level decides, and the
// file in the configuration folder is the one written.
TEST(HwPropsOptionServiceTest, TheServiceWritesForAnAdministratorOnly)
{
	// Each pass runs the whole path: module, RPC server on socket 0 and a client channel. Only the
	// level differs between the two passes.
	for (const AccessLevel level : { AccessLevel::Administrator, AccessLevel::User }) {
		FakeDriver driver;
		FixedConsoleSession console;
		ScanState scan;
		CounterStore counters;
		ScannerEnvironment env;
		env.driver = &driver;
		env.console = &console;
		env.scan = &scan;
		env.counters = &counters;
		env.devicePath = u"/dev/fake";
		FixedLevel policy(level);
		// The module is built from env, and env.buttons can point at it only once it exists.
		ServiceModule module(env, policy);
		env.buttons = &module;
		halrpc::ServerOptions options;
		// The transport's peer policy names this process's effective uid, so the client below is
		// let in and only the access level decides.
		options.policy = halrpc::PeerPolicy { ::geteuid(), std::nullopt };
		halrpc::Server server(module, options);
		UniqueFd listener;
		ASSERT_EQ(halrpc::Listen(halrpc::SocketPath(0), 0660, std::nullopt, listener), ERROR_SUCCESS);
		ASSERT_EQ(server.Start(std::move(listener)), S_OK);
		{
			halrpc::HelloRequest hello;
			// The hello names the first instance's class id.
			hello.clsid = std::u16string(halrpc::kInstanceClassIds[0]);
			std::unique_ptr<halrpc::Channel> channel;
			ASSERT_EQ(halrpc::Channel::Connect(halrpc::SocketPath(0), hello, channel), S_OK);
			const bool admin = level == AccessLevel::Administrator;
			EXPECT_EQ(channel->SetOption(u"TWAIN", u"HWIP_Filter", u"0"), admin ? S_OK : E_ACCESSDENIED);
			// The file in the configuration folder is read with a default of 1. An administrator
			// must find 0 there, while a refused user leaves 1.
			EXPECT_EQ(IniFile(HwPropsPath()).GetInt(u"TWAIN", u"HWIP_Filter", 1), admin ? 0 : 1);
		}
		// The server is stopped and the file removed so the User pass starts without the
		// administrator's value.
		server.Stop();
		std::remove(HwPropsPath().c_str());
	}
}

} // namespace
} // namespace m71k::halsvc::test
