/*
 * Looks up a backend's thirteen SANE entry points in a shared library that is already open, by
 * their prefixed names, and stores each address in the matching function pointer of the output
 * table.
 */
#include "sane/frontend/sane_entry_points.h"

#include <dlfcn.h>

namespace m71k::sanefe {

bool BindSaneEntryPoints(void *library, const char *name, SaneEntryPoints &out, std::string &error)
{
	// Each row pairs a name suffix with the address of the table field it fills, so one loop binds
	// every entry point.
	const struct {
		const char *suffix;
		void **slot;
	} entries[] = {
		{ "init", reinterpret_cast<void **>(&out.init) },
		{ "exit", reinterpret_cast<void **>(&out.exit) },
		{ "get_devices", reinterpret_cast<void **>(&out.getDevices) },
		{ "open", reinterpret_cast<void **>(&out.open) },
		{ "close", reinterpret_cast<void **>(&out.close) },
		{ "get_option_descriptor", reinterpret_cast<void **>(&out.descriptor) },
		{ "control_option", reinterpret_cast<void **>(&out.control) },
		{ "get_parameters", reinterpret_cast<void **>(&out.parameters) },
		{ "start", reinterpret_cast<void **>(&out.start) },
		{ "read", reinterpret_cast<void **>(&out.read) },
		{ "cancel", reinterpret_cast<void **>(&out.cancel) },
		{ "set_io_mode", reinterpret_cast<void **>(&out.setIoMode) },
		{ "get_select_fd", reinterpret_cast<void **>(&out.getSelectFd) },
	};
	for (const auto &e : entries) {
		// For name "m71k" and suffix "read" the symbol looked up is sane_m71k_read.
		const std::string symbol = std::string("sane_") + name + "_" + e.suffix;
		*e.slot = ::dlsym(library, symbol.c_str());
		// Stops at the first missing symbol. Slots bound before it keep their addresses, and the
		// missing slot holds the null that dlsym returned.
		if (!*e.slot) {
			error = "the backend has no " + symbol;
			return false;
		}
	}
	return true;
}

} // namespace m71k::sanefe
