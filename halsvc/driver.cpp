/*
 * Adapts a loaded driver library to IDriver: each call turns the service's 64-bit handle back into
 * the pointer the library takes and forwards every other argument unchanged.
 */
#include "halsvc/driver.h"

namespace m71k::halsvc {

namespace {

void *HandleOf(uint64_t handle)
{
	// Goes through uintptr_t so the 64-bit value becomes a pointer of the platform's width; handle
	// 0 gives a null pointer.
	return reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
}

} // namespace

DriverResult LibraryDriver::Control(uint64_t handle, uint32_t code, const std::u16string *in, std::u16string *out,
				    const void *pIn, size_t inSize, void *pOut, size_t *outSize)
{
	return m_lib.Control(HandleOf(handle), code, in, out, pIn, inSize, pOut, outSize);
}

DriverResult LibraryDriver::Read(uint64_t handle, uint8_t *buffer, size_t &size, std::u16string &meta,
				 uint32_t &boundary)
{
	return m_lib.Read(HandleOf(handle), buffer, size, meta, boundary);
}

bool LoadDriverLibrary(const std::string &path, lldclient::DriverLibrary &library, std::string &error)
{
	// An empty path means no --lld was given, so the library is looked for in its default places.
	return path.empty() ? library.Load(error) : library.LoadFrom(path, error);
}

} // namespace m71k::halsvc
