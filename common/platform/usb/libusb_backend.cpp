/*
 * Opens a scanner through libusb by matching vendor, product and instance, and claims the first
 * interface that has bulk-in, bulk-out and interrupt-in endpoints. Each transfer is submitted
 * asynchronously, and the calling thread pumps libusb events until that transfer completes. Open
 * handles sit in a process-wide table keyed by bus and address, so backends that name the same
 * device share one SharedHandle and its claim. Close removes the table entry only when the last
 * holder lets go. Run publishes its in-flight transfer under m_activeLock, which lets Cancel and
 * Shutdown on other threads cancel it.
 */
#include "common/platform/usb/libusb_backend.h"

#include <libusb.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace m71k::usb {

namespace {

constexpr DWORD kErrorMoreData = 234; // ERROR_MORE_DATA: the device sent more than asked

// The process's libusb context: made on first use, kept for the process's
// life (libusb_exit while another thread might still use it is unsafe,
// and a context costs nothing idle).
libusb_context *Context()
{
	// The lambda runs once, on the first call, as a function-local static. If libusb_init fails,
	// the null is kept, and every later Open then returns ERROR_FILE_NOT_FOUND.
	static libusb_context *ctx = [] {
		libusb_context *c = nullptr;
		return libusb_init(&c) == 0 ? c : nullptr;
	}();
	return ctx;
}

// Joins the port numbers from the root hub down with dots: ports 2 then 4 give "2.4". A negative
// count from libusb leaves the loop unentered and gives an empty chain.
std::string PortChain(libusb_device *dev)
{
	uint8_t ports[8];
	const int n = libusb_get_port_numbers(dev, ports, sizeof(ports));
	std::string chain;
	for (int i = 0; i < n; ++i) {
		if (i)
			chain += '.';
		chain += std::to_string(ports[i]);
	}
	return chain;
}

std::string ReadSerial(libusb_device_handle *h, uint8_t index)
{
	// Descriptor index 0 means the device has no serial string, so no request is sent. An empty
	// result makes Open fall back to the port-based instance.
	if (index == 0)
		return {};
	unsigned char buf[256];
	const int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof(buf));
	return n > 0 ? std::string(reinterpret_cast<char *>(buf), size_t(n)) : std::string();
}

// Bus and address of an open device: the key of the shared handle table.
using DeviceKey = std::pair<uint8_t, uint8_t>;

} // namespace

struct SharedHandle {
	libusb_device_handle *handle = nullptr;
	Endpoints ep;
	std::string instance;
	DeviceKey key;

	// Runs when the last shared_ptr goes away. It releases the claimed interface before closing
	// the handle.
	~SharedHandle()
	{
		if (handle) {
			libusb_release_interface(handle, ep.interfaceNumber);
			libusb_close(handle);
		}
	}
};

namespace {

// Open devices of this process, so several backends share one claim.
// Guards the table only; entries die with their last backend.
std::mutex g_openLock;
// The map holds weak_ptrs, so the table alone never keeps a device open; an expired entry is
// passed over by Open and overwritten by the next claim.
std::map<DeviceKey, std::weak_ptr<SharedHandle>> g_open;

} // namespace

DWORD MapLibusbError(int e)
{
	switch (e) {
	case LIBUSB_SUCCESS:
		return ERROR_SUCCESS;
	case LIBUSB_ERROR_TIMEOUT:
		return WAIT_TIMEOUT;
	case LIBUSB_ERROR_NO_DEVICE:
		return ERROR_DEVICE_NOT_CONNECTED;
	case LIBUSB_ERROR_PIPE:
		return ERROR_GEN_FAILURE;
	case LIBUSB_ERROR_ACCESS:
		return ERROR_ACCESS_DENIED;
	case LIBUSB_ERROR_BUSY:
		return ERROR_BUSY;
	case LIBUSB_ERROR_NOT_FOUND:
		return ERROR_FILE_NOT_FOUND;
	case LIBUSB_ERROR_INTERRUPTED:
		return ERROR_OPERATION_ABORTED;
	case LIBUSB_ERROR_OVERFLOW:
		return kErrorMoreData;
	case LIBUSB_ERROR_NO_MEM:
		return ERROR_NOT_ENOUGH_MEMORY;
	case LIBUSB_ERROR_INVALID_PARAM:
		return ERROR_INVALID_PARAMETER;
	case LIBUSB_ERROR_NOT_SUPPORTED:
		return ERROR_NOT_SUPPORTED;
	// IO and OTHER fold into ERROR_GEN_FAILURE, the same number a stall gets, so callers cannot
	// tell them apart.
	default: // LIBUSB_ERROR_IO, LIBUSB_ERROR_OTHER
		return ERROR_GEN_FAILURE;
	}
}

DWORD MapTransferStatus(int status)
{
	switch (status) {
	case LIBUSB_TRANSFER_COMPLETED:
		return ERROR_SUCCESS;
	case LIBUSB_TRANSFER_TIMED_OUT:
		return WAIT_TIMEOUT;
	case LIBUSB_TRANSFER_CANCELLED:
		return ERROR_OPERATION_ABORTED;
	case LIBUSB_TRANSFER_STALL:
		return ERROR_GEN_FAILURE;
	case LIBUSB_TRANSFER_NO_DEVICE:
		return ERROR_DEVICE_NOT_CONNECTED;
	case LIBUSB_TRANSFER_OVERFLOW:
		return kErrorMoreData;
	default: // LIBUSB_TRANSFER_ERROR
		return ERROR_GEN_FAILURE;
	}
}

std::optional<Endpoints> SelectEndpoints(std::span<const uint8_t> d)
{
	// Configuration descriptor: 9 bytes, wTotalLength at 2..3, then
	// interface (type 4) and endpoint (type 5) descriptors among others.
	if (d.size() < 9 || d[0] < 9 || d[1] != LIBUSB_DT_CONFIG)
		return std::nullopt;
	// wTotalLength bounds the walk, but never beyond the bytes supplied. For example, wTotalLength
	// 32 with only 25 bytes given walks 25 bytes.
	const size_t total = std::min<size_t>(d.size(), size_t(d[2] | d[3] << 8));
	std::optional<Endpoints> current;
	auto complete = [](const std::optional<Endpoints> &e) {
		return e && e->bulkIn && e->bulkOut && e->interruptIn;
	};
	// Each descriptor begins with its length and type, and the walk steps by length. An
	// interface's endpoints are therefore the endpoint descriptors after it, up to the next
	// interface. Endpoints before any interface and other descriptor types are skipped.
	for (size_t pos = d[0]; pos + 2 <= total;) {
		const uint8_t len = d[pos];
		const uint8_t type = d[pos + 1];
		if (len < 2 || pos + len > total)
			return std::nullopt; // malformed: a descriptor runs past the end
		if (type == LIBUSB_DT_INTERFACE) {
			// A new interface descriptor closes the previous one. If the previous one already has
			// all three endpoints it is returned, which makes the first qualifying interface or
			// alternate setting win.
			if (complete(current))
				return current;
			if (len < 9)
				return std::nullopt;
			current = Endpoints {};
			current->interfaceNumber = d[pos + 2];
			current->altSetting = d[pos + 3];
		} else if (type == LIBUSB_DT_ENDPOINT && current) {
			if (len < 7)
				return std::nullopt;
			const uint8_t addr = d[pos + 2];
			// The low two bits of bmAttributes give the transfer type, and bit 7 of the address
			// gives the direction. For example, address 0x81 with attributes 0x02 is bulk-in
			// endpoint 1. Only the first endpoint of each kind is kept.
			const uint8_t attr = d[pos + 3] & 0x03;
			const uint16_t maxPacket = uint16_t(d[pos + 4] | d[pos + 5] << 8);
			const bool in = (addr & 0x80) != 0;
			if (attr == LIBUSB_TRANSFER_TYPE_BULK && in && !current->bulkIn) {
				current->bulkIn = addr;
				current->bulkInMaxPacket = maxPacket;
			} else if (attr == LIBUSB_TRANSFER_TYPE_BULK && !in && !current->bulkOut) {
				current->bulkOut = addr;
			} else if (attr == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && !current->interruptIn) {
				current->interruptIn = addr;
			}
		}
		pos += len;
	}
	// No interface descriptor follows the last interface, so it is checked here.
	return complete(current) ? current : std::nullopt;
}

LibusbBackend::LibusbBackend(DevicePath path) : m_path(std::move(path))
{
}

LibusbBackend::~LibusbBackend()
{
	Close();
}

DWORD LibusbBackend::Open()
{
	if (m_handle)
		return ERROR_SUCCESS;
	libusb_context *ctx = Context();
	if (!ctx)
		return ERROR_FILE_NOT_FOUND;
	libusb_device **list = nullptr;
	const ssize_t count = libusb_get_device_list(ctx, &list);
	if (count < 0)
		return MapLibusbError(int(count));

	DWORD result = ERROR_FILE_NOT_FOUND;
	// The lock is held for the whole scan, so two backends opening the same device cannot both
	// claim it; the second one finds the first one's table entry.
	std::lock_guard lock(g_openLock);
	for (ssize_t i = 0; i < count && !m_handle; ++i) {
		libusb_device *dev = list[i];
		libusb_device_descriptor desc;
		if (libusb_get_device_descriptor(dev, &desc) != 0 || desc.idVendor != m_path.vendorId ||
		    desc.idProduct != m_path.productId)
			continue;
		const DeviceKey key { libusb_get_bus_number(dev), libusb_get_device_address(dev) };
		if (auto it = g_open.find(key); it != g_open.end()) {
			// A live entry with the same instance is joined: this backend shares the existing
			// claim, and nothing new is opened.
			if (auto shared = it->second.lock(); shared && shared->instance == m_path.instance) {
				m_handle = std::move(shared);
				break;
			}
		}
		const std::string portInstance = InstanceFromPort(key.first, PortChain(dev));
		libusb_device_handle *h = nullptr;
		// A device that cannot be opened is skipped, but its error is kept in result. If no device
		// matches, Open returns that error rather than ERROR_FILE_NOT_FOUND.
		if (const int rc = libusb_open(dev, &h); rc != 0) {
			result = MapLibusbError(rc);
			continue;
		}
		std::string instance = InstanceFromSerial(ReadSerial(h, desc.iSerialNumber));
		if (instance.empty())
			instance = portInstance;
		// A different instance is another scanner of the same model. It is closed, and result is
		// left as it was.
		if (instance != m_path.instance) {
			libusb_close(h);
			continue;
		}
		// The 9-byte header is read first, because bytes 2..3 hold wTotalLength. The descriptor is
		// then read again at that size (for example, 39 bytes). A first read of fewer than 4 bytes
		// skips the second read.
		std::vector<uint8_t> config(9);
		int rc = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, config.data(), int(config.size()));
		if (rc >= 4) {
			config.resize(size_t(config[2] | config[3] << 8));
			rc = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, config.data(), int(config.size()));
		}
		std::optional<Endpoints> ep;
		if (rc > 0)
			ep = SelectEndpoints(std::span(config.data(), size_t(rc)));
		if (!ep) {
			libusb_close(h);
			result = ERROR_NOT_SUPPORTED;
			continue;
		}
		// Lets libusb detach a bound kernel driver when the interface is claimed. The alternate
		// setting is set only when it is nonzero, because setting 0 is in effect after the claim.
		libusb_set_auto_detach_kernel_driver(h, 1);
		rc = libusb_claim_interface(h, ep->interfaceNumber);
		if (rc == 0 && ep->altSetting != 0)
			rc = libusb_set_interface_alt_setting(h, ep->interfaceNumber, ep->altSetting);
		if (rc != 0) {
			libusb_close(h);
			result = MapLibusbError(rc);
			continue;
		}
		auto shared = std::make_shared<SharedHandle>();
		shared->handle = h;
		shared->ep = *ep;
		shared->instance = instance;
		shared->key = key;
		// Registers the handle while g_openLock is still held, so other backends can find and join
		// it from then on.
		g_open[key] = shared;
		m_handle = std::move(shared);
	}
	libusb_free_device_list(list, 1);
	if (m_handle) {
		// A successful Open clears a Shutdown left over from the previous session, so transfers
		// run again.
		m_shutdown = false;
		return ERROR_SUCCESS;
	}
	return result;
}

void LibusbBackend::Close()
{
	std::lock_guard lock(g_openLock);
	// use_count 1 means this backend is the last holder. Only then is the table entry erased, and
	// the reset below runs the SharedHandle destructor. Holding the lock stops a concurrent Open
	// from taking a share in between.
	if (m_handle && m_handle.use_count() == 1)
		g_open.erase(m_handle->key);
	m_handle.reset();
}

namespace {

// Runs inside libusb_handle_events_completed on the thread that pumps events. user_data points at
// Run's local completed flag.
extern "C" void OnTransferDone(libusb_transfer *t)
{
	*static_cast<int *>(t->user_data) = 1;
}

} // namespace

TransferResult LibusbBackend::Run(uint8_t endpoint, int type, void *buf, uint32_t len, uint32_t timeoutMs,
				  const ControlSetup *setup)
{
	if (!m_handle)
		return { ERROR_INVALID_HANDLE, 0 };
	if (m_shutdown.load())
		return { ERROR_OPERATION_ABORTED, 0 };
	libusb_transfer *t = libusb_alloc_transfer(0);
	if (!t)
		return { ERROR_NOT_ENOUGH_MEMORY, 0 };
	int completed = 0;
	// libusb treats a time-out of 0 as no limit. INFINITE therefore maps to 0, and a requested 0
	// ms becomes 1 ms so that it still expires.
	const unsigned timeout = timeoutMs == INFINITE ? 0 : (timeoutMs == 0 ? 1 : timeoutMs);
	std::vector<uint8_t> &controlBuf = m_controlBuf;
	if (setup) {
		// Control transfers carry their setup packet in front of the data.
		controlBuf.resize(LIBUSB_CONTROL_SETUP_SIZE + setup->wLength);
		libusb_fill_control_setup(controlBuf.data(), setup->bmRequestType, setup->bRequest, setup->wValue,
					  setup->wIndex, setup->wLength);
		// When bit 7 is clear (host to device), the caller's data is copied in behind the 8-byte
		// setup packet. For device-to-host transfers it is copied back after completion.
		if (!(setup->bmRequestType & 0x80) && setup->wLength)
			std::memcpy(controlBuf.data() + LIBUSB_CONTROL_SETUP_SIZE, buf, setup->wLength);
		libusb_fill_control_transfer(t, m_handle->handle, controlBuf.data(), OnTransferDone, &completed,
					     timeout);
	} else if (type == LIBUSB_TRANSFER_TYPE_BULK) {
		libusb_fill_bulk_transfer(t, m_handle->handle, endpoint, static_cast<unsigned char *>(buf), int(len),
					  OnTransferDone, &completed, timeout);
	} else {
		libusb_fill_interrupt_transfer(t, m_handle->handle, endpoint, static_cast<unsigned char *>(buf),
					       int(len), OnTransferDone, &completed, timeout);
	}
	// A Cancel that arrives while the transfer is being submitted cannot
	// cancel it yet (libusb ignores a cancel before the submit returns):
	// it is recorded and applied once the transfer is in flight.
	{
		std::lock_guard lock(m_activeLock);
		// Clearing the flag before submit keeps a Cancel aimed at an earlier transfer from
		// aborting this one.
		m_cancelRequested = false;
	}
	int rc = libusb_submit_transfer(t);
	if (rc != 0) {
		libusb_free_transfer(t);
		return { MapLibusbError(rc), 0 };
	}
	{
		std::lock_guard lock(m_activeLock);
		m_active = t;
		// Publishing and checking happen under the same lock that Cancel takes. A concurrent
		// Cancel either sees m_active and cancels the transfer itself, or has set the flag, which
		// is seen here.
		if (m_shutdown.load() || m_cancelRequested)
			libusb_cancel_transfer(t);
	}
	// Pumps libusb events on this thread until the callback sets completed. An interrupted pump
	// simply loops again.
	while (!completed) {
		rc = libusb_handle_events_completed(Context(), &completed);
		if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
			libusb_cancel_transfer(t);
			// The transfer must finish before its memory goes away.
			while (!completed)
				libusb_handle_events_completed(Context(), &completed);
		}
	}
	{
		std::lock_guard lock(m_activeLock);
		m_active = nullptr;
	}
	TransferResult r { MapTransferStatus(t->status), 0 };
	// actual_length is read only on success, so every error returns 0 bytes.
	if (r.Ok()) {
		r.bytes = uint32_t(t->actual_length);
		// For a device-to-host control transfer, the received bytes lie behind the setup packet.
		// actual_length counts only those data bytes.
		if (setup && (setup->bmRequestType & 0x80) && r.bytes)
			std::memcpy(buf, controlBuf.data() + LIBUSB_CONTROL_SETUP_SIZE, r.bytes);
	}
	libusb_free_transfer(t);
	return r;
}

TransferResult LibusbBackend::BulkIn(void *buf, uint32_t len, uint32_t timeoutMs)
{
	// With no handle, endpoint 0 is passed, but Run returns ERROR_INVALID_HANDLE before it uses
	// the endpoint.
	return Run(m_handle ? m_handle->ep.bulkIn : 0, LIBUSB_TRANSFER_TYPE_BULK, buf, len, timeoutMs, nullptr);
}

TransferResult LibusbBackend::BulkOut(const void *buf, uint32_t len, uint32_t timeoutMs)
{
	return Run(m_handle ? m_handle->ep.bulkOut : 0, LIBUSB_TRANSFER_TYPE_BULK, const_cast<void *>(buf), len,
		   timeoutMs, nullptr);
}

TransferResult LibusbBackend::Control(const ControlSetup &setup, void *buf, uint32_t timeoutMs)
{
	// The endpoint argument is unused for control transfers; the length comes from wLength.
	return Run(0, LIBUSB_TRANSFER_TYPE_CONTROL, buf, setup.wLength, timeoutMs, &setup);
}

TransferResult LibusbBackend::InterruptIn(void *buf, uint32_t len, uint32_t timeoutMs)
{
	return Run(m_handle ? m_handle->ep.interruptIn : 0, LIBUSB_TRANSFER_TYPE_INTERRUPT, buf, len, timeoutMs,
		   nullptr);
}

DWORD LibusbBackend::ClearHalt(Pipe pipe)
{
	if (!m_handle)
		return ERROR_INVALID_HANDLE;
	const Endpoints &ep = m_handle->ep;
	// Any Pipe value other than BulkIn or BulkOut selects the interrupt-in endpoint.
	const uint8_t addr = pipe == Pipe::BulkIn ? ep.bulkIn : pipe == Pipe::BulkOut ? ep.bulkOut : ep.interruptIn;
	return MapLibusbError(libusb_clear_halt(m_handle->handle, addr));
}

void LibusbBackend::Cancel()
{
	std::lock_guard lock(m_activeLock);
	// With no published transfer, only the flag is set. Run clears the flag before each submit and
	// checks it after, so only a Cancel that lands during a submit carries over.
	m_cancelRequested = true;
	if (m_active)
		libusb_cancel_transfer(m_active);
}

void LibusbBackend::Shutdown()
{
	// m_shutdown is set before the lock is taken, so a Run that has not yet published its transfer
	// sees the flag, either at its start or in the check after submit.
	m_shutdown = true;
	std::lock_guard lock(m_activeLock);
	if (m_active)
		libusb_cancel_transfer(m_active);
}

} // namespace m71k::usb
