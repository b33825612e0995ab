// The emulator's control commands: one line in, one answer out, ending in
// a line that starts with "OK" or "ERR". The transport's own commands
// (plug state, transfer faults, raw bulk-in data, the clock, the wire's
// pace) are handled here; every other line goes to the command engine's
// OnControl.
//
// No sockets and no locks of its own: the caller holds the emulator's
// firmware lock around Run (the server does; a fuzz target or a test that
// owns the firmware needs none). The firmware, the engine and the pace
// setting are borrowed from the caller, who keeps them alive as long as
// the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/firmware/firmware.h"

namespace m71k::emu {

class ControlChannel
{
public:
	// engine may be null (an instance without a command engine).
	// paceBytesPerSecond is the server's wire rate (0 = unpaced); the
	// server thread reads it, "pace" writes it.
	ControlChannel(Firmware &firmware, CommandHandler *engine, std::atomic<uint64_t> &paceBytesPerSecond);

	// Runs one command line (without its line end) and returns the answer,
	// which always ends in a line feed.
	std::string Run(std::string_view line);

	// The transport's commands, one per line, for "help" and --help.
	static std::string Help();

private:
	Firmware &m_firmware;	       // borrowed, see the constructor
	CommandHandler *m_engine;      // borrowed, may be null
	std::atomic<uint64_t> &m_pace; // borrowed
};

} // namespace m71k::emu
