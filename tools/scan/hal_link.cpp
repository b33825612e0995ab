/*
 * Finds the HAL service instance for a scanner through the device registry keys, and drives the
 * scanner through the in-process HAL object with the same DriverResult outcomes the driver library
 * gives. Open opens the device and creates the shared raster and metadata buffers. Read then
 * serves blocks from a queue that Fill refills with one service READ of up to kRegions regions,
 * holding back a failure until the regions before it are handed out. FromHal turns every HAL
 * return code into a driver result.
 */
#include "tools/scan/hal_link.h"

#include <unistd.h>
#include <vector>

#include "common/platform/registry.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "halrpc/channel.h"
#include "halrpc/instances.h"

namespace m71k::scan {

namespace {

// The HAL's control codes this link sends.
constexpr int32_t kCodeOpen = 14;
constexpr int32_t kCodeClose = 15;
constexpr int32_t kCodeSupported = 6;
constexpr int32_t kCodeSetCurrent = 8;
constexpr int32_t kCodeCancel = 11;

// Driver codes the scan job knows, for HAL results that carry none.
constexpr uint32_t kCancelled = 31;
constexpr uint32_t kLargerBuffer = 77;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kDoubleFeed = 70;

const std::u16string kRasterName = u"Raster";
const std::u16string kMetaName = u"Meta";

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
	if (a.size() != b.size())
		return false;
	// Folds ASCII letters only.
	auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
	for (size_t i = 0; i < a.size(); ++i)
		if (lower(a[i]) != lower(b[i]))
			return false;
	return true;
}

// The <Result> elements of an operation document, in order.
std::vector<std::u16string> Results(const std::u16string &operation)
{
	std::vector<std::u16string> out;
	MSXML6StoreSTL s;
	// An empty or unparsable document, or one without /Operation/Result, gives no elements; an
	// element whose XML cannot be taken is left out.
	if (operation.empty() || !s.ParseXML(operation) || !s.SetContext(u"/Operation/Result"))
		return out;
	do {
		std::u16string element;
		if (s.GetContextXML(element))
			out.push_back(std::move(element));
	} while (s.SeekNextMatch());
	return out;
}

} // namespace

std::optional<uint32_t> InstanceOfDevice(const std::u16string &devicePath)
{
	RegistryKey classKey;
	if (RegistryKey::Open(Hive::LocalMachine, halrpc::kDeviceClassKey, classKey) != ERROR_SUCCESS)
		return std::nullopt;
	std::vector<std::u16string> names;
	classKey.EnumSubKeys(names);
	for (const auto &name : names) {
		RegistryKey device;
		std::u16string symbolic, clsid;
		if (classKey.OpenSubKey(name, device) != ERROR_SUCCESS ||
		    device.GetString(u"SymbolicName", symbolic) != ERROR_SUCCESS ||
		    !SameIgnoringCase(symbolic, devicePath) || device.GetString(u"HAL_CLSID", clsid) != ERROR_SUCCESS)
			continue;
		// A negative digit means the class id names no instance, and the search goes on to the
		// next matching subkey.
		const int digit = halrpc::InstanceOfClassId(clsid);
		if (digit >= 0)
			return static_cast<uint32_t>(digit);
	}
	return std::nullopt;
}

bool ServiceAnswers(uint32_t digit)
{
	halrpc::HelloRequest hello;
	hello.instanceDigit = digit;
	// digit indexes kInstanceClassIds directly, so it must be an instance digit such as
	// InstanceOfDevice returns.
	hello.clsid = std::u16string(halrpc::kInstanceClassIds[digit]);
	std::unique_ptr<halrpc::Channel> channel;
	if (halrpc::Channel::Connect(halrpc::SocketPath(digit), hello, channel) != S_OK)
		return false;
	channel->Bye();
	return true;
}

HalLink::HalLink(uint32_t digit) : m_digit(digit), m_hal(hal::CreateInProc())
{
}

HalLink::~HalLink()
{
	// Waits for a pending abort to return before m_hal, which the abort uses, is destroyed.
	if (m_aborter.joinable())
		m_aborter.join();
}

lldclient::DriverResult HalLink::FromHal(HRESULT hr, const std::u16string *document)
{
	lldclient::DriverResult r;
	if (hr == S_OK)
		return r;
	r.ok = false;
	if (document) {
		lldclient::DriverResult parsed = lldclient::ParseResultDocument(*document);
		// A document the result parser recognises wins: its code and text are kept, with the whole
		// document attached.
		if (parsed.hasDocument) {
			parsed.ok = false;
			parsed.document = *document;
			return parsed;
		}
	}
	r.hasDocument = true;
	switch (hr) {
	case hal::kHalBusy:
		r.code = kBusy;
		break;
	case E_ABORT:
		r.code = kCancelled;
		break;
	case HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER):
		r.code = kLargerBuffer;
		break;
	default:
		// The outcome table knows the transport's failures (a service
		// that went away) by their HRESULT.
		r.code = static_cast<uint32_t>(hr);
		r.text = "the HAL service answered " + std::to_string(hr);
	}
	return r;
}

lldclient::DriverResult HalLink::Control(int32_t code, const std::u16string *in, std::u16string *out)
{
	Bstr xmlIn = in ? Bstr(*in) : Bstr();
	Bstr xmlOut;
	LynVariant bufIn, bufOut;
	const HRESULT hr = m_hal->Control(code, xmlIn.Get(), xmlOut.Receive(), &bufIn, &bufOut);
	VariantClear(bufOut);
	const std::u16string text(xmlOut.View());
	// The output string is handed out only on success; on failure its text serves as the error
	// document.
	if (out && hr == S_OK)
		*out = text;
	return FromHal(hr, xmlOut.IsNull() ? nullptr : &text);
}

lldclient::DriverResult HalLink::Open(const std::u16string &)
{
	// The device path is not used: the class id that m_digit picks names the device.
	const std::u16string open =
		u"<HAL_CLSID>" + std::u16string(halrpc::kInstanceClassIds[m_digit]) + u"</HAL_CLSID>";
	lldclient::DriverResult r = Control(kCodeOpen, &open, nullptr);
	if (!r.ok)
		return r;
	// The buffers the service reads into; ours, shared with it.
	Bstr raster(kRasterName), meta(kMetaName);
	// The raster buffer holds kRegions regions of kRegionBytes each, 1 MiB in all; the metadata
	// buffer is created only if the raster one was.
	HRESULT hr = m_hal->CreateMMFile(raster.Get(), static_cast<int32_t>(kRegions * kRegionBytes));
	if (hr == S_OK)
		hr = m_hal->CreateMMFile(meta.Get(), static_cast<int32_t>(lynpipe::kMetadataBufferBytes));
	// Fetched whatever hr was; Read fills only when it is set.
	m_raster = m_hal->Buffer(kRasterName);
	return FromHal(hr);
}

lldclient::DriverResult HalLink::Close()
{
	return Control(kCodeClose, nullptr, nullptr);
}

lldclient::DriverResult HalLink::Lock(uint32_t timeoutMs)
{
	uint32_t status = 0;
	return FromHal(m_hal->LockScanner(static_cast<int32_t>(::getpid()), &status, timeoutMs));
}

lldclient::DriverResult HalLink::Unlock()
{
	uint32_t status = 0;
	return FromHal(m_hal->UnlockScanner(&status));
}

lldclient::DriverResult HalLink::Cancel()
{
	return Control(kCodeCancel, nullptr, nullptr);
}

lldclient::DriverResult HalLink::GetSupported(std::u16string &doc)
{
	return Control(kCodeSupported, nullptr, &doc);
}

lldclient::DriverResult HalLink::SetCurrent(const std::u16string &doc)
{
	return Control(kCodeSetCurrent, &doc, nullptr);
}

void HalLink::Interrupt()
{
	// The thread stays joinable until the destructor, so only the first Interrupt on a link sends
	// an abort.
	if (!m_aborter.joinable())
		m_aborter = std::thread([this] { m_hal->AbortRead(); });
}

void HalLink::Fill()
{
	std::vector<lynpipe::Region> regions;
	for (size_t i = 0; i < kRegions; ++i)
		regions.push_back({ i * kRegionBytes, kRegionBytes });
	hal::ReadResult result;
	const HRESULT hr = m_hal->ReadBlocks(kRasterName, kMetaName, 6, regions, result);
	const auto results = result.hasMetadata ? Results(result.metadata.xml) : std::vector<std::u16string>();
	// One metadata element per driver read, in order; a region holds
	// one or more reads of one side (descriptors say how many).
	size_t next = 0;
	for (size_t i = 0; i < result.blocks.size(); ++i) {
		const auto &block = result.blocks[i];
		const size_t reads = block.descriptors.size();
		// The boundary of the last good read: a block that failed
		// carries the failed read's boundary, not its data's.
		const uint32_t boundary = reads > 0 ? block.descriptors.back().boundary : block.boundary;
		Piece piece { regions[i].offset, block.length, boundary, {} };
		// Example: a region with two descriptors takes results next and next + 1; its meta ends as
		// the second one unless the first reported a double feed.
		for (size_t k = 0; k < reads && next < results.size(); ++k, ++next) {
			// The last read's element describes the region; one that
			// reports a kept double feed wins.
			if (piece.meta.empty() || lldclient::ParseResultDocument(piece.meta).code != kDoubleFeed)
				piece.meta = results[next];
		}
		// A read without bytes still carries its boundary (the end of
		// the job may come that way).
		if (reads > 0)
			m_pieces.push_back(std::move(piece));
	}
	if (hr == S_OK)
		return;
	// The failed driver read's own document follows the good ones.
	if (next < results.size()) {
		m_failure = FromHal(hr, &results[next]);
	} else if (!result.blocks.empty() && result.blocks.back().errorCode) {
		lldclient::DriverResult r;
		r.ok = false;
		r.hasDocument = true;
		r.code = result.blocks.back().errorCode;
		m_failure = r;
	} else {
		m_failure = FromHal(hr);
	}
}

lldclient::DriverResult HalLink::Read(ScanBlock &block, std::u16string &meta, uint32_t &boundary)
{
	block.size = 0;
	// Fills only when nothing is queued and no failure waits, so a failure is reported after every
	// piece before it, and the Read after that starts a fresh READ.
	if (m_pieces.empty() && !m_failure && m_raster)
		Fill();
	if (!m_pieces.empty()) {
		Piece piece = std::move(m_pieces.front());
		m_pieces.pop_front();
		// The block points into the shared raster buffer, which the next Fill may overwrite.
		block.data = m_raster->Bytes().data() + piece.offset;
		block.size = piece.length;
		meta = std::move(piece.meta);
		boundary = piece.boundary;
		return {};
	}
	if (m_failure) {
		lldclient::DriverResult r = std::move(*m_failure);
		m_failure.reset();
		return r;
	}
	// Nothing came from a READ: E_UNEXPECTED when the buffer exists, E_FAIL when Open did not
	// create it.
	return FromHal(m_raster ? E_UNEXPECTED : E_FAIL);
}

} // namespace m71k::scan
