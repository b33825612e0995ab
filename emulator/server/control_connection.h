// One connection to an emulator instance's control socket: command lines
// in, answers out. A line longer than kMaxLine, or answers the peer leaves
// unread beyond kMaxBacklog, end the connection rather than grow the
// server's memory.
//
// Threads: the server thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace m71k::emu {

class ControlConnection
{
public:
	static constexpr size_t kMaxLine = 4096;
	static constexpr size_t kMaxBacklog = 1 << 20;

	// Takes ownership of the connected socket fd.
	explicit ControlConnection(int fd);
	~ControlConnection();
	ControlConnection(const ControlConnection &) = delete;
	ControlConnection &operator=(const ControlConnection &) = delete;

	int Fd() const { return m_fd; }
	bool Dead() const { return m_dead; }
	short PollEvents() const;

	// Acts on what poll reported: reads lines, answers each with run(line)
	// (the line without its line end), and writes the answers out.
	void OnEvents(short revents, const std::function<std::string(std::string_view)> &run);

private:
	void Read(const std::function<std::string(std::string_view)> &run);
	void Flush();

	int m_fd;
	std::string m_in;
	std::string m_out;
	bool m_dead = false;
};

} // namespace m71k::emu
