// The library's two exports. Everything else in libM71kLld.so is hidden
// (static component libraries with hidden visibility, and a version
// script that names only these two).
#include "lld/entry/lld_entry.h"
#include "lld/entry/m71k_lld.h"

extern "C" {

__attribute__((visibility("default"))) int64_t Control(void *pvDevHandle, uint32_t dwControlCode, m71k::BSTR strIn,
						       m71k::BSTR *pstrOut, void *pIn, size_t stSizeIn, void *pOut,
						       size_t *pstActualSizeOut, m71k::BSTR *pstrResult)
{
	return m71k::lld::Control(pvDevHandle, dwControlCode, strIn, pstrOut, pIn, stSizeIn, pOut, pstActualSizeOut,
				  pstrResult);
}

__attribute__((visibility("default"))) int64_t Read(void *pvDevHandle, uint8_t *pbyBufferOut, size_t *pstActualSizeOut,
						    m71k::BSTR *pstrMetaOut, uint32_t *pdwBoundary)
{
	return m71k::lld::Read(pvDevHandle, pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
}
}

namespace {

// Library unload: close what callers left open, so the scanner's unit and
// the cross-process objects are released and the button thread stops.
__attribute__((destructor)) void UnloadLibrary()
{
	m71k::lld::CloseAllScanners();
}

} // namespace
