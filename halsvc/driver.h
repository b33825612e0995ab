// The service's seam to the driver library: its two exports, Control and
// Read, with every string copied out and freed (lld/client does that).
//
// LibraryDriver is the production form over libM71kLld.so, loaded once by
// absolute path and never unloaded; tests put a scripted driver behind the
// same interface. Handles are the driver's opaque values (0 for the codes
// that need no scanner); the service never looks inside them.
//
// Threads: every operation may be called from any thread at once; the
// driver keeps its own locking (a second call on a busy handle fails with
// 0x8008, except the shared session-state code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lld/client/driver_client.h"

namespace m71k::halsvc {

using lldclient::DriverResult;

class IDriver
{
public:
	virtual ~IDriver() = default;
	// Control(handle, code, strIn, pstrOut, pIn, stSizeIn, pOut,
	// pstActualSizeOut): in null passes a null string, out null passes no
	// out-string. ok only when the export answered 1.
	virtual DriverResult Control(uint64_t handle, uint32_t code, const std::u16string *in, std::u16string *out,
				     const void *pIn, size_t inSize, void *pOut, size_t *outSize) = 0;
	// One block: size in = capacity, out = bytes delivered; meta holds the
	// block's metadata, or the failure document when ok is false.
	virtual DriverResult Read(uint64_t handle, uint8_t *buffer, size_t &size, std::u16string &meta,
				  uint32_t &boundary) = 0;
};

class LibraryDriver final : public IDriver
{
public:
	// The library must be loaded and outlive this object.
	explicit LibraryDriver(const lldclient::DriverLibrary &library) : m_lib(library) {}

	DriverResult Control(uint64_t handle, uint32_t code, const std::u16string *in, std::u16string *out,
			     const void *pIn, size_t inSize, void *pOut, size_t *outSize) override;
	DriverResult Read(uint64_t handle, uint8_t *buffer, size_t &size, std::u16string &meta,
			  uint32_t &boundary) override;

private:
	const lldclient::DriverLibrary &m_lib;
};

// Loads the driver library: from path when it is not empty (it must be an
// absolute path to a trusted file), else from the standard places beside
// the program. false with the reason.
bool LoadDriverLibrary(const std::string &path, lldclient::DriverLibrary &library, std::string &error);

} // namespace m71k::halsvc
