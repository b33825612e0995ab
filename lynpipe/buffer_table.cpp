/*
 * Keeps one client's named buffers in a map, with a running byte total that Add raises and that
 * Remove and Clear lower, so the bounds given at construction hold against the sum of the buffer
 * sizes. The map's transparent comparator lets every lookup take a string_view without building a
 * string.
 */
#include "lynpipe/buffer_table.h"

namespace m71k::lynpipe {

BufferTable::BufferTable(size_t maxEntries, uint64_t maxTotalBytes)
    : m_maxEntries(maxEntries), m_maxTotalBytes(maxTotalBytes)
{
}

HRESULT BufferTable::Add(std::u16string_view name, std::shared_ptr<VBuffer> buffer)
{
	if (!buffer)
		return E_INVALIDARG;
	if (m_buffers.find(name) != m_buffers.end())
		return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
	// The byte check subtracts instead of adding: m_totalBytes is only raised after this check, so
	// it never exceeds m_maxTotalBytes and the difference cannot wrap. Example: with a limit of
	// 100 and a total of 60, a 50-byte buffer fails because 50 > 40.
	if (m_buffers.size() >= m_maxEntries || buffer->Size() > m_maxTotalBytes - m_totalBytes)
		return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
	m_totalBytes += buffer->Size();
	m_buffers.emplace(std::u16string(name), std::move(buffer));
	return S_OK;
}

HRESULT BufferTable::Remove(std::u16string_view name)
{
	const auto it = m_buffers.find(name);
	if (it == m_buffers.end())
		return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
	// A VBuffer's size is set once at construction, so this takes back exactly what Add counted.
	m_totalBytes -= it->second->Size();
	m_buffers.erase(it);
	return S_OK;
}

std::shared_ptr<VBuffer> BufferTable::Find(std::u16string_view name) const
{
	const auto it = m_buffers.find(name);
	return it == m_buffers.end() ? nullptr : it->second;
}

void BufferTable::Clear()
{
	m_buffers.clear();
	m_totalBytes = 0;
}

} // namespace m71k::lynpipe
