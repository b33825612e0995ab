// How m71k-scan reaches a scanner besides the driver itself: a private
// emulator program started for --emulator (the presence event a scanner
// needs when no HAL service runs is lldclient::PresenceClaim).
#pragma once

#include <string>
#include <sys/types.h>

namespace m71k::scan {

// m71k-scanner-emu as a child process, found beside this program (or in
// the build tree) by absolute path, with its sockets and the driver's
// named objects in a fresh temporary folder, its presence event set and
// the sheets loaded. The child has its own process group, so the
// terminal's Ctrl-C reaches only this program, which stops the emulator
// by its pid at the end (also after errors); the kernel stops it should
// this program die first. Main thread only.
class EmulatorChild
{
public:
	EmulatorChild() = default;
	~EmulatorChild() { Stop(); }
	EmulatorChild(const EmulatorChild &) = delete;
	EmulatorChild &operator=(const EmulatorChild &) = delete;

	bool Start(unsigned sheets, std::string &error);
	void Stop();
	const std::string &DevicePath() const { return m_path; }

private:
	bool LoadSheets(unsigned sheets, std::string &error);

	std::string m_root, m_emuDir, m_path;
	pid_t m_pid = -1;
};

} // namespace m71k::scan
