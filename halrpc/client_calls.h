// Small conveniences for a client's calls: the VARIANT a code takes as a
// 32-bit number, the parameters document that names a shared buffer (code
// 20), one CONTROL call with its optional parts, and a READ into named
// buffers. Header only; works with a Channel or anything with the same
// Control member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/utf.h"
#include "halrpc/messages.h"

namespace m71k::halrpc {

inline Var UI4(uint32_t v)
{
	Var var;
	var.vt = VT_UI4;
	var.value = v;
	return var;
}

// <Parameters><MMFName>name</MMFName><ReqSize>size</ReqSize></Parameters>
inline std::u16string BufferParameters(std::u16string_view name, uint64_t size)
{
	return u"<Parameters><MMFName>" + std::u16string(name) + u"</MMFName><ReqSize>" +
	       ToUtf16Lossy(std::to_string(size)) + u"</ReqSize></Parameters>";
}

// One CONTROL call; `out`, when given, receives the reply.
template <class Client>
HRESULT CallControl(Client &client, int32_t code, Str xml = std::nullopt, Var in = {}, ControlReply *out = nullptr,
		    UniqueFd fd = {})
{
	ControlRequest request;
	request.code = code;
	request.xmlIn = std::move(xml);
	request.bufIn = std::move(in);
	request.fd = std::move(fd);
	ControlReply reply;
	const HRESULT hr = client.Control(std::move(request), reply);
	if (out)
		*out = std::move(reply);
	return hr;
}

// A READ into the buffers registered under rasterName and metaName (code
// 20), the raster split into `regions` equal regions of `regionBytes`.
inline ReadRequest NamedRead(std::u16string_view rasterName, std::u16string_view metaName, size_t regions,
			     uint64_t regionBytes, int32_t level)
{
	ReadRequest request;
	request.rasterName = std::u16string(rasterName);
	request.metaName = std::u16string(metaName);
	request.level = level;
	for (size_t i = 0; i < regions; ++i)
		request.regions.push_back({ i * regionBytes, regionBytes });
	return request;
}

} // namespace m71k::halrpc
