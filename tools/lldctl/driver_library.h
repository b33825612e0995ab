// The driver library as a tool sees it: loaded with dlopen by an absolute
// path, its two exports bound by name, and small helpers around Control.
//
// One object per process; used from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/bstr.h"
#include "lld/entry/m71k_lld.h"

namespace m71k::tools {

// The outcome of one Control call.
struct ControlResult {
	bool ok = false;
	uint32_t code = 0;	 // from the result document; 0 when there is none
	std::string description; // the result document's text, if any
	std::string out;	 // *pstrOut as UTF-8
};

class DriverLibrary
{
public:
	~DriverLibrary();

	// Loads the library from path (absolute), or from the first of the
	// standard places that has it. false with *error set otherwise.
	bool Load(const std::string &path, std::string *error);
	const std::string &Path() const { return m_path; }

	ControlResult Control(void *handle, uint32_t code, const std::u16string *strIn = nullptr,
			      const void *pIn = nullptr, size_t inSize = 0, void *pOut = nullptr,
			      size_t *outSize = nullptr);

private:
	void *m_lib = nullptr;
	M71kLldControlFn m_control = nullptr;
	std::string m_path;
};

// The device paths of a DeviceList document, in order.
std::vector<std::u16string> DevicePaths(const std::string &deviceListUtf8);

} // namespace m71k::tools
