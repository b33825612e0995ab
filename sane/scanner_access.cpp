/*
 * Loads the driver library once per process, lists the scanners it reports, and opens one either
 * through a HAL service or directly. OpenScanner tries the service path first and falls back to
 * Driver only when no service serves the device. Driver caches its single load attempt and its
 * error for all later callers. DirectAccess forwards each call to the driver's Device and holds a
 * presence claim for its lifetime.
 */
#include "sane/scanner_access.h"

#include <climits>
#include <dlfcn.h>
#include <mutex>

#include "common/platform/usb/device_path.h"
#include "lld/client/driver_locator.h"
#include "lld/client/presence_claim.h"
#include "lld/entry/control_codes.h"
#include "sane/service_access.h"

#ifndef M71K_LLD_INSTALL_PATH
// With these empty defaults the fixed candidates are skipped, since FindCompanionLibrary keeps
// only paths starting with '/'.
#define M71K_LLD_INSTALL_PATH ""
#endif
#ifndef M71K_LLD_BUILD_PATH
#define M71K_LLD_BUILD_PATH ""
#endif

namespace m71k::sanebe {

namespace {

// The folder this backend was loaded from: front ends load it from
// ${libdir}/sane, and the driver lies in ${libdir}.
std::string BackendFolder()
{
	Dl_info info {};
	// dladdr on this function's own address names the shared object that contains it, which is the
	// backend itself.
	if (!::dladdr(reinterpret_cast<void *>(&BackendFolder), &info) || !info.dli_fname)
		return {};
	char real[PATH_MAX];
	if (!::realpath(info.dli_fname, real))
		return {};
	std::string path(real);
	const size_t slash = path.rfind('/');
	// For example, "/usr/lib/sane/backend.so" gives "/usr/lib/sane"; a name without a slash gives
	// an empty folder.
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Loaded once and never unloaded: its threads and named objects live as
// long as the process (driver_client.h).
const lldclient::DriverLibrary *Driver(std::string &error)
{
	static std::mutex lock; // guards the one load attempt below
	static lldclient::DriverLibrary library;
	static std::string loadError;
	static bool tried = false;
	std::lock_guard guard(lock);
	// Only the first caller tries to load; later callers, even after a failure, get the stored
	// loadError with no retry.
	if (!tried) {
		tried = true;
		const std::string path = FindCompanionLibrary(
			"libM71kLld.so", { M71K_LLD_INSTALL_PATH, M71K_LLD_BUILD_PATH }, loadError);
		if (!path.empty())
			library.LoadFrom(path, loadError);
	}
	if (!library.IsLoaded()) {
		error = loadError;
		return nullptr;
	}
	return &library;
}

class DirectAccess final : public ScannerAccess
{
public:
	explicit DirectAccess(const lldclient::DriverLibrary &lib) : m_device(lib) {}
	~DirectAccess() override { m_device.Close(); }

	DriverResult Open(const std::u16string &path)
	{
		// Without a HAL service nobody says the scanner is present; this
		// process does while it has the scanner open.
		m_presence.Claim(path);
		// The claim is made before the device is opened, so it already exists while Open runs.
		return m_device.Open(path);
	}
	DriverResult Lock(uint32_t ms) override { return m_device.Lock(ms); }
	DriverResult Unlock() override { return m_device.Unlock(); }
	DriverResult Cancel() override { return m_device.Cancel(); }
	DriverResult GetSupported(std::u16string &doc) override { return m_device.GetSupported(doc); }
	DriverResult SetCurrent(const std::u16string &doc) override { return m_device.SetCurrent(doc); }
	DriverResult Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) override
	{
		return m_device.Read(buffer, size, meta, boundary);
	}
	DriverResult Poll(uint32_t code, const std::u16string &item, uint32_t &value) override
	{
		uint32_t out = 0;
		size_t size = sizeof(out);
		DriverResult r = m_device.Control(code, &item, nullptr, nullptr, 0, &out, &size);
		// A failed or short reply yields 0 rather than a partial value.
		value = r.ok && size >= sizeof(out) ? out : 0;
		return r;
	}
	const char *Kind() const override { return "driver"; }

private:
	lldclient::PresenceClaim m_presence;
	lldclient::Device m_device;
};

DriverResult Refused(const std::string &why)
{
	DriverResult r;
	r.ok = false;
	r.text = why;
	return r;
}

} // namespace

std::string FindCompanionLibrary(const std::string &name, std::initializer_list<const char *> fixed, std::string &error)
{
	std::vector<std::string> candidates;
	const std::string here = BackendFolder();
	if (!here.empty()) {
		// The parent folder comes first, so "/usr/lib/sane" tries
		// "/usr/lib/sane/../libM71kLld.so", resolved below to "/usr/lib/libM71kLld.so", before the
		// copy beside the backend.
		candidates.push_back(here + "/../" + name);
		candidates.push_back(here + "/" + name);
	}
	for (const char *path : fixed)
		if (*path == '/')
			candidates.push_back(path);
	// Resolved so that the trust check looks at the real folder.
	for (auto &c : candidates) {
		char real[PATH_MAX];
		// A path that does not resolve, such as a missing file, stays as given.
		if (::realpath(c.c_str(), real))
			c = real;
	}
	const std::string path = lldclient::FindTrustedFile(candidates, error);
	if (path.empty())
		error = "cannot find " + name + "; " + error;
	return path;
}

std::vector<ListedScanner> ListScanners(std::string &error)
{
	std::vector<ListedScanner> out;
	const lldclient::DriverLibrary *lib = Driver(error);
	if (!lib)
		return out;
	std::vector<std::u16string> paths;
	lib->ListScanners(paths);
	for (const auto &p : paths) {
		// Paths the parser rejects are dropped; the parsed instance becomes the serial front ends
		// see.
		const auto parsed = usb::ParseDevicePath(p);
		if (parsed)
			out.push_back({ p, parsed->instance });
	}
	return out;
}

std::unique_ptr<ScannerAccess> OpenScanner(const std::u16string &path, DriverResult &result)
{
	std::unique_ptr<ScannerAccess> service;
	switch (OpenThroughService(path, service, result)) {
	case ServiceOpen::Opened:
		return service;
	// Failed means a service answered and refused, so no direct fallback is tried.
	case ServiceOpen::Failed:
		return nullptr;
	case ServiceOpen::NoService:
		break;
	}
	std::string error;
	const lldclient::DriverLibrary *lib = Driver(error);
	if (!lib) {
		result = Refused(error);
		return nullptr;
	}
	auto direct = std::make_unique<DirectAccess>(*lib);
	result = direct->Open(path);
	// On failure the DirectAccess is destroyed here, and its destructor closes the device.
	if (!result.ok)
		return nullptr;
	return direct;
}

} // namespace m71k::sanebe
