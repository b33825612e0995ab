// The emulator folder of an in-process emulator for tests and benchmarks:
// the folder M71K_EMU_DIR names when it is set (a test's temporary tree,
// removed by the test main), else a fresh folder below $TMPDIR (or /tmp)
// that this object creates, names in M71K_EMU_DIR while it lives, and
// removes with everything in it when it goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace m71k::test {

class EmuDir
{
public:
	EmuDir()
	{
		if (const char *set = std::getenv("M71K_EMU_DIR"); set && *set) {
			m_path = set;
			return;
		}
		const char *base = std::getenv("TMPDIR");
		std::string tmpl = std::string(base && *base ? base : "/tmp") + "/m71k-emu-XXXXXX";
		if (!::mkdtemp(tmpl.data()))
			throw std::runtime_error("mkdtemp failed for " + tmpl);
		m_path = tmpl;
		m_owned = true;
		::setenv("M71K_EMU_DIR", m_path.c_str(), 1);
	}
	~EmuDir()
	{
		if (!m_owned)
			return;
		::unsetenv("M71K_EMU_DIR");
		std::error_code ignored;
		std::filesystem::remove_all(m_path, ignored);
	}
	EmuDir(const EmuDir &) = delete;
	EmuDir &operator=(const EmuDir &) = delete;

	const std::string &Path() const { return m_path; }

private:
	std::string m_path;
	bool m_owned = false;
};

} // namespace m71k::test
