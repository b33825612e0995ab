// The driver library as m71k-scan sees it: libM71kLld.so loaded by
// absolute path, its two exports, and the few control codes a scan needs.
//
// Every string the library returns is freed here; texts are UTF-8 on this
// side. One thread uses a DriverLibrary at a time, except Cancel, which
// the main loop calls between blocks (the driver admits one caller per
// handle at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lld/entry/m71k_lld.h"

namespace m71k::scan {

// The outcome of one driver call: its result code and the driver's text.
struct DriverResult {
	uint32_t code = 0;
	std::string text;
	bool ok() const { return code == 0; }
};

class DriverLibrary
{
public:
	DriverLibrary() = default;
	~DriverLibrary();
	DriverLibrary(const DriverLibrary &) = delete;
	DriverLibrary &operator=(const DriverLibrary &) = delete;

	// Loads the library from an absolute path; false with the reason.
	bool Load(const std::string &path, std::string &error);

	// The device paths of the attached scanners, in the driver's order.
	DriverResult ListScanners(std::vector<std::string> &paths);
	DriverResult Open(const std::string &devicePath);
	DriverResult Lock(uint32_t timeoutMs);
	DriverResult GetSupported(std::u16string &doc);
	DriverResult GetCurrent(std::u16string &doc);
	DriverResult SetCurrent(const std::u16string &doc);
	DriverResult Cancel();
	DriverResult Unlock();
	DriverResult Close();
	bool IsOpen() const { return m_handle != nullptr; }

	// One block: size in = capacity, out = bytes delivered.
	DriverResult Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary);

private:
	DriverResult Call(uint32_t code, const std::u16string *in, std::u16string *out, void *pIn, size_t inSize,
			  void *pOut, size_t *outSize);

	void *m_lib = nullptr;
	M71kLldControlFn m_control = nullptr;
	M71kLldReadFn m_read = nullptr;
	void *m_handle = nullptr; // the driver's device handle (opaque)
};

// The code and description of a driver result document.
DriverResult ParseResultDocument(const std::u16string &doc);

} // namespace m71k::scan
