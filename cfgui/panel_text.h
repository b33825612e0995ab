// The module's own messages live in the translation context of the module
// class, as its forms' texts live in the forms' contexts.
#pragma once

#include <QCoreApplication>

#define M71K_MODULE_TR(text) QCoreApplication::translate("ZPScannerQTModule", text)
