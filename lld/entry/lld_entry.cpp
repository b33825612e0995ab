// Control and Read: flag checks, handle lookup, dispatch, result documents.
#include "lld/entry/lld_entry.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/diag/functrace.h"
#include "common/diag/listener.h"
#include "common/platform/utf.h"
#include "lld/core/driver_log.h"
#include "lld/core/scanner_state.h"
#include "lld/entry/control_codes.h"
#include "lld/entry/device_registry.h"
#include "lld/session/model.h"
#include "lld/session/result_codes.h"

namespace m71k::lld {

namespace {

const DriverLog &Log()
{
	static const DriverLog log(u"LYN Base LLD");
	return log;
}

DeviceRegistry &Registry()
{
	// Never destroyed: callers on other threads may still be inside the
	// library while the process exits.
	static DeviceRegistry *registry = new DeviceRegistry;
	return *registry;
}

std::atomic<DriverBackend *> g_testBackend { nullptr };

// Guards g_diagUsers and the listener's start and stop, which must not run
// at the same time. Taken before the registry lock, never inside it.
std::mutex g_diagLock;
// Opens in progress plus open scanners: the listener runs while non-zero.
int g_diagUsers = 0;

void DiagnosticsUp()
{
	std::lock_guard<std::mutex> lock(g_diagLock);
	if (g_diagUsers++ == 0)
		diag::StartDiagListener(u"Orvendale", kDiagComponent);
}

void DiagnosticsDown()
{
	std::lock_guard<std::mutex> lock(g_diagLock);
	if (--g_diagUsers == 0)
		diag::StopDiagListener();
}

uint64_t HandleValue(void *pvDevHandle)
{
	return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pvDevHandle));
}

// The first flag requirement the arguments do not meet, 0 when all are met.
uint32_t CheckParameterFlags(uint32_t code, BSTR strIn, BSTR *pstrOut, void *pIn, size_t stSizeIn, void *pOut,
			     size_t *pstActualSizeOut)
{
	if ((code & kCcNeedsStrIn) && !strIn)
		return kLldBadParameter;
	if ((code & kCcNeedsStrOut) && !pstrOut)
		return kLldBadParameter;
	if ((code & kCcNeedsInBuffer) && (!pIn || stSizeIn == 0))
		return kLldBadParameter;
	if ((code & kCcNeedsOutBuffer) && (!pOut || !pstActualSizeOut || *pstActualSizeOut == 0))
		return kLldBadParameter;
	return 0;
}

std::u16string Namespace(int i)
{
	static constexpr std::u16string_view kPaths[] = { u"/xmlschemas/1.0/Scanner", u"/xmlschemas/1.0/LYNTypes",
							  u"/xmlschemas/1.0/Transform", u"/xmlschemas/1.0/Document" };
	return std::u16string(kNamespaceBase) + std::u16string(kPaths[i]);
}

uint32_t SchemaLookup(BSTR strIn, BSTR *pstrOut)
{
	static constexpr int kSchemaIds[] = { 126, 121, 123, 125 };
	const std::u16string_view ns = U16View(strIn);
	for (int i = 0; i < 4; ++i) {
		if (ns != Namespace(i))
			continue;
		std::u16string text;
		if (!Backend().LoadXmlResource(kSchemaIds[i], text))
			return kLldInternal;
		*pstrOut = Bstr(text).Detach();
		return 0;
	}
	return kLldBadParameter;
}

// The result document of a call that has no scanner object to answer it.
std::u16string ResultDocument(uint32_t code)
{
	if (auto text = DriverResultText(code))
		return BuildResultDocument(code, *text);
	return BuildResultDocument(code, Backend().ScannerErrorText(code));
}

// What an exception that reached an entry point becomes: it never crosses
// the C boundary, and neither does one thrown while it is logged.
uint32_t ExceptionResult(const char *entry) noexcept
{
	uint32_t rc = kLldInternal;
	// Copied out: the exception object ends with its handler.
	char what[128] = "an unexpected error";
	try {
		throw;
	} catch (const std::bad_alloc &) {
		rc = kLldNoMemory;
		std::snprintf(what, sizeof(what), "memory ran out");
	} catch (const std::exception &e) {
		std::snprintf(what, sizeof(what), "%s", e.what());
	} catch (...) {
	}
	try {
		Log().Error("%s failed because of an exception: %s", entry, what);
	} catch (...) {
	}
	return rc;
}

// Stores a new string of the result document for code, unless even that
// cannot be made.
void StoreResultDocument(BSTR *out, uint32_t code) noexcept
{
	try {
		*out = Bstr(ResultDocument(code)).Detach();
	} catch (...) {
		*out = nullptr;
	}
}

uint32_t OpenDevice(BSTR strIn, void *pOut, size_t *pstActualSizeOut, DeviceRegistry::Hold &hold)
{
	const size_t capacity = *pstActualSizeOut;
	*pstActualSizeOut = 0;
	if (capacity < 8)
		return kLldBadParameter;
	std::memset(pOut, 0, 8);
	const std::u16string path(U16View(strIn));
	if (!Backend().IsDeviceOn(path))
		return kLldCannotConnect;
	// The first open starts the module's diagnostics; the last close
	// stops them.
	DiagnosticsUp();
	auto scanner = std::make_shared<CScannerLLD>(Backend(), path);
	const uint32_t rc = scanner->OpenScanner();
	if (rc != 0) {
		scanner.reset();
		DiagnosticsDown();
		return rc;
	}
	const uint64_t handle = Registry().Add(scanner);
	std::memcpy(pOut, &handle, sizeof(handle));
	*pstActualSizeOut = 8;
	// The new scanner answers this call's result document; no other call
	// knows its handle yet, so taking it cannot fail.
	Registry().LockScannerClass(handle, false, hold);
	return 0;
}

uint32_t CloseDevice(DeviceRegistry::Hold &hold)
{
	std::shared_ptr<CVUVOVovezeLLD> scanner = Registry().Remove(hold);
	if (!scanner)
		return kLldBadHandle;
	// Outside the registry lock: closing may wait for the scanner's unit
	// release for up to the long-command time-out.
	scanner->CloseScanner();
	scanner.reset();
	DiagnosticsDown();
	return 0;
}

} // namespace

void SetBackendForTest(DriverBackend *backend)
{
	g_testBackend = backend;
}

DriverBackend &Backend()
{
	DriverBackend *test = g_testBackend.load();
	return test ? *test : ProductionBackend();
}

std::u16string DeviceListDocument(const std::vector<std::u16string> &paths)
{
	std::u16string doc = u"<DeviceList ScannerModel=\"";
	doc += kScannerModel;
	doc += u"\">\r\n";
	for (size_t i = 0; i < paths.size(); ++i) {
		doc += u"\t<DeviceID ID=\"" + ToUtf16Lossy(std::to_string(i)) + u"\"><![CDATA[";
		doc += paths[i];
		doc += u"]]></DeviceID>\r\n";
	}
	doc += u"</DeviceList>";
	return doc;
}

std::u16string NamespaceListDocument()
{
	std::u16string doc = u"<NamespaceList>";
	for (int i = 0; i < 4; ++i)
		doc += u"         <Namespace>" + Namespace(i) + u"</Namespace>";
	doc += u"       </NamespaceList>";
	return doc;
}

namespace {

int64_t ControlCall(void *pvDevHandle, uint32_t code, BSTR strIn, BSTR *pstrOut, void *pIn, size_t stSizeIn, void *pOut,
		    size_t *pstActualSizeOut, BSTR *pstrResult)
{
	uint32_t rc = 0;
	DeviceRegistry::Hold hold;
	if (code & kCcDeviceBound) {
		if (!pvDevHandle) {
			Log().Error("LockScannerClass failed because pvDevHandle or  g_lst_Devices is empty= NULL");
			rc = kLldBadHandle;
		} else {
			rc = Registry().LockScannerClass(HandleValue(pvDevHandle), (code & kCcShared) != 0, hold);
			if (rc == kLldInUse)
				Log().Error("LockScannerClass failed because device is used by other program");
		}
	}
	if (rc == 0)
		rc = CheckParameterFlags(code, strIn, pstrOut, pIn, stSizeIn, pOut, pstActualSizeOut);
	const bool refusedBeforeDispatch = rc != 0;

	if (rc == 0) {
		if (code == LLD_CC_CLOSE_DEVICE) {
			rc = CloseDevice(hold);
		} else if (code & kCcDeviceBound) {
			rc = hold.scanner->DoControlCode(code, strIn, pstrOut, static_cast<const uint8_t *>(pIn),
							 stSizeIn, static_cast<uint8_t *>(pOut), pstActualSizeOut);
		} else if (code == LLD_CC_GET_SCANNERS) {
			std::vector<std::u16string> paths;
			if (!Backend().FindScanners(paths))
				paths.clear();
			*pstrOut = Bstr(DeviceListDocument(paths)).Detach();
		} else if (code == LLD_CC_GET_NAMESPACES) {
			*pstrOut = Bstr(NamespaceListDocument()).Detach();
		} else if (code == LLD_CC_OPEN_DEVICE) {
			rc = OpenDevice(strIn, pOut, pstActualSizeOut, hold);
		} else if (code == LLD_CC_GET_SCHEMA) {
			rc = SchemaLookup(strIn, pstrOut);
		} else {
			rc = kLldNotImplemented;
		}
	}

	// Without a usable scanner the caller still gets the model's default
	// supported settings.
	if (refusedBeforeDispatch && code == LLD_CC_GET_SUPPORTED && pstrOut) {
		std::u16string text;
		if (Backend().LoadXmlResource(kIdrXmlSupportedSettings, text)) {
			*pstrOut = Bstr(text).Detach();
			rc = 0;
		} else {
			Log().Error(
				"default GetSupportedSettings GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
		}
	}

	if (hold) {
		*pstrResult = Bstr(hold.scanner->GetLastError(rc)).Detach();
		Registry().UnlockScannerClass(hold);
	} else if (code == LLD_CC_OPEN_DEVICE && rc != 0) {
		// A caller must be able to tell a scanner another program holds
		// (0x8008) from one that is missing or broken.
		*pstrResult = Bstr(ResultDocument(rc)).Detach();
	}
	return rc == 0 ? 1 : 0;
}

int64_t ReadCall(void *pvDevHandle, uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut,
		 uint32_t *pdwBoundary)
{
	uint32_t rc = 0;
	diag::CFuncTraceHolder trace;
	if (trace.Open("Read", Log().State()))
		trace->BindResult(
			rc,
			"pvDevHandle = 0x%p, pbyBufferOut = 0x%p, pstActualSizeOut = 0x%p, pstrMetaOut = 0x%p, "
			"pdwBoundary = 0x%p",
			pvDevHandle, static_cast<void *>(pbyBufferOut), static_cast<void *>(pstActualSizeOut),
			static_cast<void *>(pstrMetaOut), static_cast<void *>(pdwBoundary));
	if (!pvDevHandle) {
		Log().Error("Read failed because pvDevHandle = NULL");
		rc = kLldBadHandle;
	} else if (!pbyBufferOut) {
		Log().Error("Read failed because pbyBufferOut = NULL");
		rc = kLldBadParameter;
	} else if (!pstActualSizeOut) {
		Log().Error("Read failed because pstActualSizeOut = NULL");
		rc = kLldBadParameter;
	} else if (*pstActualSizeOut == 0) {
		Log().Error("Read failed because bufSize = 0");
		rc = kLldBadParameter;
	} else if (!pstrMetaOut) {
		Log().Error("Read failed because pstrMetaOut = NULL");
		return 0;
	} else if (!pdwBoundary) {
		Log().Error("Read failed because pdwBoundary = NULL");
		rc = kLldBadParameter;
	}
	if (rc != 0)
		return 0;

	DeviceRegistry::Hold hold;
	rc = Registry().LockScannerClass(HandleValue(pvDevHandle), false, hold);
	if (!hold) {
		Log().Error("Read failed because pLLD = NULL");
		return 0;
	}
	rc = hold.scanner->Read(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
	if (rc != 0) {
		SysFreeString(*pstrMetaOut); // the driver's own metadata of this call, if any
		*pstrMetaOut = nullptr;
		const std::u16string doc = hold.scanner->GetLastError(rc);
		*pstrMetaOut = Bstr(doc).Detach();
		Log().Error("Read failed with err = %d, error string = %s", rc, ToUtf8Lossy(doc).c_str());
	}
	Registry().UnlockScannerClass(hold);
	return rc == 0 ? 1 : 0;
}

} // namespace

// Out-strings are the caller's: they are set to null first, so that nothing
// the caller left in them is ever read or freed here, and only a string
// this call made is stored.
int64_t Control(void *pvDevHandle, uint32_t code, BSTR strIn, BSTR *pstrOut, void *pIn, size_t stSizeIn, void *pOut,
		size_t *pstActualSizeOut, BSTR *pstrResult)
{
	if (pstrOut)
		*pstrOut = nullptr;
	if (pstrResult)
		*pstrResult = nullptr;
	if (!pstrResult)
		return 0;
	try {
		return ControlCall(pvDevHandle, code, strIn, pstrOut, pIn, stSizeIn, pOut, pstActualSizeOut,
				   pstrResult);
	} catch (...) {
		const uint32_t rc = ExceptionResult("Control");
		if (pstrOut) {
			SysFreeString(*pstrOut);
			*pstrOut = nullptr;
		}
		SysFreeString(*pstrResult);
		StoreResultDocument(pstrResult, rc);
		return 0;
	}
}

int64_t Read(void *pvDevHandle, uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut,
	     uint32_t *pdwBoundary)
{
	if (pstrMetaOut)
		*pstrMetaOut = nullptr;
	try {
		return ReadCall(pvDevHandle, pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
	} catch (...) {
		const uint32_t rc = ExceptionResult("Read");
		if (pstActualSizeOut)
			*pstActualSizeOut = 0;
		if (pdwBoundary)
			*pdwBoundary = kBoundaryJob;
		if (pstrMetaOut) {
			SysFreeString(*pstrMetaOut);
			StoreResultDocument(pstrMetaOut, rc);
		}
		return 0;
	}
}

void CloseAllScanners()
{
	for (auto &scanner : Registry().RemoveAll()) {
		scanner->CloseScanner();
		scanner.reset();
		DiagnosticsDown();
	}
}

} // namespace m71k::lld
