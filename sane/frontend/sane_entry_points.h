// The entry points of a SANE backend as a front end binds them after
// dlopen: by their prefixed names (sane_<backend>_*), as SANE's dynamic
// loader does. Shared by m71k-sane-scan and the backend's tests.
#pragma once

#include <string>

#include "sane/sane.h"

namespace m71k::sanefe {

struct SaneEntryPoints {
	SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback) = nullptr;
	void (*exit)() = nullptr;
	SANE_Status (*getDevices)(const SANE_Device ***, SANE_Bool) = nullptr;
	SANE_Status (*open)(SANE_String_Const, SANE_Handle *) = nullptr;
	void (*close)(SANE_Handle) = nullptr;
	const SANE_Option_Descriptor *(*descriptor)(SANE_Handle, SANE_Int) = nullptr;
	SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *) = nullptr;
	SANE_Status (*parameters)(SANE_Handle, SANE_Parameters *) = nullptr;
	SANE_Status (*start)(SANE_Handle) = nullptr;
	SANE_Status (*read)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *) = nullptr;
	void (*cancel)(SANE_Handle) = nullptr;
	SANE_Status (*setIoMode)(SANE_Handle, SANE_Bool) = nullptr;
	SANE_Status (*getSelectFd)(SANE_Handle, SANE_Int *) = nullptr;
};

// Binds the 13 entry points of backend `name` ("m71k") from a library
// dlopen returned; false with the first missing name in `error`.
bool BindSaneEntryPoints(void *library, const char *name, SaneEntryPoints &out, std::string &error);

} // namespace m71k::sanefe
