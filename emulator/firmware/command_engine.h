// The contract between the emulator's transport and its command engine.
//
// The engine lives in emulator/firmware/commands/ and defines
// CreateCommandEngine. The emulator server (emulator/server) calls it for
// each instance it starts unless its options bring a factory of their
// own.
#pragma once

#include <memory>
#include <string>

#include "emulator/firmware/firmware.h"

namespace m71k::emu {

struct EngineOptions {
	std::string serial;	 // the instance's serial number (as in its device path)
	std::string profileFile; // --profile FILE; empty for the built-in profile
};

// A new engine for one instance, or nullptr with *error set when the
// options cannot be used (for example an unreadable profile). The caller
// owns the engine and installs it with Firmware::SetCommandHandler.
std::unique_ptr<CommandHandler> CreateCommandEngine(const EngineOptions &options, std::string *error);

} // namespace m71k::emu
