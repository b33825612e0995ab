// A benchmark's own folder tree: a fresh folder under /tmp with the
// runtime, state, configuration, log and emulator folders the stack finds
// through M71K_*_DIR, set in this process's environment (children inherit
// it). Removed with everything in it when the object goes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace m71k::bench {

class BenchRoot
{
public:
	explicit BenchRoot(const std::string &name)
	{
		std::string tmpl = "/tmp/m71k-" + name + "-XXXXXX";
		if (!::mkdtemp(tmpl.data())) {
			std::perror("mkdtemp");
			std::exit(1);
		}
		m_root = tmpl;
		for (const char *var : { "RUNTIME", "STATE", "CONFIG", "LOG", "EMU" }) {
			const std::string dir = m_root + "/" + var;
			std::filesystem::create_directory(dir);
			::setenv((std::string("M71K_") + var + "_DIR").c_str(), dir.c_str(), 1);
		}
	}
	~BenchRoot()
	{
		std::error_code ec;
		std::filesystem::remove_all(m_root, ec);
	}
	BenchRoot(const BenchRoot &) = delete;
	BenchRoot &operator=(const BenchRoot &) = delete;

	const std::string &Path() const { return m_root; }
	std::string EmulatorDir() const { return m_root + "/EMU"; }

private:
	std::string m_root;
};

} // namespace m71k::bench
