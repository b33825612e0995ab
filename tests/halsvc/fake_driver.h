// A scripted driver for the service's tests: it answers Control and Read
// from a script, writes down every call, and can hold a Read until the
// test releases it. Any thread.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/utf.h"
#include "halsvc/driver.h"
#include "halsvc/lld_codes.h"
#include "halsvc/scanner_object.h"

namespace m71k::halsvc::test {

// The answer to one Control code.
struct FakeAnswer {
	bool ok = true;
	uint32_t errorCode = 0;		    // the failure document's code (0: no document)
	std::u16string out;		    // *pstrOut
	std::vector<uint8_t> outBytes;	    // copied into pOut (cut to its capacity)
	std::optional<size_t> reportedSize; // *pstActualSizeOut, default the bytes copied
};

// One driver read.
struct FakeBlock {
	bool ok = true;
	uint32_t errorCode = 0;
	std::vector<uint8_t> bytes; // cut to the buffer
	std::u16string meta;	    // metadata document (or failure document built from errorCode)
	uint32_t boundary = 1;
};

struct FakeCall {
	uint64_t handle = 0;
	uint32_t code = 0;
	std::optional<std::u16string> in;
	std::vector<uint8_t> inBytes;
	bool wantsOut = false;
	std::optional<size_t> outCapacity; // null: no pOut size pointer
};

inline std::u16string FailureDocument(uint32_t code)
{
	return u"<Result><ErrorCode>" + ToUtf16Lossy(std::to_string(code)) +
	       u"</ErrorCode><Description>scripted failure</Description></Result>";
}

class FakeDriver final : public IDriver
{
public:
	static constexpr uint64_t kHandle = 0x1234;

	FakeDriver()
	{
		const uint64_t h = kHandle;
		FakeAnswer open;
		open.outBytes.resize(sizeof h);
		std::memcpy(open.outBytes.data(), &h, sizeof h);
		Answer(lldcc::LLD_CC_OPEN_DEVICE, open);
	}

	void Answer(uint32_t code, FakeAnswer a)
	{
		std::lock_guard lock(m_mutex);
		m_answers[code] = std::move(a);
	}
	void Fail(uint32_t code, uint32_t errorCode)
	{
		FakeAnswer a;
		a.ok = false;
		a.errorCode = errorCode;
		Answer(code, a);
	}
	void QueueBlock(FakeBlock b)
	{
		std::lock_guard lock(m_mutex);
		m_blocks.push_back(std::move(b));
	}
	// Reads wait until Release() (for abort tests).
	void HoldReads()
	{
		std::lock_guard lock(m_mutex);
		m_hold = true;
	}
	void Release()
	{
		std::lock_guard lock(m_mutex);
		m_hold = false;
		m_cv.notify_all();
	}
	// Waits until some read is held.
	void WaitHeld()
	{
		std::unique_lock lock(m_mutex);
		m_cv.wait(lock, [&] { return m_waiting > 0; });
	}

	std::vector<FakeCall> Calls() const
	{
		std::lock_guard lock(m_mutex);
		return m_calls;
	}
	std::vector<uint32_t> Codes() const
	{
		std::vector<uint32_t> codes;
		for (const auto &c : Calls())
			codes.push_back(c.code);
		return codes;
	}
	size_t CountOf(uint32_t code) const
	{
		size_t n = 0;
		for (const auto &c : Calls())
			n += c.code == code;
		return n;
	}
	void ClearCalls()
	{
		std::lock_guard lock(m_mutex);
		m_calls.clear();
	}

	DriverResult Control(uint64_t handle, uint32_t code, const std::u16string *in, std::u16string *out,
			     const void *pIn, size_t inSize, void *pOut, size_t *outSize) override
	{
		std::lock_guard lock(m_mutex);
		FakeCall call;
		call.handle = handle;
		call.code = code;
		if (in)
			call.in = *in;
		if (pIn)
			call.inBytes.assign(static_cast<const uint8_t *>(pIn),
					    static_cast<const uint8_t *>(pIn) + inSize);
		call.wantsOut = out != nullptr;
		if (outSize)
			call.outCapacity = *outSize;
		m_calls.push_back(call);
		FakeAnswer a;
		if (auto it = m_answers.find(code); it != m_answers.end())
			a = it->second;
		DriverResult r;
		r.ok = a.ok;
		if (!a.ok) {
			if (a.errorCode) {
				r.hasDocument = true;
				r.code = a.errorCode;
				r.text = "scripted failure";
				r.document = FailureDocument(a.errorCode);
			}
			return r;
		}
		if (out)
			*out = a.out;
		if (outSize) {
			const size_t n = pOut ? std::min(*outSize, a.outBytes.size()) : 0;
			if (n)
				std::memcpy(pOut, a.outBytes.data(), n);
			*outSize = a.reportedSize.value_or(pOut ? n : a.outBytes.size());
		}
		return r;
	}

	DriverResult Read(uint64_t handle, uint8_t *buffer, size_t &size, std::u16string &meta,
			  uint32_t &boundary) override
	{
		std::unique_lock lock(m_mutex);
		FakeCall call;
		call.handle = handle;
		call.code = kReadCode;
		call.outCapacity = size;
		m_calls.push_back(call);
		++m_waiting;
		m_cv.notify_all();
		m_cv.wait(lock, [&] { return !m_hold; });
		--m_waiting;
		DriverResult r;
		if (m_blocks.empty()) {
			r.ok = false;
			r.hasDocument = true;
			r.code = kLldOfferLargerBuffer;
			meta = FailureDocument(kLldOfferLargerBuffer);
			size = 0;
			return r;
		}
		FakeBlock b = std::move(m_blocks.front());
		m_blocks.pop_front();
		boundary = b.boundary;
		if (!b.ok) {
			r.ok = false;
			r.hasDocument = true;
			r.code = b.errorCode;
			r.document = FailureDocument(b.errorCode);
			meta = r.document;
			size = 0;
			return r;
		}
		const size_t n = std::min(size, b.bytes.size());
		std::memcpy(buffer, b.bytes.data(), n);
		size = n;
		meta = b.meta;
		return r;
	}

	// The code Calls() records for a Read.
	static constexpr uint32_t kReadCode = 0xFFFFFFFF;

private:
	mutable std::mutex m_mutex;
	std::condition_variable m_cv;
	std::map<uint32_t, FakeAnswer> m_answers;
	std::deque<FakeBlock> m_blocks;
	std::vector<FakeCall> m_calls;
	bool m_hold = false;
	int m_waiting = 0;
};

// What the scanner objects of a test share, over the scripted driver (a
// fixture's base; the members keep their names in the tests).
struct FakeEnvironment {
	explicit FakeEnvironment(std::u16string devicePath = u"/dev/fake")
	{
		env.driver = &driver;
		env.console = &console;
		env.scan = &scan;
		env.counters = &counters;
		env.devicePath = std::move(devicePath);
	}
	FakeDriver driver;
	FixedConsoleSession console;
	ScanState scan;
	CounterStore counters;
	ScannerEnvironment env;
};

} // namespace m71k::halsvc::test
