// One call of the driver's Control entry point with every argument under
// the test's control (which pointers are passed at all) and the out-strings
// owned and freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/bstr.h"
#include "common/platform/utf.h"
#include "lld/entry/lld_entry.h"

namespace m71k::lld::test {

struct ControlCall {
	void *handle = nullptr;
	uint32_t code = 0;
	Bstr in;
	BSTR out = nullptr;
	BSTR result = nullptr;
	std::vector<uint8_t> inBuf;
	uint8_t outBuf[64] = {};
	size_t outSize = sizeof(outBuf);
	bool passOut = true, passResult = true, passIn = true, passOutBuf = true, passSize = true;
	int64_t ret = -1;

	~ControlCall()
	{
		SysFreeString(out);
		SysFreeString(result);
	}
	ControlCall &Run()
	{
		ret = Control(handle, code, in.Get(), passOut ? &out : nullptr,
			      passIn && !inBuf.empty() ? inBuf.data() : nullptr, inBuf.size(),
			      passOutBuf ? outBuf : nullptr, passSize ? &outSize : nullptr,
			      passResult ? &result : nullptr);
		return *this;
	}
	std::u16string Out() const { return std::u16string(U16View(out)); }
	std::u16string Result() const { return std::u16string(U16View(result)); }
	uint32_t ResultCode() const
	{
		const std::u16string r = Result();
		const size_t p = r.find(u"<ErrorCode>");
		if (p == std::u16string::npos)
			return 0xFFFFFFFF;
		return static_cast<uint32_t>(std::stoul(ToUtf8Lossy(r.substr(p + 11))));
	}
};

} // namespace m71k::lld::test
