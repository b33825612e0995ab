// An emulator instance in a fresh socket folder, with M71K_EMU_DIR pointing
// there, and an emulator-client backend for its device path.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/platform/usb/device_path.h"
#include "common/platform/usb/emu_backend.h"
#include "emulator/server/emulator_server.h"
#include "tests/support/testenv.h"

namespace m71k::emu::test {

inline EmulatorOptions Options(const std::string &dir, const std::string &serial = "EMU0001")
{
	EmulatorOptions o;
	o.dir = dir;
	o.serial = serial;
	// Transport tests run the firmware without a command engine, so
	// nothing but the test puts data on the bus.
	o.engineFactory = NoEngine();
	return o;
}

class EmulatorFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		dir = m71k::test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", dir.c_str(), 1);
		server = std::make_unique<EmulatorServer>(Options(dir));
		std::string error;
		ASSERT_TRUE(server->Start(&error)) << error;
	}
	void TearDown() override
	{
		server.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	std::unique_ptr<usb::EmulatorBackend> Backend(const std::string &serial = "EMU0001")
	{
		return std::make_unique<usb::EmulatorBackend>(
			usb::DevicePath { usb::Bus::Emulator, 0x2F71, 0x7100, serial });
	}
	Counters Stats()
	{
		return server->WithFirmware([](Firmware &fw) { return fw.Stats(); });
	}
	void Queue(std::vector<uint8_t> bytes)
	{
		server->WithFirmware([&](Firmware &fw) { fw.QueueBulkIn(bytes); });
	}
	void Fault(const char *rule)
	{
		ASSERT_EQ(server->Control(std::string("fault ") + rule).rfind("OK", 0), 0u) << rule;
	}

	std::string dir;
	std::unique_ptr<EmulatorServer> server;
};

} // namespace m71k::emu::test
