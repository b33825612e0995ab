/*
 * Loads the driver library from a trusted absolute path and resolves its Control and Read exports.
 * It wraps both so the strings the driver returns become owned UTF-16 text. Each XML result
 * document is turned into a DriverResult: numeric code, description and success flag. Device holds
 * the handle from the open code, passes it to every call and clears it on close. Lock, cancel and
 * the settings calls are thin control-code wrappers over Device::Control.
 */
#include "lld/client/driver_client.h"

#include <cstdlib>
#include <dlfcn.h>

#include "common/platform/bstr.h"
#include "common/platform/trusted_file.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "lld/client/driver_locator.h"
#include "lld/entry/control_codes.h"

namespace m71k::lldclient {

namespace {

// Takes over a string the driver returned.
std::u16string Take(BSTR s)
{
	// The text is copied before the wrapper frees the driver's string.
	Bstr owned = Bstr::Attach(s);
	return std::u16string(owned.View());
}

constexpr uint32_t kAdjusted = 0x800C; // settings accepted after an adjustment

} // namespace

DriverResult ParseResultDocument(std::u16string_view doc)
{
	DriverResult r;
	MSXML6StoreSTL s;
	std::u16string code, text;
	// Any parse failure returns the default result with hasDocument unset.
	if (doc.empty() || !s.ParseXML(doc) || !s.SeekRootNode() || !s.GetString(u"/Result/ErrorCode", code))
		return r;
	const std::string digits = ToUtf8Lossy(code);
	char *end = nullptr;
	const unsigned long v = std::strtoul(digits.c_str(), &end, 10);
	// Only a whole decimal number is accepted: "12x" leaves *end non-zero, and "4294967296"
	// exceeds 32 bits.
	if (digits.empty() || *end || v > 0xFFFFFFFFul)
		return r;
	r.hasDocument = true;
	r.code = static_cast<uint32_t>(v);
	if (s.GetString(u"/Result/Description", text))
		r.text = ToUtf8Lossy(text);
	return r;
}

std::vector<std::u16string> ParseDeviceList(std::u16string_view doc)
{
	std::vector<std::u16string> paths;
	MSXML6StoreSTL s;
	// Collects every DeviceID match in order and skips empty entries.
	if (doc.empty() || !s.ParseXML(doc) || !s.SetContext(u"/DeviceList/DeviceID"))
		return paths;
	do {
		std::u16string path;
		if (s.GetText(path) && !path.empty())
			paths.push_back(path);
	} while (s.SeekNextMatch());
	return paths;
}

bool DriverLibrary::Load(std::string &error)
{
	const std::string path = FindTrustedFile(DriverCandidates(), error);
	if (path.empty()) {
		error = "cannot find libM71kLld.so; " + error;
		return false;
	}
	return LoadFrom(path, error);
}

bool DriverLibrary::LoadFrom(const std::string &path, std::string &error)
{
	// Only absolute paths are accepted, so dlopen never searches library directories.
	if (path.empty() || path.front() != '/') {
		error = "the driver library must be named by an absolute path: " + path;
		return false;
	}
	if (!platform::IsTrustedFile(path)) {
		error = path + " is not a trusted file (missing, a link, or it or its folder is writable by others)";
		return false;
	}
	// Never unloaded (see the header), so the handle is not kept.
	void *lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!lib) {
		const char *e = ::dlerror();
		error = path + ": " + (e ? e : "cannot be loaded");
		return false;
	}
	auto control = reinterpret_cast<M71kLldControlFn>(::dlsym(lib, "Control"));
	auto read = reinterpret_cast<M71kLldReadFn>(::dlsym(lib, "Read"));
	if (!control || !read) {
		error = path + " does not export Control and Read";
		return false;
	}
	// Set only once both exports are found; an earlier failure leaves the members as they were.
	m_control = control;
	m_read = read;
	m_path = path;
	return true;
}

DriverResult DriverLibrary::Control(void *handle, uint32_t code, const std::u16string *in, std::u16string *out,
				    const void *pIn, size_t inSize, void *pOut, size_t *outSize) const
{
	Bstr strIn;
	if (in)
		strIn = Bstr(*in);
	BSTR strOut = nullptr, result = nullptr;
	// The out pointer reaches the export only when the caller wants text.
	const int64_t answer = m_control(handle, code, in ? strIn.Get() : nullptr, out ? &strOut : nullptr,
					 const_cast<void *>(pIn), inSize, pOut, outSize, &result);
	// Taken even when out is null, so a returned string is still freed.
	std::u16string text = Take(strOut);
	if (out)
		*out = std::move(text);
	std::u16string document = Take(result);
	DriverResult r = ParseResultDocument(document);
	r.document = std::move(document);
	// Only 1 is success: the export answers the hardware-reset code with
	// the number 0x800A and does nothing, which "non-zero" would take for
	// a reset that happened.
	r.ok = answer == 1;
	// A non-0/1 answer without a parseable document gets the answer as its code, e.g. 0x800A gives
	// code 0x800A with ok false; 0 with no document stays document-less.
	if (answer != 0 && answer != 1 && !r.hasDocument) {
		r.hasDocument = true;
		r.code = static_cast<uint32_t>(answer);
		r.text = "the driver did not carry out the request (it answered " + std::to_string(answer) + ")";
	}
	return r;
}

DriverResult DriverLibrary::Read(void *handle, uint8_t *buffer, size_t &size, std::u16string &meta,
				 uint32_t &boundary) const
{
	BSTR m = nullptr;
	const int64_t answer = m_read(handle, buffer, &size, &m, &boundary);
	meta = Take(m);
	// Success returns a fresh result without parsing meta; meta, size and boundary stay as the
	// driver set them.
	if (answer == 1)
		return {};
	// Zeroed so no partial bytes are used; on failure meta carries the result document.
	size = 0;
	DriverResult r = ParseResultDocument(meta);
	r.document = meta;
	r.ok = false;
	return r;
}

DriverResult DriverLibrary::ListScanners(std::vector<std::u16string> &paths) const
{
	std::u16string doc;
	// Sent with no device handle.
	DriverResult r = Control(nullptr, lld::LLD_CC_GET_SCANNERS, nullptr, &doc);
	// On failure the list is cleared, never left stale.
	paths = r.ok ? ParseDeviceList(doc) : std::vector<std::u16string>();
	return r;
}

Device::~Device()
{
	if (m_handle)
		Close();
}

DriverResult Device::Open(const std::u16string &devicePath)
{
	uint64_t handle = 0;
	size_t size = sizeof(handle);
	DriverResult r =
		m_lib.Control(nullptr, lld::LLD_CC_OPEN_DEVICE, &devicePath, nullptr, nullptr, 0, &handle, &size);
	// A success that yields no full-size, non-zero handle is reported as a failure.
	if (r.ok && (size != sizeof(handle) || handle == 0)) {
		r.ok = false;
		r.text = "the driver returned no device handle";
	}
	if (r.ok)
		m_handle = reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
	return r;
}

DriverResult Device::Close()
{
	const DriverResult r = m_lib.Control(m_handle, lld::LLD_CC_CLOSE_DEVICE);
	// Cleared even when the close fails, so the destructor does not close again.
	m_handle = nullptr;
	return r;
}

DriverResult Device::Control(uint32_t code, const std::u16string *in, std::u16string *out, const void *pIn,
			     size_t inSize, void *pOut, size_t *outSize) const
{
	return m_lib.Control(m_handle, code, in, out, pIn, inSize, pOut, outSize);
}

DriverResult Device::Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) const
{
	return m_lib.Read(m_handle, buffer, size, meta, boundary);
}

DriverResult Device::Lock(uint32_t timeoutMs) const
{
	// The timeout travels as a four-byte input buffer.
	return Control(lld::LLD_CC_LOCK, nullptr, nullptr, &timeoutMs, sizeof(timeoutMs));
}

DriverResult Device::Unlock() const
{
	return Control(lld::LLD_CC_UNLOCK);
}

DriverResult Device::Cancel() const
{
	return Control(lld::LLD_CC_CANCEL_OPERATION);
}

DriverResult Device::GetSupported(std::u16string &doc) const
{
	return Control(lld::LLD_CC_GET_SUPPORTED, nullptr, &doc);
}

DriverResult Device::GetCurrent(std::u16string &doc) const
{
	return Control(lld::LLD_CC_GET_CURRENT, nullptr, &doc);
}

DriverResult Device::SetCurrent(const std::u16string &doc) const
{
	DriverResult r = Control(lld::LLD_CC_SET_CURRENT, &doc);
	// kAdjusted counts as success for this code only.
	if (!r.ok && r.code == kAdjusted)
		r.ok = true;
	return r;
}

} // namespace m71k::lldclient
