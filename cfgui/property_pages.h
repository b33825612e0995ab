// The plug-in's property-page functions: a host (the operating system's
// scanner properties dialog; on Linux m71k-properties) asks for the page
// names, creates the pages inside its own page widgets, applies and
// destroys them. Together with the Qt plug-in entry points these are the
// only symbols the library exports.
//
// The pages of one sheet share one scanner object: the first page
// creates it from the object class identifier and opens the service
// instance named by the service class identifier; the last page to close
// unlocks, closes and releases it. User-interface thread only; the host
// owns the QApplication.
#pragma once

#include <cstdint>

#include "cfgui/scanner_access.h"
#include "common/platform/bstr.h"

class QWidget;

#define M71K_CFGUI_EXPORT extern "C" __attribute__((visibility("default")))

// The page count: 3 (Device settings, Driver settings, HW IP).
M71K_CFGUI_EXPORT int32_t GetHWPPCount();
// A new string the caller frees: the translated page name; 0 and nothing
// stored for an index without a page. Without an application object the
// names are English.
M71K_CFGUI_EXPORT int32_t GetHWPPName(int32_t index, m71k::BSTR *name);
// Builds page index inside pageWindow (which owns it); 1 when built, 0
// when the index has no page or the scanner could not be opened.
// callback, when given, is called with (hostData, 1) when the user
// changed something the page applies.
M71K_CFGUI_EXPORT int32_t CreateHWPropPage(int32_t index, QWidget *pageWindow, void *hostData,
					   const char16_t *objectClassId, const char16_t *serviceClassId,
					   void (*callback)(void *hostData, int32_t value));
M71K_CFGUI_EXPORT int32_t DestroyHWPropPage(int32_t index);
// 1 when every open page of that index wrote its changes (or had none).
M71K_CFGUI_EXPORT int32_t ApplyChanges(int32_t index);

using GetHWPPCountFn = int32_t (*)();
using GetHWPPNameFn = int32_t (*)(int32_t, m71k::BSTR *);
using CreateHWPropPageFn = int32_t (*)(int32_t, QWidget *, void *, const char16_t *, const char16_t *,
				       void (*)(void *, int32_t));
using DestroyHWPropPageFn = int32_t (*)(int32_t);
using ApplyChangesFn = int32_t (*)(int32_t);

namespace m71k::cfgui {

// How the pages create their scanner object. The default creates the
// in-process HAL object; tests put in a fake. Not exported.
void SetScannerFactory(ScannerFactory factory);
ScannerFactory DefaultScannerFactory();

} // namespace m71k::cfgui
