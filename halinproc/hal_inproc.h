// libM71kHalInProc.so, C++ API: the in-process HAL object.
//
// A program reaches a scanner through this object without loading the
// driver: the object forwards every call to one HAL service instance
// (m71k-halsvc), which it connects to when the program names the instance
// in an open request (control code 14 with "<HAL_CLSID>{class id}</HAL_CLSID>",
// the id one of halrpc/instances.h's kInstanceClassIds). Control code 0 (the
// list of the ten instance class ids) is answered without a service.
//
//   auto hal = m71k::hal::CreateInProc();
//   hal->Control(14, openXml, &out, &in, &outVar);   // connect + open
//   hal->LockScanner(getpid(), &status, 10000);
//   hal->Control(8, settingsXml, ...);               // set current
//   hal->CreateMMFile(u"Raster", size);              // shared buffers
//   hal->ReadBlocks(u"Raster", u"Meta", 3, {}, result) ...
//   hal->UnlockScanner(&status);
//   hal.reset();                                     // final release
//
// The object is four interfaces of the image pipeline at once: IHal (the
// scanner), IModule (a source module: Configure, Produce), IMemMgr (shared
// buffers the service writes) and IUiModule (where the panel plug-in is).
// IHalInProc adds what a Linux client needs beside them.
//
// Results are HRESULTs (common/platform/errors.h); S_OK is the only success
// to test for: the service's results 12 (the driver failed) and 170 (the
// scanner is held by another client) are positive numbers. When the
// connection to the service breaks, the failing call and every later one
// return RPC_E_DISCONNECTED; the object never reconnects by itself.
//
// Ownership:
// - BSTR inputs are borrowed for the call (null is allowed where a method
//   says so). A BSTR the object returns through a BSTR* belongs to the
//   caller, who frees it with SysFreeString (common/platform/bstr.h); the
//   object frees nothing the caller passed in through a BSTR* first.
// - VARIANT arguments (LynVariant*) stay the caller's. A VARIANT the
//   object fills (pvBufOut) owns what it holds: the caller frees it with
//   VariantClear (common/platform/variant.h). An input VARIANT is read
//   only.
// - The abort source given to Configure is shared: the object keeps it
//   until the next Configure or its own destruction.
// - The RasterBlock given to Produce is borrowed for the call.
// - Buffers made by CreateMMFile live until ReleaseMMFile or destruction;
//   Buffer() hands out shared ownership of their mapping, which stays
//   valid while a caller holds it.
//
// Threads: any thread. Calls may run concurrently; the service runs one
// call of this object at a time, in arrival order. AbortRead() may be
// called from any thread while another thread's Read or Produce waits, and
// is the only call that does not queue behind it. The object must not be
// destroyed while a call runs on it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/platform/bstr.h"
#include "common/platform/errors.h"
#include "common/platform/variant.h"
#include "lynpipe/abort_source.h"
#include "lynpipe/metadata_buffer.h"
#include "lynpipe/raster_block.h"
#include "lynpipe/vbuffer.h"

#if defined(M71K_HAL_INPROC_BUILD)
#define M71K_HAL_INPROC_API __attribute__((visibility("default")))
#else
#define M71K_HAL_INPROC_API
#endif

namespace m71k::hal {

// Results of the HAL that are not failures of the transport.
inline constexpr HRESULT kHalDriverFailed = 12;
inline constexpr HRESULT kHalBusy = 170;
inline constexpr HRESULT kHalNotLocked = static_cast<HRESULT>(0xE0010001);
inline constexpr HRESULT kHalBadLevel = static_cast<HRESULT>(0xE0010007);

// The metadata name that asks for no metadata in Read.
inline constexpr std::u16string_view kNoMetadata = u"None";

// ILYNHAL: the scanner interface the service's objects offer too.
class IHal
{
public:
	virtual ~IHal() = default;

	// Takes the scanner for pid (non-zero), waiting up to timeoutMs;
	// *status receives the service's status. E_INVALIDARG for pid 0 or a
	// null status; E_NOTIMPL before the open request.
	virtual HRESULT LockScanner(int32_t pid, uint32_t *status, uint32_t timeoutMs) = 0;
	// E_INVALIDARG (null status), E_FAIL (not locked through this
	// object), E_NOTIMPL (no service).
	virtual HRESULT UnlockScanner(uint32_t *status) = 0;
	// A control code of the HAL. strXMLIn may be null; strXMLOut, pvBufIn
	// and pvBufOut must not be (E_FAIL). Code 0 answers the instance list,
	// code 14 opens (connects on the first one).
	virtual HRESULT Control(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn,
				LynVariant *pvBufOut) = 0;
	// Reads the next part of the scan into the buffers of those names
	// (made by CreateMMFile; the raster buffer as one block; a raster name
	// the object did not make reads into the service's own block of code
	// 16, whose bytes this object does not map), up to the session
	// boundary level 1-6. strMMMetaData "None" (or null): no metadata.
	// ReadBlocks returns what was read.
	virtual HRESULT Read(BSTR strMMRasterName, BSTR strMMMetaData, int32_t lSessionBoundary) = 0;
};

// ILYNModule: the object as the source module of an image pipeline.
class IModule
{
public:
	virtual ~IModule() = default;

	virtual HRESULT Control(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn,
				LynVariant *pvBufOut) = 0;
	// Applies strSettings (a settings document) as the scanner's current
	// settings and makes the object's metadata buffer the first time.
	// first and third are not used. The abort source replaces the stored
	// one exactly (null clears it), before anything else is looked at.
	// E_INVALIDARG with a precursor (a source module comes first) or
	// without settings; the service's refusal of the settings is returned
	// as it came (the metadata buffer is made all the same).
	virtual HRESULT Configure(void *first, IModule *precursor, void *third,
				  std::shared_ptr<lynpipe::AbortSource> abortSource, BSTR strSettings) = 0;
	// Reads the next part of the scan (level 3) into block's regions and
	// hands block the results, the metadata text and the side data. After
	// the read, an abort requested by the abort source cancels the scan:
	// block's status 6, E_ABORT. E_INVALIDARG for a null block; E_FAIL
	// when the metadata the service wrote is malformed (nothing of it is
	// passed on then).
	virtual HRESULT Produce(lynpipe::RasterBlock *block) = 0;
};

// ILYNMemMgr: buffers shared with the service.
class IMemMgr
{
public:
	virtual ~IMemMgr() = default;

	// Makes a buffer of lReqSize bytes (a sealed memfd, see
	// lynpipe/vbuffer.h) and registers it with the service under strName
	// (code 20). E_NOTIMPL before the open request; the service's result
	// otherwise (a name in use: HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)).
	virtual HRESULT CreateMMFile(BSTR strName, int32_t lReqSize) = 0;
	// Drops the service's registration (code 21) and the object's own.
	virtual HRESULT ReleaseMMFile(BSTR strName) = 0;
};

// ILYNUIModule: where the configuration panel plug-in is.
class IUiModule
{
public:
	virtual ~IUiModule() = default;

	// The full path of libM71kCfgUi.so in this library's folder. E_FAIL
	// for a null pointer, or when this library's path cannot be found
	// (*strDLLPath untouched then).
	virtual HRESULT DLLPath(BSTR *strDLLPath) = 0;
};

// What one read brought: one record per block (region) reached, in order,
// and the metadata the service wrote (when a metadata buffer was named).
struct ReadResult {
	std::vector<lynpipe::BlockResult> blocks;
	bool hasMetadata = false;
	lynpipe::Metadata metadata; // the operation document and the side data
};

class IHalInProc : public IHal, public IModule, public IMemMgr, public IUiModule
{
public:
	~IHalInProc() override = default;

	// One Control for IHal and IModule.
	HRESULT Control(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn,
			LynVariant *pvBufOut) override = 0;

	// The buffer CreateMMFile made under that name, or null.
	virtual std::shared_ptr<lynpipe::VBuffer> Buffer(std::u16string_view name) const = 0;

	// Read with its results: the raster buffer rasterName cut into regions
	// (empty: the whole buffer as one region), the metadata buffer
	// metaName (kNoMetadata: none). Before the read the metadata header
	// is zeroed, so a read that writes none cannot hand back the last
	// one. Results as Read; E_FAIL when the service's metadata is
	// malformed. out is filled as far as the read came, also on failure
	// (a failed block's error code and the error's document).
	virtual HRESULT ReadBlocks(std::u16string_view rasterName, std::u16string_view metaName, int32_t level,
				   std::span<const lynpipe::Region> regions, ReadResult &out) = 0;

	// Ends the Read (or Produce) running on another thread after the
	// service's current driver read: that call returns E_ABORT and the
	// scanner stops the job. S_FALSE when no read was running. Any thread.
	virtual HRESULT AbortRead() = 0;
};

// A new object, not yet connected to a service. Starts the library's
// diagnostic listener on the first call. Never null (throws
// std::bad_alloc when out of memory).
M71K_HAL_INPROC_API std::unique_ptr<IHalInProc> CreateInProc();

} // namespace m71k::hal
