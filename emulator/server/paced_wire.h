// The pace of a scanner's image data when the emulator stands in for a
// real device's speed: the device scans at a fixed rate into its image
// buffer and sends from it when the host asks. While the host is between
// transfers (reading a status, handing a block on) the scan goes on into
// the buffer, so a host that keeps up on the whole loses no time; one that
// stays away longer than the buffer lasts does. Transfers queue behind
// each other on one wire.
//
// One thread (the server's).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace m71k::emu {

using PaceClock = std::chrono::steady_clock;

class PacedWire
{
public:
	// What the device scans ahead while the host is away: two of the
	// driver's largest transfers. Small, so an idle device never hands a
	// job a head start worth measuring.
	static constexpr uint64_t kScanAheadBytes = 512 * 1024;

	// When a transfer of `bytes` that the host asked for at `asked` has
	// crossed the wire at `rate` bytes a second (rate > 0).
	PaceClock::time_point Due(uint64_t bytes, PaceClock::time_point asked, uint64_t rate)
	{
		const auto scanned = [rate](uint64_t n) {
			// n is at most one transfer (64 MiB): the product fits.
			return std::chrono::duration_cast<PaceClock::duration>(
				std::chrono::nanoseconds(n * 1000000000ull / rate));
		};
		const auto from = std::max(m_scannedTo, asked - scanned(kScanAheadBytes));
		m_scannedTo = from + scanned(bytes);
		return std::max(m_scannedTo, asked);
	}

private:
	// When the bytes handed out so far have been scanned.
	PaceClock::time_point m_scannedTo {};
};

} // namespace m71k::emu
