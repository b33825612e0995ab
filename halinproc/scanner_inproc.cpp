/*
 * Implements the in-process HAL object, which forwards HAL calls over a halrpc channel to one
 * service instance. Control answers code 0 from the model's class ids and treats code 14 as the
 * open. The open checks the class id in the XML against the model, activates a channel once, and
 * sends the process id before forwarding the request. Every other code is forwarded. LockScanner
 * sets the m_locked flag that every read needs. ReadBlocks and Produce build the same read request
 * against shared memfd buffers (registered by CreateMMFile through code 20) and a metadata buffer
 * whose header is zeroed before each read. The open, the buffer map and the abort source each have
 * their own mutex, and the channel is published through the atomic m_channel.
 */
#include "halinproc/scanner_inproc.h"

#include <cctype>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/diag/functrace.h"
#include "common/diag/listener.h"
#include "common/platform/utf.h"
#include "common/xmlstore/xmlstore.h"
#include "halrpc/client_calls.h"

namespace m71k::hal {

namespace {

constexpr std::u16string_view kLogName = u"CLYNHALScannerInProc Interface";

// Control codes the object itself sends or answers.
constexpr uint8_t kCodeGetScanners = 0;
// These are uint8_t because they are compared with the low byte of the code in the Control switch.
constexpr uint8_t kCodeOpenScanner = 14;
constexpr int32_t kCodeSetCurrent = 8;
constexpr int32_t kCodeCancel = 11;
constexpr int32_t kCodeAllocateVBuff = 20;
constexpr int32_t kCodeReleaseVBuff = 21;
constexpr int32_t kCodeSetProcessId = 35;
constexpr int32_t kProduceLevel = 3;
constexpr uint32_t kBlockStatusAborted = 6;
// A code with the top bit set skips the standard switch. If bit 30 is also set, the code is
// answered E_NOTIMPL without reaching the service.
constexpr uint32_t kExtendedCode = 0x80000000u;
constexpr uint32_t kNotImplementedExtension = 0x40000000u;

// Used for trace text only; a null BSTR shows as "NULL".
std::string Narrow(BSTR s)
{
	return s ? ToUtf8Lossy(U16View(s)) : std::string("NULL");
}

// A null BSTR becomes no text at all, which the service can tell apart from an empty string.
// SysStringLen keeps embedded NULs.
halrpc::Str ToStr(BSTR s)
{
	if (!s)
		return std::nullopt;
	return std::u16string(s, SysStringLen(s));
}

UniqueFd Dup(int fd)
{
	// The duplicate is close-on-exec and travels with the request, while the buffer keeps its own
	// descriptor. A failed fcntl wraps -1.
	return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool IsHex(char16_t c)
{
	// Only ASCII counts as a digit, and the cast keeps isxdigit within its defined range.
	return c < 0x80 && std::isxdigit(static_cast<unsigned char>(c));
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits of
// either case: the syntax of a class id in registry form.
bool IsClassIdText(std::u16string_view t)
{
	// 38 characters are 32 hex digits, 4 dashes and 2 braces.
	if (t.size() != 38 || t.front() != u'{' || t.back() != u'}')
		return false;
	for (size_t i = 1; i < 37; ++i) {
		// The dashes follow groups of 8, 4, 4 and 4 digits.
		const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
		if (dash ? t[i] != u'-' : !IsHex(t[i]))
			return false;
	}
	return true;
}

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i) {
		// Only ASCII A-Z is folded, which is enough for class ids.
		const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; };
		if (lower(a[i]) != lower(b[i]))
			return false;
	}
	return true;
}

std::u16string_view Trim(std::u16string_view t)
{
	// Whitespace around the element text is allowed, so a class id on its own indented line still
	// parses.
	auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
	while (!t.empty() && space(t.front()))
		t.remove_prefix(1);
	while (!t.empty() && space(t.back()))
		t.remove_suffix(1);
	return t;
}

// A buffer name as element text: the name is the caller's, the document
// the service parses.
std::u16string EscapeText(std::u16string_view s)
{
	std::u16string out;
	// Only &, < and > are escaped; quotes need no escaping inside element text.
	for (char16_t c : s) {
		switch (c) {
		case u'&':
			out += u"&amp;";
			break;
		case u'<':
			out += u"&lt;";
			break;
		case u'>':
			out += u"&gt;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

// Hands the metadata the service wrote to the caller: nothing at all when
// the service wrote none, E_FAIL when what it wrote is malformed.
HRESULT TakeMetadata(const lynpipe::VBuffer &buffer, uint64_t written, ReadResult &out)
{
	// written is the byte count the service reported. When it is 0, out is left untouched and
	// hasMetadata stays false.
	if (written == 0)
		return S_OK;
	lynpipe::Metadata meta;
	if (FAILED(lynpipe::ReadMetadata(buffer.Bytes(), meta)))
		return E_FAIL;
	out.metadata = std::move(meta);
	out.hasMetadata = true;
	return S_OK;
}

class SocketActivator final : public IServiceActivator
{
public:
	// Connects to the socket of the instance digit and sends a hello naming both the digit and the
	// class id.
	HRESULT Activate(uint32_t digit, std::u16string_view clsid, std::unique_ptr<halrpc::Channel> &out) override
	{
		halrpc::HelloRequest hello;
		hello.instanceDigit = digit;
		hello.clsid = std::u16string(clsid);
		return halrpc::Channel::Connect(halrpc::SocketPath(digit), hello, out);
	}
};

} // namespace

std::unique_ptr<IServiceActivator> MakeSocketActivator()
{
	return std::make_unique<SocketActivator>();
}

const ModelConstants &M71kModel()
{
	// Built once, on the first call, and shared by every object.
	static const ModelConstants model { halrpc::kModelName, halrpc::kInstanceClassIds, "libM71kCfgUi.so" };
	return model;
}

void StartLibraryListener()
{
	static std::once_flag once;
	// Starts the listener once per process, even when objects are created concurrently from
	// several threads.
	std::call_once(once, [] { diag::StartDiagListener(u"Orvendale", u"M71kIPHAL"); });
}

CLYNHALScannerInProc::CLYNHALScannerInProc(const ModelConstants &model, std::unique_ptr<IServiceActivator> activator)
    : diag::CLogState(kLogName), m_model(model), m_activator(std::move(activator))
{
	diag::CFuncTraceHolder trace;
	trace.Open("ctor<M71kHalInProc>", *this);
}

CLYNHALScannerInProc::~CLYNHALScannerInProc()
{
	M71K_LOG_INFO("~ctor(M71kHalInProc)");
	// The service object goes first (closing the connection is its final
	// release), then what the pipeline gave us. No unlock or close is
	// sent: the service does that for a client that goes.
	m_channel.store(nullptr, std::memory_order_release);
	// The published pointer is cleared before the channel it points at is destroyed.
	m_channelOwner.reset();
	m_abort.reset();
	m_meta.reset();
}

std::u16string CLYNHALScannerInProc::InstanceList() const
{
	// The padding separates the elements. The list has one HALGUID per instance, numbered from 0,
	// each holding that instance's class id.
	const std::u16string pad(31, u' ');
	std::u16string list = u"<HALIDList ScannerModel=\"" + std::u16string(m_model.modelName) + u"\">";
	for (uint32_t n = 0; n < halrpc::kInstanceCount; ++n)
		list += pad + u"<HALGUID ID=\"" + ToUtf16Lossy(std::to_string(n)) + u"\">" +
			std::u16string(m_model.instanceClassIds[n]) + u"</HALGUID>";
	return list + pad + u"</HALIDList>";
}

HRESULT CLYNHALScannerInProc::Control(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn,
				      LynVariant *pvBufOut)
{
	HRESULT hr = S_OK;
	diag::CFuncTraceHolder trace;
	if (trace.Open("raw_Control", *this))
		trace->BindResult(
			hr, "lCC = 0x%08X, strXMLIn = \"%s\", strXMLOut = 0x%08X, pvBufIn = 0x%08X, pvBufOut = 0x%08X",
			static_cast<uint32_t>(lCC), Narrow(strXMLIn).c_str(),
			static_cast<uint32_t>(reinterpret_cast<uintptr_t>(strXMLOut)),
			static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvBufIn)),
			static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvBufOut)));
	// Missing out-pointers fail before any code is looked at, code 0 included.
	if (!strXMLOut || !pvBufIn || !pvBufOut) {
		M71K_LOG_ERROR("NULL argument error");
		return hr = E_FAIL;
	}
	const auto code = static_cast<uint32_t>(lCC);
	// The low byte selects the code, bits 8-23 carry a value and the top byte carries flags. For
	// example, 0x0000010E has low byte 0x0E, so it is an open.
	if (!(code & kExtendedCode)) {
		M71K_LOG_INFO("STANDARD CONTROL CODE: CC = 0x%02X, Flags = 0x%02X, Value = 0x%04X", code & 0xFF,
			      code >> 24, (code >> 8) & 0xFFFF);
		switch (code & 0xFF) {
		case kCodeGetScanners:
			*strXMLOut = Bstr(InstanceList()).Detach();
			// Detach gives the BSTR to the caller; a null result means the allocation failed.
			return hr = *strXMLOut ? S_OK : E_OUTOFMEMORY;
		case kCodeOpenScanner:
			return hr = OpenRequest(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
		default:
			if (!Channel())
				return hr = E_NOTIMPL;
			return hr = Forward(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
		}
	}
	if (code & kNotImplementedExtension)
		return hr = E_NOTIMPL;
	if (!Channel()) {
		M71K_LOG_ERROR("No HAL Service opened");
		return hr = E_FAIL;
	}
	return hr = Forward(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
}

HRESULT CLYNHALScannerInProc::Forward(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn,
				      LynVariant *pvBufOut, UniqueFd fd)
{
	// Both variants travel in wire form; pvBufOut is sent too, because the service may read what
	// it holds.
	halrpc::ControlRequest request;
	request.code = lCC;
	request.xmlIn = ToStr(strXMLIn);
	request.bufIn = halrpc::ToWire(*pvBufIn);
	request.bufOut = halrpc::ToWire(*pvBufOut);
	request.fd = std::move(fd);
	halrpc::ControlReply reply;
	HRESULT hr = Channel()->Control(std::move(request), reply);
	*strXMLOut = reply.xmlOut ? SysAllocStringLen(reply.xmlOut->data(), static_cast<uint32_t>(reply.xmlOut->size()))
				  : nullptr;
	// pvBufOut is replaced only when the service returned a variant that converts; its old
	// contents are cleared first. Otherwise the caller's variant is left untouched. *strXMLOut is
	// set whatever hr is.
	if (reply.bufOut.vt != VT_EMPTY) {
		LynVariant out;
		if (SUCCEEDED(halrpc::FromWire(reply.bufOut, out))) {
			VariantClear(*pvBufOut);
			*pvBufOut = out;
		}
	}
	if (FAILED(hr))
		M71K_LOG_ERROR("CLYNHALScannerInProc::raw_Control HAL Service threw exception 0x%08X on Control",
			       static_cast<uint32_t>(hr));
	return hr;
}

HRESULT CLYNHALScannerInProc::SendProcessId(halrpc::Channel &channel)
{
	// The process id is sent as a VT_UI4 under code 35.
	const HRESULT hr = halrpc::CallControl(channel, kCodeSetProcessId, std::nullopt,
					       halrpc::UI4(static_cast<uint32_t>(::getpid())));
	// Only S_OK counts, so a positive result such as 12 leaves the flag clear and the next open
	// tries again.
	m_processIdSent = hr == S_OK;
	return hr;
}

int CLYNHALScannerInProc::InstanceOf(std::u16string_view clsid) const
{
	// The index is the instance digit used for the socket. The match ignores case, so a lower-case
	// id from the caller still matches.
	for (size_t n = 0; n < m_model.instanceClassIds.size(); ++n)
		if (SameIgnoringCase(clsid, m_model.instanceClassIds[n]))
			return static_cast<int>(n);
	return -1;
}

HRESULT CLYNHALScannerInProc::OpenRequest(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn,
					  LynVariant *pvBufOut)
{
	// Serializes opens, so two threads cannot both activate a channel or send the process id
	// twice.
	std::lock_guard lock(m_openMutex);
	MSXML6StoreSTL store;
	if (!strXMLIn || !store.ParseXML(std::u16string_view(strXMLIn, SysStringLen(strXMLIn))) ||
	    !store.SeekRootNode()) {
		M71K_LOG_ERROR("Couldn't seek to XML root");
		return E_FAIL;
	}
	std::u16string text;
	// The root element's text, e.g. the id inside <HAL_CLSID>, possibly with whitespace that Trim
	// removes.
	store.GetText(text);
	const std::u16string_view id = Trim(text);
	if (!IsClassIdText(id)) {
		M71K_LOG_ERROR("Couldn't parse a CLSID from XML");
		return E_FAIL;
	}
	m_clsid = std::u16string(id);
	const std::string idText = ToUtf8Lossy(m_clsid);
	// Only this model's instance classes: the object starts no other
	// program's server.
	const int digit = InstanceOf(id);
	if (digit < 0) {
		M71K_LOG_ERROR("Couldn't CoCreate a \"%s\"", idText.c_str());
		return REGDB_E_CLASSNOTREG;
	}
	halrpc::Channel *channel = Channel();
	if (channel && digit != m_instance) {
		// The object serves one instance for its life; forwarding this
		// request to it would open the wrong scanner.
		M71K_LOG_ERROR("Open request for \"%s\", but this object serves instance %d", idText.c_str(),
			       m_instance);
		return E_FAIL;
	}
	if (!channel) {
		std::unique_ptr<halrpc::Channel> made;
		const HRESULT hr = m_activator->Activate(static_cast<uint32_t>(digit),
							 m_model.instanceClassIds[static_cast<size_t>(digit)], made);
		if (FAILED(hr)) {
			M71K_LOG_ERROR("Couldn't CoCreate a \"%s\"", idText.c_str());
			return hr;
		}
		// The owner is stored before the raw pointer is published with release order, so a thread
		// that reads m_channel sees a fully made channel.
		m_channelOwner = std::move(made);
		m_instance = digit;
		channel = m_channelOwner.get();
		m_channel.store(channel, std::memory_order_release);
	}
	// Until the service knows our process it refuses our locks; a failed
	// attempt is made again by the next open.
	if (!m_processIdSent) {
		if (const HRESULT hr = SendProcessId(*channel); hr != S_OK) {
			M71K_LOG_ERROR("Couldn't CoCreate a \"%s\"", idText.c_str());
			return hr;
		}
	}
	M71K_LOG_INFO("HAL Service Opened - \"%s\"", idText.c_str());
	// The open request itself goes to the service only after the connection and the process id are
	// in place.
	return Forward(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
}

HRESULT CLYNHALScannerInProc::LockScanner(int32_t pid, uint32_t *status, uint32_t timeoutMs)
{
	M71K_LOG_INFO("LockScanner Entered");
	M71K_LOG_INFO("LockScanner Params: PID = 0x%08X, DWORD dwTimeout = %d", static_cast<uint32_t>(pid),
		      static_cast<int32_t>(timeoutMs));
	// These checks run before the channel is looked at. Without a channel, the result is
	// E_NOTIMPL.
	if (pid == 0 || !status)
		return E_INVALIDARG;
	HRESULT hr = E_NOTIMPL;
	if (halrpc::Channel *channel = Channel()) {
		// Locks and unlocks through this object are serialized.
		std::lock_guard lock(m_lockMutex);
		*status = 0;
		// Set whatever the outcome: the service refuses a read of an
		// object it did not lock anyway.
		m_locked.store(true);
		hr = channel->Lock(pid, timeoutMs, *status);
		if (FAILED(hr))
			M71K_LOG_ERROR("CLYNHALScannerInProc::raw_LockScanner HAL Service threw exception 0x%08X on "
				       "LockScanner",
				       static_cast<uint32_t>(hr));
	}
	M71K_LOG_INFO("LockScanner Exit. [0x%08X]", *status);
	return hr;
}

HRESULT CLYNHALScannerInProc::UnlockScanner(uint32_t *status)
{
	M71K_LOG_INFO("UnlockScanner Entered");
	if (!status)
		return E_INVALIDARG;
	// m_locked is true only after a LockScanner that reached a channel, so an unlock without one
	// is E_FAIL.
	if (!m_locked.load())
		return E_FAIL;
	halrpc::Channel *channel = Channel();
	if (!channel)
		return E_NOTIMPL;
	HRESULT hr;
	{
		std::lock_guard lock(m_lockMutex);
		*status = 0;
		hr = channel->Unlock(*status);
		// Only S_OK clears the flag; a positive result such as 170 leaves the object counted as
		// locked.
		if (hr == S_OK)
			m_locked.store(false);
		else if (FAILED(hr))
			M71K_LOG_ERROR("CLYNHALScannerInProc::raw_UnlockScanner HAL Service threw exception 0x%08X on "
				       "UnlockScanner",
				       static_cast<uint32_t>(hr));
	}
	M71K_LOG_INFO("UnlockScanner Exit. [0x%08X]", *status);
	return hr;
}

HRESULT CLYNHALScannerInProc::ReadRequest(halrpc::ReadRequest request, halrpc::ReadReply &reply)
{
	// Both checks run locally, before any round trip; level 0 or 7, for example, returns
	// kHalBadLevel.
	if (!m_locked.load())
		return kHalNotLocked;
	if (request.level < 1 || request.level > 6)
		return kHalBadLevel;
	halrpc::Channel *channel = Channel();
	if (!channel)
		return E_UNEXPECTED;
	const HRESULT hr = channel->Read(std::move(request), reply);
	if (FAILED(hr))
		M71K_LOG_ERROR("CLYNHALScannerInProc::raw_Read HAL Service threw exception 0x%08X on Read",
			       static_cast<uint32_t>(hr));
	return hr;
}

HRESULT CLYNHALScannerInProc::Read(BSTR strMMRasterName, BSTR strMMMetaData, int32_t lSessionBoundary)
{
	HRESULT hr = S_OK;
	diag::CFuncTraceHolder trace;
	if (trace.Open("raw_Read", *this))
		trace->BindResult(hr, "strMMRasterName = %s, strMMMetaData = %s, lSessionBoundary = 0x%08X",
				  Narrow(strMMRasterName).c_str(), Narrow(strMMMetaData).c_str(),
				  static_cast<uint32_t>(lSessionBoundary));
	// Read is ReadBlocks with the whole raster buffer and the results thrown away.
	ReadResult ignored;
	return hr = ReadBlocks(U16View(strMMRasterName), strMMMetaData ? U16View(strMMMetaData) : kNoMetadata,
			       lSessionBoundary, {}, ignored);
}

HRESULT CLYNHALScannerInProc::ReadBlocks(std::u16string_view rasterName, std::u16string_view metaName, int32_t level,
					 std::span<const lynpipe::Region> regions, ReadResult &out)
{
	// Cleared, so nothing from an earlier read survives a failed one.
	out = {};
	halrpc::ReadRequest request;
	request.level = level;
	request.rasterName = std::u16string(rasterName);
	// A buffer of ours is read as the regions asked for (the whole
	// buffer by default); any other name is the service's own block.
	if (const auto raster = Buffer(rasterName)) {
		// For a 1 MiB buffer of ours with no regions given, one region {0, 1048576} is sent.
		if (regions.empty())
			request.regions.push_back({ 0, raster->Size() });
		else
			request.regions.assign(regions.begin(), regions.end());
	}
	std::shared_ptr<lynpipe::VBuffer> meta;
	// An empty name and "None" both ask for no metadata.
	if (metaName.empty() || metaName == kNoMetadata) {
		request.metaName = std::u16string(kNoMetadata);
	} else {
		request.metaName = std::u16string(metaName);
		meta = Buffer(metaName);
		// A read that writes no metadata must not leave the last one
		// to be taken for its own.
		if (meta)
			lynpipe::ClearMetadataHeader(meta->Bytes());
	}
	halrpc::ReadReply reply;
	HRESULT hr = ReadRequest(std::move(request), reply);
	// Blocks are kept whatever hr is, as far as the read came.
	out.blocks = std::move(reply.blocks);
	// Metadata is not taken after an abort. Malformed metadata turns only a success into E_FAIL: a
	// positive 12 (which SUCCEEDED) becomes E_FAIL, while an earlier failure stays.
	if (meta && hr != E_ABORT && FAILED(TakeMetadata(*meta, reply.metaBytes, out)) && SUCCEEDED(hr)) {
		M71K_LOG_ERROR("The service's metadata is malformed");
		hr = E_FAIL;
	}
	return hr;
}

HRESULT CLYNHALScannerInProc::AbortRead()
{
	halrpc::Channel *channel = Channel();
	// Without a channel no read can run, hence S_FALSE.
	return channel ? channel->Abort(halrpc::Op::Read) : S_FALSE;
}

HRESULT CLYNHALScannerInProc::SendHALControl(int32_t lControlCode, BSTR strXMLIn)
{
	HRESULT hr = S_OK;
	diag::CFuncTraceHolder trace;
	if (trace.Open("SendHALControl", *this))
		trace->BindResult(hr,
				  "lControlCode = [0x%08X], strXMLIn=%s, pstrXMLOut=[0x%08X], pvBufIn=[0x%08X], "
				  "pvBufOut=[0x%08X]",
				  static_cast<uint32_t>(lControlCode), Narrow(strXMLIn).c_str(), 0u, 0u, 0u);
	LynVariant in, out;
	Bstr xmlOut;
	// Going through Control applies its code checks. Empty variants stand in for the caller's; any
	// XML answer is logged and dropped.
	hr = Control(lControlCode, strXMLIn, xmlOut.Receive(), &in, &out);
	if (!xmlOut.IsNull())
		M71K_LOG_WARN("SendHALControl losing orphaned XML output: %s", xmlOut.Utf8().c_str());
	VariantClear(in);
	VariantClear(out);
	return hr;
}

HRESULT CLYNHALScannerInProc::CreateMMFile(BSTR strName, int32_t lReqSize)
{
	HRESULT hr = S_OK;
	diag::CFuncTraceHolder trace;
	if (trace.Open("CreateMMFile", *this))
		trace->BindResult(hr, "strName = %s, lReqSize = %d", Narrow(strName).c_str(), lReqSize);
	if (!Channel())
		return hr = E_NOTIMPL;
	// The name must be non-empty and the size positive, checked only once a channel exists.
	if (!strName || SysStringLen(strName) == 0 || lReqSize <= 0)
		return hr = E_INVALIDARG;
	const std::u16string name(strName, SysStringLen(strName));
	std::shared_ptr<lynpipe::VBuffer> buffer;
	if (hr = lynpipe::VBuffer::Create(ToUtf8Lossy(name), static_cast<uint64_t>(lReqSize), buffer); FAILED(hr))
		return hr;
	const Bstr xml(halrpc::BufferParameters(EscapeText(name), static_cast<uint64_t>(lReqSize)));
	LynVariant in, out;
	Bstr xmlOut;
	// The service receives a duplicate of the memfd. The buffer is registered locally only on
	// S_OK; otherwise it is dropped when this function returns.
	hr = Forward(kCodeAllocateVBuff, xml.Get(), xmlOut.Receive(), &in, &out, Dup(buffer->Fd()));
	VariantClear(out);
	if (hr == S_OK) {
		std::lock_guard lock(m_buffersMutex);
		m_buffers[name] = std::move(buffer);
	}
	return hr;
}

HRESULT CLYNHALScannerInProc::ReleaseMMFile(BSTR strName)
{
	HRESULT hr = S_OK;
	diag::CFuncTraceHolder trace;
	if (trace.Open("ReleaseMMFile", *this))
		trace->BindResult(hr, "strName = %s", Narrow(strName).c_str());
	// A null name is sent as an empty name.
	const std::u16string name = strName ? std::u16string(strName, SysStringLen(strName)) : std::u16string();
	const Bstr xml(u"<Parameters><MMFName>" + EscapeText(name) + u"</MMFName></Parameters>");
	hr = SendHALControl(kCodeReleaseVBuff, xml.Get());
	// On failure the local registration and its mapping stay.
	if (hr == S_OK) {
		std::lock_guard lock(m_buffersMutex);
		m_buffers.erase(name);
	}
	return hr;
}

std::shared_ptr<lynpipe::VBuffer> CLYNHALScannerInProc::Buffer(std::u16string_view name) const
{
	std::lock_guard lock(m_buffersMutex);
	const auto it = m_buffers.find(name);
	// A shared pointer is returned, so the mapping stays valid after a later ReleaseMMFile.
	return it == m_buffers.end() ? nullptr : it->second;
}

HRESULT CLYNHALScannerInProc::DLLPath(BSTR *strDLLPath)
{
	HRESULT hr = S_OK;
	diag::CFuncTraceHolder trace;
	if (trace.Open("raw_DLLPath", *this))
		trace->BindResult(hr, "strDLLPath = 0x%08X",
				  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(strDLLPath)));
	if (!strDLLPath)
		return hr = E_FAIL;
	Dl_info info {};
	// dladdr on a function of this library yields this library's own file path.
	if (!::dladdr(reinterpret_cast<const void *>(&StartLibraryListener), &info) || !info.dli_fname)
		return hr = E_FAIL;
	const std::string path = info.dli_fname;
	// The directory is kept with its trailing slash: "/a/b/libM71kHalInProc.so" becomes "/a/b/"
	// followed by the panel file name.
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return hr = E_FAIL;
	*strDLLPath = Bstr(ToUtf16Lossy(path.substr(0, slash + 1) + std::string(m_model.panelFileName))).Detach();
	return hr = *strDLLPath ? S_OK : E_OUTOFMEMORY;
}

HRESULT CLYNHALScannerInProc::Configure(void *, IModule *precursor, void *,
					std::shared_ptr<lynpipe::AbortSource> abortSource, BSTR strSettings)
{
	HRESULT hr = S_OK;
	diag::CFuncTraceHolder trace;
	if (trace.Open("Configure", *this))
		trace->BindResult(hr, "modPrecursor = 0x%08X, strSettings = 0x%08X",
				  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(precursor)),
				  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(strSettings)));
	// m_openMutex also guards m_meta, which Produce reads under the same mutex.
	std::lock_guard lock(m_openMutex);
	{
		// Exactly the one given (null too); the old one is released
		// after it is no longer reachable.
		std::shared_ptr<lynpipe::AbortSource> old;
		// old is declared before the guard, so the guard is released first and the old source is
		// dropped outside m_abortMutex.
		std::lock_guard abortLock(m_abortMutex);
		old = std::exchange(m_abort, std::move(abortSource));
	}
	// The abort source was already replaced, even when the arguments are refused here.
	if (precursor) {
		M71K_LOG_ERROR("Source module with a Precursor is not a valid configuration");
		return hr = E_INVALIDARG;
	}
	if (!strSettings) {
		M71K_LOG_ERROR("No configuration information provided");
		return hr = E_INVALIDARG;
	}
	hr = SendHALControl(kCodeSetCurrent, strSettings);
	if (hr != S_OK)
		M71K_LOG_ERROR("Failed setting current HAL Configuration");
	// The metadata buffer is made only once; later calls return the settings result alone.
	if (m_meta)
		return hr;
	// Each object has a buffer of its own; the label only names it in
	// /proc for whoever looks.
	const std::string label = "Meta-" + std::to_string(::getpid()) + "-" + std::to_string(++m_labelCounter);
	if (const HRESULT made = lynpipe::VBuffer::Create(label, lynpipe::kMetadataBufferBytes, m_meta); FAILED(made)) {
		M71K_LOG_ERROR("Problem allocating buffer");
		// Cleared so that the next Configure tries to make the buffer again.
		m_meta.reset();
		return hr = made;
	}
	// A refusal of the settings stays the result: the scan must not run
	// with the old settings as if the new ones held.
	return hr;
}

HRESULT CLYNHALScannerInProc::Produce(lynpipe::RasterBlock *block)
{
	HRESULT hr = E_FAIL;
	diag::CFuncTraceHolder trace;
	if (trace.Open("Produce", *this))
		trace->BindResult(hr, "plData = 0x%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)));
	if (!block) {
		M71K_LOG_ERROR("The Payload is invalid");
		return hr = E_INVALIDARG;
	}
	std::shared_ptr<lynpipe::VBuffer> meta;
	{
		std::lock_guard lock(m_openMutex);
		// Takes a snapshot, so a concurrent Configure cannot change which buffer this read uses.
		meta = m_meta;
	}
	halrpc::ReadRequest request;
	request.level = kProduceLevel;
	request.rasterName = u"Raster";
	// The block's own buffer goes to the service as a descriptor under the fixed name "Raster",
	// not through a CreateMMFile registration.
	request.rasterFd = Dup(block->Buffer().Fd());
	request.regions = block->Regions();
	request.metaName = std::u16string(meta ? u"Meta" : kNoMetadata);
	if (meta) {
		// The header is zeroed, as in ReadBlocks, so that stale metadata is not taken for this
		// read's.
		lynpipe::ClearMetadataHeader(meta->Bytes());
		request.metaFd = Dup(meta->Fd());
	}
	halrpc::ReadReply reply;
	hr = ReadRequest(std::move(request), reply);
	// The block takes up what the service recorded, whatever the result.
	if (FAILED(block->SetResults(std::move(reply.blocks))) && SUCCEEDED(hr))
		hr = E_FAIL;
	// Malformed metadata returns at once, so the abort check below is skipped in that case.
	if (meta && hr != E_ABORT) {
		ReadResult taken;
		if (FAILED(TakeMetadata(*meta, reply.metaBytes, taken))) {
			M71K_LOG_ERROR("The service's metadata is malformed");
			return hr = E_FAIL;
		}
		if (taken.hasMetadata) {
			auto &m = taken.metadata;
			block->SetMetadataText(std::move(m.xml));
			switch (m.kind) {
			case lynpipe::SideKind::Front:
				block->SetFrontSideData(std::move(m.side));
				break;
			case lynpipe::SideKind::Back:
				block->SetBackSideData(std::move(m.side));
				break;
			case lynpipe::SideKind::Both: {
				// The side data is split in half. 10 bytes give front 0-5 and back 5-10; 11 bytes
				// give a 5-byte front and a 6-byte back.
				const auto half = static_cast<std::ptrdiff_t>(m.side.size() / 2);
				block->SetFrontSideData({ m.side.begin(), m.side.begin() + half });
				block->SetBackSideData({ m.side.begin() + half, m.side.end() });
				break;
			}
			}
		}
	}
	std::shared_ptr<lynpipe::AbortSource> abort;
	{
		std::lock_guard lock(m_abortMutex);
		// A copy, so a Configure on another thread cannot drop the source while it is checked.
		abort = m_abort;
	}
	// An abort is noticed only after the read has returned. The cancel (code 11) result is
	// ignored, and E_ABORT replaces any earlier result.
	if (abort && abort->AbortRequested()) {
		SendHALControl(kCodeCancel, nullptr);
		block->SetStatus(kBlockStatusAborted);
		hr = E_ABORT;
	}
	return hr;
}

CLYNHALM71kInProc::CLYNHALM71kInProc(std::unique_ptr<IServiceActivator> activator)
    : CLYNHALScannerInProc(M71kModel(), std::move(activator))
{
}

std::unique_ptr<IHalInProc> CreateInProc()
{
	// The listener is running before the first object exists.
	StartLibraryListener();
	return std::make_unique<CLYNHALM71kInProc>();
}

} // namespace m71k::hal
