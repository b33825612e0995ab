#include "sane/service_access.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

#include "common/platform/errors.h"
#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "halinproc/m71k_hal_inproc.h"
#include "lld/entry/control_codes.h"
#include "sane/frame_builder.h"
#include "sane/status_map.h"

#ifndef M71K_HALINPROC_INSTALL_PATH
#define M71K_HALINPROC_INSTALL_PATH ""
#endif
#ifndef M71K_HALINPROC_BUILD_PATH
#define M71K_HALINPROC_BUILD_PATH ""
#endif

namespace m71k::sanebe {

namespace {

// The HAL's control codes the backend sends.
constexpr int32_t kCodePollSensor = 5;
constexpr int32_t kCodeSupported = 6;
constexpr int32_t kCodeSetCurrent = 8;
constexpr int32_t kCodeCancel = 11;
constexpr int32_t kCodeOpen = 14;
constexpr int32_t kCodeClose = 15;
constexpr int32_t kCodePollButton = 31;
constexpr int32_t kCodeTakeButtons = 33; // the service's button monitor stops dispatching

// The HAL's busy answer (positive: not a transport failure).
constexpr M71kHResult kHalBusy = 170;
// Reads go up to the end of the job; the service still returns after
// every region.
constexpr int32_t kUpToEndOfJob = 6;
// A read that ended inside a side (the service fills a region with more
// than one driver read only then).
constexpr uint32_t kInsideSide = 1;
constexpr uint16_t kVtI4 = 3;
constexpr uint16_t kVtUi4 = 19;

// Driver codes for HAL results that carry none, as the scan job knows them.
constexpr uint32_t kCancelled = 31;
constexpr uint32_t kLargerBuffer = 77;
constexpr uint32_t kBusy = 170;
// Settings accepted after the driver adjusted a value.
constexpr uint32_t kAdjusted = 0x800C;

constexpr char kRasterName[] = "Raster";
constexpr char kMetaName[] = "Meta";
// The driver's largest block; the metadata buffer the library's clients use.
constexpr uint32_t kRasterBytes = 256 * 1024;
constexpr uint32_t kMetaBytes = 0x200000;

// The still-image device class key, whose device subkeys name the HAL
// instance of each scanner. The service's layer defines it too; the
// backend may not include that layer.
constexpr std::u16string_view kDeviceClassKey =
	u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// The library's C API, bound by name.
struct HalApi {
	decltype(&M71kHalCreate) create = nullptr;
	decltype(&M71kHalRelease) release = nullptr;
	decltype(&M71kHalLockScanner) lock = nullptr;
	decltype(&M71kHalUnlockScanner) unlock = nullptr;
	decltype(&M71kHalControl) control = nullptr;
	decltype(&M71kHalCreateBuffer) createBuffer = nullptr;
	decltype(&M71kHalRead) read = nullptr;
	decltype(&M71kHalFreeString) freeString = nullptr;
	decltype(&M71kHalVariantClear) variantClear = nullptr;
};

template <typename F> bool Bind(void *lib, const char *name, F &out)
{
	out = reinterpret_cast<F>(::dlsym(lib, name));
	return out != nullptr;
}

// Loaded once and never unloaded: its diagnostic listener runs as long as
// the process.
const HalApi *HalLibrary(std::string &error)
{
	static std::mutex lock; // guards the one load attempt below
	static HalApi api;
	static bool loaded = false;
	static bool tried = false;
	static std::string loadError;
	std::lock_guard guard(lock);
	if (!tried) {
		tried = true;
		const std::string path = FindCompanionLibrary(
			"libM71kHalInProc.so", { M71K_HALINPROC_INSTALL_PATH, M71K_HALINPROC_BUILD_PATH }, loadError);
		void *lib = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!path.empty() && !lib)
			loadError = ::dlerror();
		loaded = lib && Bind(lib, "M71kHalCreate", api.create) && Bind(lib, "M71kHalRelease", api.release) &&
			 Bind(lib, "M71kHalLockScanner", api.lock) && Bind(lib, "M71kHalUnlockScanner", api.unlock) &&
			 Bind(lib, "M71kHalControl", api.control) &&
			 Bind(lib, "M71kHalCreateBuffer", api.createBuffer) && Bind(lib, "M71kHalRead", api.read) &&
			 Bind(lib, "M71kHalFreeString", api.freeString) &&
			 Bind(lib, "M71kHalVariantClear", api.variantClear);
		if (lib && !loaded)
			loadError = path + " lacks a function of its C API";
	}
	if (!loaded) {
		error = loadError;
		return nullptr;
	}
	return &api;
}

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
	auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
	return std::equal(a.begin(), a.end(), b.begin(), b.end(),
			  [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// The HAL instance class id the scanner's device key names, if any.
std::optional<std::u16string> ServiceClassIdOf(const std::u16string &devicePath)
{
	RegistryKey classKey;
	if (RegistryKey::Open(Hive::LocalMachine, kDeviceClassKey, classKey) != ERROR_SUCCESS)
		return std::nullopt;
	std::vector<std::u16string> names;
	classKey.EnumSubKeys(names);
	for (const auto &name : names) {
		RegistryKey device;
		std::u16string symbolic, clsid;
		if (classKey.OpenSubKey(name, device) == ERROR_SUCCESS &&
		    device.GetString(u"SymbolicName", symbolic) == ERROR_SUCCESS &&
		    SameIgnoringCase(symbolic, devicePath) && device.GetString(u"HAL_CLSID", clsid) == ERROR_SUCCESS)
			return clsid;
	}
	return std::nullopt;
}

// The open's failures that mean no service took the connection (none
// listens, we may not connect, it refused the greeting or the class id is
// not one of its instances), as opposed to a service's answer.
bool NobodyAnswered(M71kHResult hr)
{
	return hr == CO_E_SERVER_EXEC_FAILURE || hr == E_ACCESSDENIED || hr == RPC_E_DISCONNECTED ||
	       hr == REGDB_E_CLASSNOTREG;
}

// The <Result> elements of an operation document (one per driver read),
// in order.
std::vector<std::u16string> Results(const char *operation)
{
	std::vector<std::u16string> out;
	MSXML6StoreSTL s;
	if (!operation || !s.ParseXML(ToUtf16Lossy(operation)) || !s.SetContext(u"/Operation/Result"))
		return out;
	do {
		std::u16string element;
		if (s.GetContextXML(element))
			out.push_back(std::move(element));
	} while (s.SeekNextMatch());
	return out;
}

DriverResult Refused(const std::string &why)
{
	DriverResult r;
	r.ok = false;
	r.text = why;
	return r;
}

class ServiceAccess final : public ScannerAccess
{
public:
	ServiceAccess(const HalApi &api, M71kHal *hal) : m_api(api), m_hal(hal) {}
	~ServiceAccess() override
	{
		if (m_opened)
			Control(kCodeClose, nullptr, nullptr);
		m_api.release(m_hal);
	}
	ServiceAccess(const ServiceAccess &) = delete;
	ServiceAccess &operator=(const ServiceAccess &) = delete;

	// The open request (it connects to the service) and the shared
	// buffers; the open's own result in `hr`.
	DriverResult Open(const std::u16string &clsid, M71kHResult &hr);

	DriverResult Lock(uint32_t timeoutMs) override
	{
		// Every job starts here (no job runs): a failure the last job
		// left unread, because it ended at a cancel first, is not this
		// job's.
		m_failure.reset();
		uint32_t status = 0;
		return FromHal(m_api.lock(m_hal, static_cast<int32_t>(::getpid()), timeoutMs, &status));
	}
	DriverResult Unlock() override
	{
		uint32_t status = 0;
		return FromHal(m_api.unlock(m_hal, &status));
	}
	DriverResult Cancel() override { return Control(kCodeCancel, nullptr, nullptr); }
	DriverResult GetSupported(std::u16string &doc) override { return Control(kCodeSupported, nullptr, &doc); }
	DriverResult SetCurrent(const std::u16string &doc) override
	{
		DriverResult r = Control(kCodeSetCurrent, &doc, nullptr);
		if (!r.ok && r.hasDocument && r.code == kAdjusted)
			r.ok = true;
		return r;
	}
	DriverResult Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary) override;
	DriverResult Poll(uint32_t code, const std::u16string &item, uint32_t &value) override
	{
		value = 0;
		if (code != lld::LLD_CC_POLL_BUTTON)
			return Control(kCodePollSensor, &item, nullptr, &value);
		// The service's own button monitor polls the same presses and a
		// poll clears them: a client that reads the buttons takes them
		// first, until it closes (the service gives them back then, or
		// when the connection ends).
		if (!m_buttonsTaken) {
			M71kVariant pid {};
			pid.vt = kVtUi4;
			pid.value.ulVal = static_cast<uint32_t>(::getpid());
			DriverResult taken = Control(kCodeTakeButtons, nullptr, nullptr, nullptr, nullptr, &pid);
			if (!taken.ok)
				return taken;
			m_buttonsTaken = true;
		}
		return Control(kCodePollButton, &item, nullptr, &value);
	}
	const char *Kind() const override { return "HAL service"; }
	bool Gone() const override { return m_gone.load(); }

private:
	DriverResult Control(int32_t code, const std::u16string *in, std::u16string *out, uint32_t *value = nullptr,
			     M71kHResult *result = nullptr, const M71kVariant *input = nullptr);
	// A HAL result as the driver's: the service's error document where it
	// sent one, else the result's meaning.
	DriverResult FromHal(M71kHResult hr, const std::u16string *document = nullptr);
	DriverResult Failure(M71kHResult hr, const std::u16string *document, uint32_t errorCode);

	const HalApi &m_api;	     // the loaded library, never unloaded
	M71kHal *m_hal;		     // owned, released by the destructor
	uint8_t *m_raster = nullptr; // the raster buffer's mapping, the object's until m_hal is released
	bool m_opened = false;
	bool m_buttonsTaken = false;	       // the front end's thread only
	std::optional<DriverResult> m_failure; // reader thread: a failed read, reported after its bytes
	std::atomic<bool> m_gone { false };    // set by the reader thread, read by the front end's
};

DriverResult ServiceAccess::FromHal(M71kHResult hr, const std::u16string *document)
{
	DriverResult r;
	if (hr == S_OK)
		return r;
	if (document) {
		DriverResult parsed = lldclient::ParseResultDocument(*document);
		if (parsed.hasDocument) {
			parsed.ok = false;
			parsed.document = *document;
			return parsed;
		}
	}
	if (hr == RPC_E_DISCONNECTED)
		m_gone = true;
	char text[64];
	std::snprintf(text, sizeof text, "the HAL service answered 0x%08X", static_cast<uint32_t>(hr));
	r.ok = false;
	r.text = text;
	switch (hr) {
	case kHalBusy:
		r.hasDocument = true;
		r.code = kBusy;
		break;
	case E_ABORT:
		r.hasDocument = true;
		r.code = kCancelled;
		break;
	case HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER):
		r.hasDocument = true;
		r.code = kLargerBuffer;
		break;
	default:
		// No driver code: a lost service, a failed transport. The
		// status map makes these I/O errors.
		break;
	}
	return r;
}

DriverResult ServiceAccess::Failure(M71kHResult hr, const std::u16string *document, uint32_t errorCode)
{
	if (document)
		return FromHal(hr, document);
	if (errorCode) {
		DriverResult r;
		r.ok = false;
		r.hasDocument = true;
		r.code = errorCode;
		return r;
	}
	return FromHal(hr);
}

DriverResult ServiceAccess::Control(int32_t code, const std::u16string *in, std::u16string *out, uint32_t *value,
				    M71kHResult *result, const M71kVariant *input)
{
	std::string xmlIn;
	if (in && !Utf16ToUtf8(*in, xmlIn))
		return Refused("a request that is not valid text");
	char *xmlOut = nullptr;
	M71kVariant bufIn = input ? *input : M71kVariant {}, bufOut {};
	if (value)
		bufOut.vt = kVtUi4;
	const M71kHResult hr = m_api.control(m_hal, code, in ? xmlIn.c_str() : nullptr, &xmlOut, &bufIn, &bufOut);
	if (value && hr == S_OK && (bufOut.vt == kVtUi4 || bufOut.vt == kVtI4))
		*value = bufOut.value.ulVal;
	m_api.variantClear(&bufOut);
	const bool answered = xmlOut != nullptr;
	const std::u16string text = answered ? ToUtf16Lossy(xmlOut) : std::u16string();
	m_api.freeString(xmlOut);
	if (out && hr == S_OK)
		*out = text;
	if (result)
		*result = hr;
	return FromHal(hr, answered ? &text : nullptr);
}

DriverResult ServiceAccess::Open(const std::u16string &clsid, M71kHResult &hr)
{
	const std::u16string open = u"<HAL_CLSID>" + clsid + u"</HAL_CLSID>";
	DriverResult r = Control(kCodeOpen, &open, nullptr, nullptr, &hr);
	if (!r.ok)
		return r;
	m_opened = true;
	uint64_t actual = 0;
	M71kHResult made = m_api.createBuffer(m_hal, kRasterName, kRasterBytes, &m_raster, &actual);
	if (made == S_OK && actual < kRasterBytes)
		made = E_OUTOFMEMORY;
	if (made == S_OK)
		made = m_api.createBuffer(m_hal, kMetaName, kMetaBytes, nullptr, nullptr);
	if (made != S_OK)
		m_raster = nullptr;
	return FromHal(made);
}

DriverResult ServiceAccess::Read(uint8_t *buffer, size_t &size, std::u16string &meta, uint32_t &boundary)
{
	const size_t capacity = std::min<size_t>(size, kRasterBytes);
	size = 0;
	if (m_failure) {
		DriverResult r = std::move(*m_failure);
		m_failure.reset();
		return r;
	}
	if (!m_raster)
		return Refused("the service's buffers were not made");
	M71kHalBlock block {};
	uint32_t count = 0;
	char *operation = nullptr;
	const M71kHResult hr = m_api.read(m_hal, kRasterName, kMetaName, kUpToEndOfJob, static_cast<uint32_t>(capacity),
					  &block, 1, &count, &operation);
	std::vector<std::u16string> results = Results(operation);
	m_api.freeString(operation);
	// A failed driver read's document follows those of the reads before it.
	std::optional<std::u16string> failed;
	if (hr != S_OK && count == 1 && block.errorCode && !results.empty() &&
	    lldclient::ParseResultDocument(results.back()).code == block.errorCode) {
		failed = std::move(results.back());
		results.pop_back();
	}
	if (count == 1 && !results.empty()) {
		if (block.offset != 0 || block.length > capacity)
			return Refused("the HAL service wrote outside the region it was given");
		std::memcpy(buffer, m_raster, block.length);
		size = block.length;
		// Reads before a failed one in the same region ended inside the
		// side, else the service would have ended the region there.
		boundary = hr == S_OK ? block.boundary : kInsideSide;
		// The last read's metadata describes the region; one that
		// reports a double feed the scanner let through wins.
		meta.clear();
		for (auto &element : results)
			if (meta.empty() || !IsDoubleFeed(ParseBlockMeta(meta).errorCode))
				meta = std::move(element);
		if (hr != S_OK)
			m_failure = Failure(hr, failed ? &*failed : nullptr, block.errorCode);
		return {};
	}
	if (hr == S_OK)
		return Refused("the HAL service delivered neither data nor an end");
	return Failure(hr, failed ? &*failed : nullptr, count == 1 ? block.errorCode : 0);
}

} // namespace

ServiceOpen OpenThroughService(const std::u16string &path, std::unique_ptr<ScannerAccess> &access, DriverResult &result)
{
	const auto clsid = ServiceClassIdOf(path);
	if (!clsid)
		return ServiceOpen::NoService;
	std::string error;
	const HalApi *api = HalLibrary(error);
	if (!api) {
		Log(2, "the device key names a HAL service, but %s; reaching the scanner directly", error.c_str());
		return ServiceOpen::NoService;
	}
	M71kHal *hal = nullptr;
	if (api->create(&hal) != S_OK || !hal) {
		result = Refused("cannot create the HAL object");
		return ServiceOpen::Failed;
	}
	auto service = std::make_unique<ServiceAccess>(*api, hal);
	M71kHResult opened = S_OK;
	result = service->Open(*clsid, opened);
	if (result.ok) {
		access = std::move(service);
		return ServiceOpen::Opened;
	}
	if (opened != S_OK && NobodyAnswered(opened)) {
		Log(2, "no HAL service answers for the scanner (0x%08X); reaching it directly",
		    static_cast<uint32_t>(opened));
		result = DriverResult {};
		return ServiceOpen::NoService;
	}
	return ServiceOpen::Failed;
}

} // namespace m71k::sanebe
