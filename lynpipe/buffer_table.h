// The buffers one client registered with the service, by name.
//
// Names are labels the client chose; they are looked up only in this
// client's own table, so no client can reach another's buffer. The table
// bounds how many buffers, and how many bytes in all, one client may make
// the service map. Used by one connection's calls, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform/errors.h"
#include "lynpipe/vbuffer.h"

namespace m71k::lynpipe {

class BufferTable
{
public:
	BufferTable(size_t maxEntries, uint64_t maxTotalBytes);

	// S_OK; HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when the name is taken;
	// HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY) beyond the bounds.
	HRESULT Add(std::u16string_view name, std::shared_ptr<VBuffer> buffer);
	// S_OK; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for an unknown name.
	HRESULT Remove(std::u16string_view name);
	// The buffer of that name, or null.
	std::shared_ptr<VBuffer> Find(std::u16string_view name) const;

	size_t Count() const { return m_buffers.size(); }
	uint64_t TotalBytes() const { return m_totalBytes; }
	void Clear();

private:
	size_t m_maxEntries;
	uint64_t m_maxTotalBytes;
	uint64_t m_totalBytes = 0;
	std::map<std::u16string, std::shared_ptr<VBuffer>, std::less<>> m_buffers;
};

} // namespace m71k::lynpipe
