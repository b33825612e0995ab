// The emulator's control commands: one line in, one answer out, ending in
// a line that starts with "OK" or "ERR". The transport's own commands
// (plug state, transfer faults, raw bulk-in data, the clock) are handled
// here; every other line goes to the command engine's
// OnControl.
//
// No sockets and no locks of its own: the caller holds the emulator's
// firmware lock around Run (the server does; a fuzz target or a test that
// owns the firmware needs none). The firmware and the engine are borrowed
// from the caller, who keeps them alive as long as the channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/firmware/firmware.h"

namespace m71k::emu {

class ControlChannel
{
public:
	// engine may be null (an instance without a command engine).
	ControlChannel(Firmware &firmware, CommandHandler *engine);

	// Runs one command line (without its line end) and returns the answer,
	// which always ends in a line feed.
	std::string Run(std::string_view line);

	// The transport's commands, one per line, for "help" and --help.
	static std::string Help();

private:
	Firmware &m_firmware;	  // borrowed, see the constructor
	CommandHandler *m_engine; // borrowed, may be null
};

} // namespace m71k::emu
