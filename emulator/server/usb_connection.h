// One connection to an emulator instance's USB socket: what a host's open
// device handle is on the wire (emu_protocol.h). It reads request frames,
// runs each as a transfer on the device, and writes the completion back,
// holding a transfer that the device has not answered yet until the server
// asks again.
//
// Claims: an Open is what claiming the interface is on real USB. While an
// opened connection of one process holds the device, an Open from another
// process is answered ERROR_BUSY (what libusb's claim of a claimed
// interface turns into); handles of one process share the claim, as the
// libusb backend shares one claimed handle per device within a process.
// The device itself never sees a busy Open.
//
// Pacing: when the server paces the wire, a bulk-in completion goes out
// only once its bytes have crossed the wire at the set rate; until then the
// connection holds it. A cancel of the held transfer (the host's time-out)
// sends it at once: its data have left the device and must not be lost.
//
// Threads: the server thread only. The device port is borrowed from the
// server, which outlives its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>
#include <vector>

#include "common/platform/errors.h"
#include "common/platform/usb/emu_protocol.h"
#include "emulator/firmware/firmware.h"
#include "emulator/server/paced_wire.h"

namespace m71k::emu {

// What a connection reaches through its server.
class UsbDevicePort
{
public:
	virtual ~UsbDevicePort() = default;
	// Runs one transfer on the device (under the firmware lock).
	virtual TransferResult Submit(const TransferRequest &req, std::span<uint8_t> in) = 0;
	// Whether process `pid` may claim the device: no opened connection of
	// another process holds it.
	virtual bool MayClaim(pid_t pid) const = 0;
	// The time at which `bytes` more bulk-in bytes, asked for at `asked`,
	// have crossed the wire (paced_wire.h), or nullopt when the wire is not
	// paced. A real device's image is in its buffer when the host asks:
	// the time the emulator spends making it up must not slow the wire.
	virtual std::optional<PaceClock::time_point> Pace(uint64_t bytes, PaceClock::time_point asked) = 0;
};

class UsbConnection
{
public:
	// Takes ownership of the connected socket fd.
	UsbConnection(int fd, pid_t peer, UsbDevicePort &port);
	~UsbConnection();
	UsbConnection(const UsbConnection &) = delete;
	UsbConnection &operator=(const UsbConnection &) = delete;

	int Fd() const { return m_fd; }
	pid_t Peer() const { return m_peer; }
	// Holds an open device handle, and with it the claim.
	bool Opened() const { return m_opened; }
	// The peer went away or broke the protocol: the server drops it.
	bool Dead() const { return m_dead; }

	// An interrupt-in transfer waits here for the device's next event.
	bool WaitsForInterrupt() const
	{
		return m_pending && !m_dead && m_pendingHdr.op == uint8_t(usb::emuproto::Op::InterruptIn);
	}

	// The events to poll for (0 while a paced completion waits).
	short PollEvents() const;
	// When a paced completion may go out, if one waits.
	std::optional<PaceClock::time_point> HeldUntil() const { return m_heldUntil; }

	// Acts on what poll reported for the socket.
	void OnEvents(short revents);
	// Sends a paced completion whose time has come.
	void OnTime(PaceClock::time_point now);
	// Asks the device again for a transfer that waited for it (the state
	// changed); true when it completed now.
	bool Retry();
	// The connection ends: its handle, if open, is closed on the device.
	void CloseHandle();

private:
	void ReadRequests();
	void Dispatch();
	void Run(bool retry);
	// paced: a bulk-in asked for at that time (nullopt: not paced).
	void Complete(uint32_t id, DWORD result, uint32_t length,
		      std::optional<PaceClock::time_point> pacedFrom = std::nullopt);
	bool Flush();
	bool Writing() const { return m_outTotal > 0; }

	int m_fd;
	pid_t m_peer;
	UsbDevicePort &m_port; // borrowed: the server outlives its connections

	usb::emuproto::RequestHeader m_hdr {};
	size_t m_hdrGot = 0;
	size_t m_payloadGot = 0;
	bool m_readingPayload = false;
	std::vector<uint8_t> m_buf; // out payload or in data; reused for every transfer
	bool m_opened = false;
	bool m_dead = false;
	// The outstanding request while the device has not answered it.
	bool m_pending = false;
	bool m_pendingIgnored = false; // never answered: only a cancel ends it
	usb::emuproto::RequestHeader m_pendingHdr {};
	// A completion being written, or held for the pace.
	usb::emuproto::Completion m_out {};
	size_t m_outDone = 0;
	size_t m_outTotal = 0;
	std::optional<PaceClock::time_point> m_heldUntil;
};

} // namespace m71k::emu
