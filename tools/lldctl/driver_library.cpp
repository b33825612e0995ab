/*
 * Loads the driver shared library with dlopen and calls its Control export, turning the strings it
 * returns into a ControlResult. Load tries either one absolute path, or the executable's
 * directory, its ../lib and a build-time directory in that order, and keeps the first candidate
 * that opens and exports both Control and Read. Control calls through the pointer Load bound, so
 * it needs a successful Load first. DevicePaths pulls the CDATA sections out of a DeviceList
 * document.
 */
#include "tools/lldctl/driver_library.h"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

#include "common/platform/utf.h"

namespace m71k::tools {

namespace {

std::string ExecutableDir()
{
	char buf[PATH_MAX];
	// readlink does not terminate the buffer, so the length it returns bounds the string;
	// "/opt/bin/m71k-lldctl" gives "/opt/bin".
	const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return {};
	std::string exe(buf, static_cast<size_t>(n));
	return exe.substr(0, exe.rfind('/'));
}

} // namespace

DriverLibrary::~DriverLibrary()
{
	// The library is not unloaded: its threads and named objects are
	// released at process exit.
}

bool DriverLibrary::Load(const std::string &path, std::string *error)
{
	std::vector<std::string> candidates;
	if (!path.empty()) {
		// A relative path is refused without searching the standard places.
		if (path.front() != '/') {
			*error = "the library path must be absolute: " + path;
			return false;
		}
		candidates.push_back(path);
	} else {
		const std::string dir = ExecutableDir();
		if (!dir.empty()) {
			candidates.push_back(dir + "/libM71kLld.so");
			candidates.push_back(dir + "/../lib/libM71kLld.so");
		}
#ifdef M71K_LLD_BUILD_DIR
		candidates.push_back(std::string(M71K_LLD_BUILD_DIR) + "/libM71kLld.so");
#endif
	}
	std::string tried;
	for (const auto &c : candidates) {
		// An unreadable candidate is noted as not found, a dlopen failure with dlerror's text, and
		// the next one is tried; RTLD_NOW resolves every symbol here rather than at first use.
		if (access(c.c_str(), R_OK) != 0) {
			tried += "\n  " + c + " (not found)";
			continue;
		}
		m_lib = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!m_lib) {
			tried += "\n  " + c + " (" + dlerror() + ")";
			continue;
		}
		m_control = reinterpret_cast<M71kLldControlFn>(dlsym(m_lib, "Control"));
		// A library that opens but lacks either export ends the search with an error instead of
		// trying the next candidate.
		if (!m_control || !dlsym(m_lib, "Read")) {
			*error = c + " does not export Control and Read";
			return false;
		}
		m_path = c;
		return true;
	}
	*error = "cannot load libM71kLld.so; tried:" + tried;
	return false;
}

ControlResult DriverLibrary::Control(void *handle, uint32_t code, const std::u16string *strIn, const void *pIn,
				     size_t inSize, void *pOut, size_t *outSize)
{
	ControlResult r;
	Bstr in;
	if (strIn)
		in = Bstr(*strIn);
	BSTR out = nullptr;
	BSTR result = nullptr;
	// ok is the export's non-zero return; both returned strings are wrapped with Bstr::Attach
	// right after the call.
	r.ok = m_control(handle, code, in.Get(), &out, const_cast<void *>(pIn), inSize, pOut, outSize, &result) != 0;
	Bstr ownedOut = Bstr::Attach(out);
	Bstr ownedResult = Bstr::Attach(result);
	r.out = ToUtf8Lossy(ownedOut.View());
	const std::string doc = ToUtf8Lossy(ownedResult.View());
	// Text between the first opening tag and the first closing tag: "<ErrorCode>17</ErrorCode>"
	// gives "17"; a missing tag, or a close before the open, gives an empty string.
	auto between = [&](const char *open, const char *close) -> std::string {
		const size_t a = doc.find(open);
		const size_t b = doc.find(close);
		if (a == std::string::npos || b == std::string::npos || b < a)
			return {};
		return doc.substr(a + std::strlen(open), b - a - std::strlen(open));
	};
	const std::string code10 = between("<ErrorCode>", "</ErrorCode>");
	// No ErrorCode element means code 0.
	r.code = code10.empty() ? 0 : static_cast<uint32_t>(std::stoul(code10));
	r.description = between("<Description>", "</Description>");
	return r;
}

std::vector<std::u16string> DevicePaths(const std::string &doc)
{
	std::vector<std::u16string> paths;
	const std::string open = "<![CDATA[", close = "]]>";
	// Each section's content becomes one path in document order, and the search resumes at its
	// "]]>"; an unterminated section ends the list. "<![CDATA[x]]><![CDATA[y]]>" gives x, then y.
	for (size_t p = doc.find(open); p != std::string::npos; p = doc.find(open, p)) {
		const size_t e = doc.find(close, p);
		if (e == std::string::npos)
			break;
		paths.push_back(ToUtf16Lossy(doc.substr(p + open.size(), e - p - open.size())));
		p = e;
	}
	return paths;
}

} // namespace m71k::tools
