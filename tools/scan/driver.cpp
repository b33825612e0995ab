/*
 * Wraps the driver library's two exports: every operation but Read goes through Call, which
 * converts strings to and from BSTR, frees each string the driver returns, and turns a failed
 * call's result document into a DriverResult. Open stores the device handle that later calls pass,
 * so it must come before them, and Close clears it.
 */
#include "tools/scan/driver.h"

#include <cstring>
#include <dlfcn.h>

#include "common/platform/bstr.h"
#include "common/platform/utf.h"

namespace m71k::scan {

namespace {

constexpr uint32_t kGetScanners = 0x20000003;
constexpr uint32_t kOpenDevice = 0x48000004;
constexpr uint32_t kUnlock = 0x80000002;
constexpr uint32_t kCloseDevice = 0x80000005;
constexpr uint32_t kCancelOperation = 0x80000010;
constexpr uint32_t kLock = 0x90000001;
constexpr uint32_t kGetSupported = 0xA000000B;
constexpr uint32_t kGetCurrent = 0xA000000C;
constexpr uint32_t kSetCurrent = 0xC000000D;

// Returns the text between the first <name> and the next </name> after it, or empty when either
// tag is missing. For "<ErrorCode>12</ErrorCode>", start is the tag's position plus 11 and the
// result is "12".
std::string Element(const std::string &doc, const std::string &name)
{
	const auto a = doc.find("<" + name + ">");
	if (a == std::string::npos)
		return {};
	const auto start = a + name.size() + 2;
	const auto b = doc.find("</" + name + ">", start);
	return b == std::string::npos ? std::string() : doc.substr(start, b - start);
}

std::u16string Take(BSTR &s)
{
	std::u16string out = s ? std::u16string(U16View(s)) : std::u16string();
	SysFreeString(s);
	s = nullptr;
	return out;
}

} // namespace

DriverResult ParseResultDocument(const std::u16string &doc)
{
	const std::string text = ToUtf8Lossy(doc);
	DriverResult r;
	const std::string code = Element(text, "ErrorCode");
	r.code = static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 0));
	r.text = Element(text, "Description");
	// A code that is present but does not read as a non-zero number, such as "none", still marks a
	// failure with 0x8002.
	if (r.code == 0 && !code.empty() && code != "0")
		r.code = 0x8002;
	return r;
}

DriverLibrary::~DriverLibrary()
{
	if (m_handle)
		Close();
	// The library stays loaded: its unload hook closes what is left, and
	// unloading a library whose threads may still run is never safe.
}

bool DriverLibrary::Load(const std::string &path, std::string &error)
{
	if (path.empty() || path[0] != '/') {
		error = "the driver library must be named by an absolute path";
		return false;
	}
	// RTLD_NOW resolves every symbol here, so missing dependencies fail at load rather than at the
	// first call; RTLD_LOCAL keeps the library's symbols out of later lookups.
	m_lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!m_lib) {
		const char *e = ::dlerror();
		error = e ? e : "dlopen failed";
		return false;
	}
	m_control = reinterpret_cast<M71kLldControlFn>(::dlsym(m_lib, "Control"));
	m_read = reinterpret_cast<M71kLldReadFn>(::dlsym(m_lib, "Read"));
	if (!m_control || !m_read) {
		error = path + " does not export Control and Read";
		return false;
	}
	return true;
}

DriverResult DriverLibrary::Call(uint32_t code, const std::u16string *in, std::u16string *out, void *pIn, size_t inSize,
				 void *pOut, size_t *outSize)
{
	Bstr strIn;
	if (in)
		strIn = Bstr(*in);
	BSTR strOut = nullptr, result = nullptr;
	// Only codes with the top bit set are sent with the device handle: Unlock, Close, Cancel, Lock
	// and the three settings codes. Listing and opening go out with a null handle.
	const int64_t ok = m_control((code & 0x80000000u) ? m_handle : nullptr, code, in ? strIn.Get() : nullptr,
				     out ? &strOut : nullptr, pIn, inSize, pOut, outSize, &result);
	DriverResult r;
	if (out)
		*out = Take(strOut);
	else
		SysFreeString(strOut);
	const std::u16string doc = Take(result);
	// ok is 1 on success; any other value lets the result document decide the code, falling back
	// to 0x8002 so a failure never reads as ok().
	if (ok != 1) {
		r = ParseResultDocument(doc);
		if (r.code == 0)
			r.code = 0x8002;
	}
	return r;
}

DriverResult DriverLibrary::ListScanners(std::vector<std::string> &paths)
{
	paths.clear();
	std::u16string doc;
	DriverResult r = Call(kGetScanners, nullptr, &doc, nullptr, 0, nullptr, nullptr);
	if (!r.ok())
		return r;
	const std::string text = ToUtf8Lossy(doc);
	size_t pos = 0;
	while ((pos = text.find("<![CDATA[", pos)) != std::string::npos) {
		// Skips the 9 characters of "<![CDATA["; an unterminated section ends the list with the
		// paths found so far.
		pos += 9;
		const auto end = text.find("]]>", pos);
		if (end == std::string::npos)
			break;
		paths.push_back(text.substr(pos, end - pos));
		pos = end + 3;
	}
	return r;
}

DriverResult DriverLibrary::Open(const std::string &devicePath)
{
	uint64_t handle = 0;
	size_t size = sizeof(handle);
	const std::u16string path = ToUtf16Lossy(devicePath);
	DriverResult r = Call(kOpenDevice, &path, nullptr, nullptr, 0, &handle, &size);
	if (r.ok()) {
		// The handle comes back as 8 bytes; a short answer or a zero handle is a failure, and
		// m_handle stays unset.
		if (size != sizeof(handle) || handle == 0)
			return DriverResult { 0x8002, "the driver returned no device handle" };
		m_handle = reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
	}
	return r;
}

DriverResult DriverLibrary::Lock(uint32_t timeoutMs)
{
	return Call(kLock, nullptr, nullptr, &timeoutMs, sizeof(timeoutMs), nullptr, nullptr);
}

DriverResult DriverLibrary::GetSupported(std::u16string &doc)
{
	return Call(kGetSupported, nullptr, &doc, nullptr, 0, nullptr, nullptr);
}

DriverResult DriverLibrary::GetCurrent(std::u16string &doc)
{
	return Call(kGetCurrent, nullptr, &doc, nullptr, 0, nullptr, nullptr);
}

DriverResult DriverLibrary::SetCurrent(const std::u16string &doc)
{
	std::u16string out;
	DriverResult r = Call(kSetCurrent, &doc, &out, nullptr, 0, nullptr, nullptr);
	// Settings applied after adjustments are applied.
	if (r.code == 0x800C)
		r.code = 0;
	return r;
}

DriverResult DriverLibrary::Cancel()
{
	return Call(kCancelOperation, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
}

DriverResult DriverLibrary::Unlock()
{
	return Call(kUnlock, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
}

DriverResult DriverLibrary::Close()
{
	DriverResult r = Call(kCloseDevice, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
	// Cleared even when the driver fails, so IsOpen turns false and the destructor does not close
	// the device again.
	m_handle = nullptr;
	return r;
}

DriverResult DriverLibrary::Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary)
{
	BSTR m = nullptr;
	const int64_t ok = m_read(m_handle, buffer, &size, &m, &boundary);
	meta = Take(m);
	if (ok == 1)
		return {};
	// On failure the metadata string is the result document; size is zeroed so no partial data is
	// taken.
	size = 0;
	DriverResult r = ParseResultDocument(meta);
	if (r.code == 0)
		r.code = 0x8002;
	return r;
}

} // namespace m71k::scan
