// Small conveniences for a client's CONTROL calls: the VARIANT a code takes
// as a 32-bit number, the parameters document that names a shared buffer
// (code 20), and one call with its optional parts. Header only; works with
// a Channel or anything with the same Control member.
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

} // namespace m71k::halrpc
