// The driver's entry points (the code behind the exports Control and Read)
// and the library-wide objects they use.
//
// The exports of libM71kLld.so forward here; tests link this component
// statically and may put a backend of their own under the driver with
// SetBackendForTest before the first call. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/bstr.h"
#include "lld/session/backend.h"

namespace m71k::lld {

int64_t Control(void *pvDevHandle, uint32_t dwControlCode, BSTR strIn, BSTR *pstrOut, void *pIn, size_t stSizeIn,
		void *pOut, size_t *pstActualSizeOut, BSTR *pstrResult);
int64_t Read(void *pvDevHandle, uint8_t *pbyBufferOut, size_t *pstActualSizeOut, BSTR *pstrMetaOut,
	     uint32_t *pdwBoundary);

// The component name the driver's diagnostics are configured under (the
// "M71k." keys of diag.conf).
inline constexpr std::u16string_view kDiagComponent = u"M71k";

// The device list, namespace list and a schema (device-less documents).
std::u16string DeviceListDocument(const std::vector<std::u16string> &paths);
std::u16string NamespaceListDocument();

// Closes every scanner still open (library unload).
void CloseAllScanners();

// The layers under the driver. nullptr restores the production backend.
// Tests call this while no scanner is open.
void SetBackendForTest(DriverBackend *backend);
DriverBackend &Backend();

// The production backend (lld/entry/backend_impl.cpp).
DriverBackend &ProductionBackend();

} // namespace m71k::lld
