// One emulated scanner on its sockets: the transport half of the emulator
// (libm71kemu), used in-process by tests and benchmarks and by the program
// m71k-scanner-emu.
//
// In the socket folder the instance has
//   <vid>-<pid>-<serial>.sock  the USB socket (emu_protocol.h frames; one
//                              connection per opened device handle; while
//                              one process holds the device open, another
//                              process's open gets ERROR_BUSY, as a claimed
//                              interface answers on real USB)
//   <vid>-<pid>-<serial>.ctl   the control socket: one command per line,
//                              answered by lines ending in "OK ..." or
//                              "ERR ..." (ControlHelp() lists them)
// Both sockets accept only peers of the same user or root (SO_PEERCRED).
// Unplugging removes the USB socket (as a device leaves the bus) and
// replugging makes it again; the control socket stays.
//
// The wire can be paced (EmulatorOptions::paceBytesPerSecond, the control
// command "pace"): bulk-in data then reach the host at most at that rate in
// real time, so a benchmark can model a real device's USB speed. The
// firmware keeps its virtual clock; only delivery waits.
//
// Threads: Start() runs one server thread that owns the sockets and calls
// the firmware. Other threads reach the firmware only through
// WithFirmware() or Control(), which run under the firmware lock and then
// wake the server thread so that transfers waiting for data are answered.
// Stop() (or the destructor) ends and joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/usb/usb_backend.h"
#include "common/platform/xproc.h"
#include "emulator/firmware/firmware.h"

namespace m71k::emu {

struct EmulatorOptions {
	std::string dir;		// socket folder; empty: $M71K_EMU_DIR
	std::string serial = "EMU0001"; // [A-Za-z0-9], 1..32 characters
	uint16_t vendorId = usb::kModelVendorId;
	uint16_t productId = usb::kModelProductId;
	std::string profileFile;	 // handed to the command engine
	bool present = false;		 // hold the presence event signalled while plugged
	uint64_t paceBytesPerSecond = 0; // most bulk-in bytes per second on the wire; 0 unpaced
	// Makes the command engine when the server starts. Empty: the scanner
	// model's built-in engine (emulator/firmware/commands) for this serial
	// and profile. NoEngine() (a factory that answers nullptr) runs
	// without one: command blocks are accepted and ignored, which is
	// enough for transport tests.
	std::function<std::unique_ptr<CommandHandler>(std::string *error)> engineFactory;
};

using EngineFactory = std::function<std::unique_ptr<CommandHandler>(std::string *error)>;

// The built-in engine's factory for these options' serial and profile.
EngineFactory BuiltInEngine(const EmulatorOptions &options);
// A factory for an instance without a command engine.
EngineFactory NoEngine();

class EmulatorServer
{
public:
	explicit EmulatorServer(EmulatorOptions options);
	~EmulatorServer();
	EmulatorServer(const EmulatorServer &) = delete;
	EmulatorServer &operator=(const EmulatorServer &) = delete;

	// Makes the sockets and starts the server thread. false with *error
	// set when the options are invalid or a socket cannot be made.
	bool Start(std::string *error = nullptr);
	void Stop();
	bool IsRunning() const { return m_thread.joinable(); }

	// Runs fn(firmware) under the firmware lock, then lets waiting
	// transfers see the change (from another thread it returns once the
	// server thread has acted on it). Returns what fn returns. Not from the
	// command engine's own callbacks: they already run under the lock.
	template <class Fn> auto WithFirmware(Fn &&fn)
	{
		struct Waker {
			EmulatorServer *s;
			~Waker() { s->Wake(); }
		} waker { this };
		std::lock_guard lock(m_firmwareLock);
		return fn(m_firmware);
	}

	// Runs one control-channel command and returns its answer.
	std::string Control(std::string_view line);
	// The transport's commands (ControlChannel::Help).
	static std::string ControlHelp();
	// The transport's commands and those of the built-in command engine.
	static std::string FullControlHelp();

	void Unplug();
	void Replug();

	// "\\?\usbemu#vid_....&pid_....#<serial>#{...}" as UTF-8.
	std::string DevicePath() const;
	std::string SocketPath() const;
	std::string ControlPath() const;
	// The presence event's name for this instance.
	std::string PresenceEventName() const;

private:
	struct Impl;
	void Wake();
	void Loop();
	void RetryPending();
	void Accept(int listenFd, bool usb);
	std::string ControlLocked(std::string_view line);
	void SyncPlugState();
	void CountInterruptWaiters();

	EmulatorOptions m_options;
	std::unique_ptr<CommandHandler> m_engine;
	// The wire's rate: set by the options and the control channel, read
	// by the server thread for every bulk-in completion.
	std::atomic<uint64_t> m_pace { 0 };
	// Guards m_firmware and the plug state derived from it. The server
	// thread holds it while it runs a transfer; never held across socket
	// I/O that could block.
	std::mutex m_firmwareLock;
	Firmware m_firmware;
	std::unique_ptr<Impl> m_impl; // sockets and connections: server thread only after Start
	xproc::Event m_presence;
	int m_wakeFd = -1;
	std::atomic<bool> m_stop { false };
	std::thread m_thread;
};

// Whether a serial can name an emulator instance ([A-Za-z0-9], 1..32).
bool IsValidSerial(std::string_view serial);

} // namespace m71k::emu
