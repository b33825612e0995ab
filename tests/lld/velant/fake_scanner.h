// A scripted device for command-level tests: records every command block,
// the data sent and the data length asked for, and answers each command
// with the data and status a responder chooses. Bulk-in is a queue of
// chunks (data, then status), as the scanner sends them.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "lld/velant/scsi_device_io.h"

namespace m71k::test {

struct RecordedCommand {
	std::vector<uint8_t> cdb;
	std::vector<uint8_t> out; // bulk-out data phase
	uint32_t inLength = 0;	  // bytes asked for in the data-in phase
	bool dataIn = false;
	DWORD timeout = 0;
};

struct Reply {
	std::optional<std::vector<uint8_t>> data; // data-in phase, if any
	uint8_t status = 0;
	bool failCommand = false; // the control transfer fails
	bool failData = false;	  // the data-in read fails with `error`
	bool failStatus = false;  // the status read fails with `error`
	DWORD error = WAIT_TIMEOUT;
};

// Length field of a data-in command block, or nullopt for commands without
// a data-in phase.
inline std::optional<uint32_t> DataInLength(const std::vector<uint8_t> &c)
{
	switch (c[0]) {
	case 0xA8:
		return (uint32_t(c[6]) << 24) | (uint32_t(c[7]) << 16) | (uint32_t(c[8]) << 8) | c[9];
	case 0xE2:
	case 0xE3:
	case 0xE8:
		return c[10];
	case 0x28:
		return (uint32_t(c[6]) << 16) | (uint32_t(c[7]) << 8) | c[8];
	case 0x12:
	case 0x03:
		return c[4];
	case 0x08:
		return 1;
	default:
		return std::nullopt;
	}
}

class FakeScanner : public ScsiDeviceIo
{
public:
	using Responder = std::function<Reply(const std::vector<uint8_t> &cdb)>;

	explicit FakeScanner(bool newGeneration = true) : m_new(newGeneration) {}

	// Default: zeros of the asked length for data-in commands, status 0.
	static Reply DefaultReply(const std::vector<uint8_t> &cdb)
	{
		Reply r;
		if (auto n = DataInLength(cdb))
			r.data = std::vector<uint8_t>(*n, 0);
		return r;
	}

	Responder responder = DefaultReply;
	std::vector<RecordedCommand> commands;
	uint32_t cancels = 0;
	uint32_t resets = 0;
	uint32_t drains = 0;
	bool open = true;

	void SetTimeout(DWORD ms) override { m_timeout = ms; }
	DWORD Timeout() const override { return m_timeout; }

	bool DeviceIoControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
			     bool) override
	{
		m_lastError = 0;
		if (code == kIoctlSendUsbRequest) {
			const auto *cdb = static_cast<const uint8_t *>(out);
			return Command(std::vector<uint8_t>(cdb, cdb + outSize));
		}
		if (code == kIoctlCancelIo)
			cancels++;
		if (code == kIoctlResetPipe)
			resets++;
		return true;
	}

	DWORD Read(void *buffer, DWORD size, bool) override
	{
		m_lastError = 0;
		if (m_chunks.empty()) {
			m_lastError = WAIT_TIMEOUT;
			return 0;
		}
		Chunk c = std::move(m_chunks.front());
		m_chunks.pop_front();
		if (c.fail) {
			m_lastError = c.error;
			return 0;
		}
		if (c.isData && !commands.empty()) {
			commands.back().dataIn = true;
			commands.back().inLength = size;
		}
		const DWORD n = std::min<DWORD>(size, DWORD(c.bytes.size()));
		if (n)
			std::memcpy(buffer, c.bytes.data(), n);
		return n;
	}

	DWORD Write(const void *buffer, DWORD size, bool) override
	{
		m_lastError = 0;
		const auto *p = static_cast<const uint8_t *>(buffer);
		// Legacy: a write with no command in progress is a command block.
		if (!m_new && m_chunks.empty())
			return Command(std::vector<uint8_t>(p, p + size)) ? size : 0;
		if (!commands.empty())
			commands.back().out.assign(p, p + size);
		return size;
	}

	bool ResetPipe(DWORD) override
	{
		resets++;
		return true;
	}
	void CancelPipe(DWORD) override { cancels++; }
	bool DrainBulkIn(DWORD, DWORD, uint32_t, uint32_t) override
	{
		drains++;
		m_chunks.clear();
		return true;
	}
	DWORD LastError() const override { return m_lastError; }
	bool IsOpen() const override { return open; }

private:
	struct Chunk {
		std::vector<uint8_t> bytes;
		bool isData = false;
		bool fail = false;
		DWORD error = 0;
	};

	bool Command(std::vector<uint8_t> cdb)
	{
		RecordedCommand rec;
		rec.cdb = cdb;
		rec.timeout = m_timeout;
		commands.push_back(rec);
		Reply r = responder(cdb);
		if (r.failCommand) {
			m_lastError = r.error;
			return false;
		}
		m_chunks.clear();
		if (r.failData)
			m_chunks.push_back({ {}, true, true, r.error });
		else if (r.data)
			m_chunks.push_back({ *r.data, true, false, 0 });
		if (r.failStatus)
			m_chunks.push_back({ {}, false, true, r.error });
		else if (m_new)
			m_chunks.push_back({ { 0, 0, r.status }, false, false, 0 });
		else
			m_chunks.push_back({ { r.status }, false, false, 0 });
		return true;
	}

	bool m_new;
	DWORD m_timeout = 0;
	DWORD m_lastError = 0;
	std::deque<Chunk> m_chunks;
};

// A 44-byte sense reply with the given key, ASC, ASCQ and information.
inline std::vector<uint8_t> SenseReply(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info = 0)
{
	std::vector<uint8_t> r(44, 0);
	r[4] = 0x70;
	r[5] = key;
	r[7] = asc;
	r[8] = ascq;
	r[9] = uint8_t(info >> 24);
	r[10] = uint8_t(info >> 16);
	r[11] = uint8_t(info >> 8);
	r[12] = uint8_t(info);
	return r;
}

} // namespace m71k::test
