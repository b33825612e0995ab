// The driver library as its callers see it: libM71kLld.so loaded with
// dlopen by an absolute, trusted path (driver_locator.h), its exports
// Control and Read bound by name, and typed wrappers that own every string
// crossing them.
//
// Strings: inputs are borrowed for the call; every BSTR the driver returns
// (output text, result document, metadata) is copied into a std::u16string
// and freed here, so callers never see a BSTR. Result documents are read
// with the XML store.
//
// Threads: a DriverLibrary is immutable once Load succeeded, and Control
// and Read may be called on it from any thread at once (the driver takes
// care of its own locking and refuses a second call on a busy handle with
// 0x8008). A Device is one open device handle: one thread at a time, and
// it must not be destroyed while another thread is inside a call on it.
// The library is never unloaded: the driver's own threads and named
// objects end with the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lld/entry/m71k_lld.h"

namespace m71k::lldclient {

// The outcome of one driver call. `ok` is true only when the export
// answered 1; `code` and `text` come from the result document (Control) or
// the failure document (Read). A refusal without a document (the driver
// writes none for calls it rejects before it has a scanner) has ok false
// and hasDocument false. Control's answer 0x800A to the hardware-reset
// code, which is neither 0 nor 1, is a failure with that code.
struct DriverResult {
	bool ok = true;
	bool hasDocument = false;
	uint32_t code = 0;
	std::string text; // UTF-8
	// The result document as the driver wrote it (Control's *pstrResult,
	// Read's failure document), for callers that hand it on or keep it.
	std::u16string document;
};

// The code and description of a "<Result><ErrorCode>…" document; nullopt
// style: hasDocument false when the text is not such a document.
DriverResult ParseResultDocument(std::u16string_view doc);
// The device paths of a "<DeviceList>" document, in order.
std::vector<std::u16string> ParseDeviceList(std::u16string_view doc);

class DriverLibrary
{
public:
	DriverLibrary() = default;
	DriverLibrary(const DriverLibrary &) = delete;
	DriverLibrary &operator=(const DriverLibrary &) = delete;

	// From the standard places (DriverCandidates()); false with the reason.
	bool Load(std::string &error);
	// From one absolute path, which must pass the same trust check.
	bool LoadFrom(const std::string &path, std::string &error);
	bool IsLoaded() const { return m_control != nullptr; }
	const std::string &Path() const { return m_path; }

	// Control with the parameters the code needs; `out` receives *pstrOut.
	DriverResult Control(void *handle, uint32_t code, const std::u16string *in = nullptr,
			     std::u16string *out = nullptr, const void *pIn = nullptr, size_t inSize = 0,
			     void *pOut = nullptr, size_t *outSize = nullptr) const;
	// One block: size in = capacity, out = bytes delivered (0 on failure).
	DriverResult Read(void *handle, uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) const;

	// The device paths the driver lists (an empty list is not a failure).
	DriverResult ListScanners(std::vector<std::u16string> &paths) const;

private:
	M71kLldControlFn m_control = nullptr;
	M71kLldReadFn m_read = nullptr;
	std::string m_path;
};

// One open device handle on a loaded library (borrowed; it must outlive
// the Device). Closing is explicit or at destruction.
class Device
{
public:
	explicit Device(const DriverLibrary &library) : m_lib(library) {}
	~Device();
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	DriverResult Open(const std::u16string &devicePath);
	bool IsOpen() const { return m_handle != nullptr; }
	DriverResult Close();

	// Device-bound Control and Read on this handle.
	DriverResult Control(uint32_t code, const std::u16string *in = nullptr, std::u16string *out = nullptr,
			     const void *pIn = nullptr, size_t inSize = 0, void *pOut = nullptr,
			     size_t *outSize = nullptr) const;
	DriverResult Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) const;

	// The few codes every client needs.
	DriverResult Lock(uint32_t timeoutMs) const;
	DriverResult Unlock() const;
	DriverResult Cancel() const;
	DriverResult GetSupported(std::u16string &doc) const;
	DriverResult GetCurrent(std::u16string &doc) const;
	// Settings the driver accepted after adjusting a value count as
	// accepted (code 0x800C is kept in the result for callers that care).
	DriverResult SetCurrent(const std::u16string &doc) const;

private:
	const DriverLibrary &m_lib;
	void *m_handle = nullptr; // the driver's opaque handle; never dereferenced
};

} // namespace m71k::lldclient
