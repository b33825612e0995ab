/*
 * Emulates a USB device's usbfs kernel interface for tests. The constructor registers a device
 * record and its descriptors with a umockdev test bed and attaches an ioctl handler to the device
 * node. The handler's callbacks run on umockdev's worker thread and dispatch each request into
 * State under its mutex. Submitted URBs are kept in order and are finished either by the device
 * script (Pump, SubmitControl) or by test calls such as QueueIn, Stall, SendPartial and Unplug;
 * the client then collects them with reap ioctls. Test threads and the worker share State only
 * through its lock and the changed condition variable, which the Wait helpers and Reset block on.
 */
#include "usbfs_mock.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace m71k::usb::test {

namespace {

// One URB the host submitted, until it reaps it. The ioctl data objects
// are umockdev's views of the client's memory: changes to them reach the
// client when a later ioctl of that client completes with them attached.
// umockdev's worker thread copies them at any of its ioctls, so they are
// touched on that thread only: the device script works on a shadow of the
// buffer and the URB's result, which the reap writes back.
struct Urb {
	UMockdevIoctlClient *client = nullptr; // ref held
	UMockdevIoctlData *urb = nullptr;      // ref held
	UMockdevIoctlData *buf = nullptr;      // ref held; null for no data
	uint8_t type = 0, endpoint = 0;
	// Discard matches on this, because the discard ioctl's argument is the URB's address in the
	// client, not a resolved data object.
	unsigned long clientAddr = 0; // the URB's address in the client
	// Copied from the client's buffer at submit; for a control URB the first 8 bytes are the setup
	// packet and any reply is written after them.
	std::vector<uint8_t> shadow;  // the buffer as the device leaves it
	// actual grows as SendPartial or Pump adds bytes; status stays 0 until Complete sets it, with
	// -EPIPE, -ENOENT or -ESHUTDOWN marking stall, discard or unplug.
	int status = 0, actual = 0;
	// Set only by Complete; Reap hands out only done URBs, and Pump, Discard and Unplug skip them.
	bool done = false;

	usbdevfs_urb &Fields() { return *reinterpret_cast<usbdevfs_urb *>(urb->data); }
	// Null when the URB had no buffer, so writers must check for data first, as Pump's control
	// branch does.
	uint8_t *Data() { return shadow.empty() ? nullptr : shadow.data(); }
	int Length() const { return int(shadow.size()); }
	// Worker thread: the result into the client's URB.
	void WriteBack()
	{
		// Copies the whole shadow back, not only actual bytes; bytes past actual go back unchanged
		// because the shadow was taken from this buffer at submit.
		if (buf)
			std::memcpy(buf->data, shadow.data(), shadow.size());
		Fields().status = status;
		Fields().actual_length = actual;
	}
};

// Little-endian, low byte first: 0x1234 appends 0x34 then 0x12.
void Append16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(uint8_t(x));
	v.push_back(uint8_t(x >> 8));
}

// Fixed bytes with the configured vendor and product spliced in, each little-endian through
// Append16.
std::vector<uint8_t> DeviceDescriptor(const MockDeviceConfig &c)
{
	std::vector<uint8_t> d = { 18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64 };
	Append16(d, c.vendorId);
	Append16(d, c.productId);
	d.insert(d.end(), { 0x00, 0x01, 1, 2, 3, 1 });
	return d;
}

// A fixed configuration and interface header, then three endpoint entries whose addresses come
// from the config; the two bulk entries carry bulkMaxPacket little-endian.
std::vector<uint8_t> ConfigDescriptor(const MockDeviceConfig &c)
{
	std::vector<uint8_t> d = { 9, 0x02, 39, 0, 1, 1, 0, 0xC0, 1, 9, 0x04, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0 };
	d.insert(d.end(), { 7, 0x05, c.bulkIn, 0x02 });
	Append16(d, c.bulkMaxPacket);
	d.push_back(0);
	d.insert(d.end(), { 7, 0x05, c.bulkOut, 0x02 });
	Append16(d, c.bulkMaxPacket);
	d.push_back(0);
	d.insert(d.end(), { 7, 0x05, c.interruptIn, 0x03, 8, 0, 10 });
	return d;
}

// Each character becomes a 16-bit unit with a zero high byte, so "Mock" gives 2 + 8 = 10 bytes.
std::vector<uint8_t> StringDescriptor(const std::string &s)
{
	std::vector<uint8_t> d = { uint8_t(2 + 2 * s.size()), 0x03 };
	for (char ch : s)
		Append16(d, uint8_t(ch));
	return d;
}

} // namespace

// Shared by the worker thread's callbacks and the UsbfsMock methods; it owns the raw Urb pointers
// in urbs, which are freed through Release on reap, on client vanish or in the destructor.
struct UsbfsMock::State {
	MockDeviceConfig cfg;
	UMockdevTestbed *testbed = nullptr;
	UMockdevIoctlBase *handler = nullptr;
	std::string devnode;

	// Guards everything below; the worker thread and the test's threads
	// take it for every step, and it is never held across a wait.
	std::mutex lock;
	// Signalled on every completion, submit, reap, vanish, interface release and clear-halt, so
	// the Wait helpers and Reset re-check their conditions.
	std::condition_variable changed;
	std::deque<Urb *> urbs; // submitted and not yet reaped, in order
	// Queued reply units per IN endpoint; a unit longer than a URB's free room is split across
	// URBs, and its rest stays at the front.
	std::map<uint8_t, std::deque<std::vector<uint8_t>>> inUnits;
	std::deque<std::vector<uint8_t>> controlIn;
	// stallNext fails the next URB on an endpoint and moves the endpoint into halted, where every
	// non-control URB fails at once until a clear-halt; holdSubmits delays the reply to the submit
	// ioctl.
	std::set<uint8_t> halted, stallNext, holdSubmits;
	// Clients whose submit succeeded but has not been answered yet; ReleaseSubmits completes them.
	std::vector<UMockdevIoctlClient *> heldSubmits; // refs held
	std::map<uint8_t, std::vector<uint8_t>> out;
	std::vector<ControlRecord> controls;
	// Interfaces claimed per client file; Claim refuses an interface that another client holds.
	std::map<UMockdevIoctlClient *, std::set<unsigned>> claims;
	std::vector<uint8_t> clearedHalts;
	int claimCalls = 0, discards = 0;
	bool unplugged = false;

	// Marks the URB finished for the next reap; its data already sits in the shadow and reaches
	// the client only at reap.
	void Complete(Urb *u, int status, int actual)
	{
		u->status = status;
		u->actual = actual;
		u->done = true;
		changed.notify_all();
	}

	// Ends pending URBs that the device can answer now.
	void Pump()
	{
		// IN bulk and interrupt URBs are served in submit order; a pending stall wins over queued
		// data, and each URB takes bytes from at most one unit.
		for (Urb *u : urbs) {
			if (u->done || u->type == USBDEVFS_URB_TYPE_CONTROL)
				continue;
			const uint8_t ep = u->endpoint;
			if (!(ep & 0x80))
				continue;
			if (stallNext.erase(ep)) {
				halted.insert(ep);
				Complete(u, -EPIPE, u->actual);
				continue;
			}
			auto &units = inUnits[ep];
			if (units.empty())
				continue;
			std::vector<uint8_t> &unit = units.front();
			const int have = u->actual;
			// Example: a 512-byte URB and a 700-byte unit moves 512 bytes and leaves 188 queued; a
			// URB already holding 100 partial bytes has room for only 412.
			const size_t n = std::min<size_t>(unit.size(), size_t(u->Length() - have));
			std::memcpy(u->Data() + have, unit.data(), n);
			unit.erase(unit.begin(), unit.begin() + ptrdiff_t(n));
			if (unit.empty())
				units.pop_front();
			// The URB completes as soon as it gets any data, so a short unit ends a read early.
			Complete(u, 0, have + int(n));
		}
		// Answers at most one control request per pump: the oldest pending device-to-host one that
		// has a buffer.
		if (!controlIn.empty())
			for (Urb *u : urbs)
				if (!u->done && u->type == USBDEVFS_URB_TYPE_CONTROL && u->Data() &&
				    (u->Data()[0] & 0x80)) {
					std::vector<uint8_t> answer = std::move(controlIn.front());
					controlIn.pop_front();
					// The reply goes after the 8 setup bytes and the count excludes them; an
					// answer longer than the buffer is cut to fit.
					const int n = std::min<int>(int(answer.size()), u->Length() - 8);
					std::memcpy(u->Data() + 8, answer.data(), size_t(n));
					Complete(u, 0, n);
					break;
				}
	}

	// Reads the setup packet from the first 8 buffer bytes. Standard descriptor reads are
	// answered, other non-vendor requests are accepted, vendor OUT requests are recorded and
	// completed, and vendor IN requests are recorded and left pending.
	int SubmitControl(Urb *u)
	{
		if (u->Length() < 8)
			return EINVAL;
		uint8_t *setup = u->Data();
		const uint8_t type = setup[0], request = setup[1];
		// Setup fields are little-endian byte pairs.
		const uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8);
		const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
		if (type == 0x80 && request == 0x06) { // GET_DESCRIPTOR
			std::vector<uint8_t> d;
			// The descriptor type is the high byte of wValue and the index is the low byte; an
			// unknown type leaves d empty and the request stalls.
			switch (value >> 8) {
			case 1:
				d = DeviceDescriptor(cfg);
				break;
			case 2:
				d = ConfigDescriptor(cfg);
				break;
			case 3:
				// Index 3 returns the configured serial; any other nonzero index returns "Mock".
				if ((value & 0xFF) == 0)
					d = { 4, 0x03, 0x09, 0x04 }; // English (US) only
				else if ((value & 0xFF) == 3)
					d = StringDescriptor(cfg.serial);
				else
					d = StringDescriptor("Mock");
				break;
			}
			if (d.empty()) {
				Complete(u, -EPIPE, 0);
				return 0;
			}
			// Example: wLength 8 for the device descriptor, which DeviceDescriptor builds as 18
			// bytes, returns 8.
			const int n = std::min<int>({ int(d.size()), int(length), u->Length() - 8 });
			std::memcpy(setup + 8, d.data(), size_t(n));
			Complete(u, 0, n);
			return 0;
		}
		if ((type & 0x60) != 0x40) { // other standard requests: accepted
			Complete(u, 0, 0);
			return 0;
		}
		ControlRecord rec { type, request, value, index, {} };
		// Host-to-device vendor request: the data stage is logged for Controls and the URB
		// completes with its length.
		if (!(type & 0x80)) {
			const int n = std::min<int>(length, u->Length() - 8);
			rec.data.assign(setup + 8, setup + 8 + n);
			controls.push_back(std::move(rec));
			Complete(u, 0, n);
			return 0;
		}
		// Device-to-host vendor request: logged with no data and left pending until Pump finds a
		// reply from QueueControlIn.
		controls.push_back(std::move(rec));
		return 0; // answered by QueueControlIn
	}

	// Resolves the URB and its buffer from the client's memory, takes references and appends the
	// URB to urbs. hold tells OnIoctl to delay the ioctl's reply for endpoints marked by
	// HoldSubmits.
	int Submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool &hold)
	{
		GError *error = nullptr;
		UMockdevIoctlData *urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
		if (!urbData) {
			g_clear_error(&error);
			return EFAULT;
		}
		auto *fields = reinterpret_cast<usbdevfs_urb *>(urbData->data);
		auto u = std::make_unique<Urb>();
		u->client = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
		u->urb = UMOCKDEV_IOCTL_DATA(g_object_ref(urbData));
		u->type = fields->type;
		u->endpoint = fields->endpoint;
		if (fields->buffer_length > 0) {
			UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
									     size_t(fields->buffer_length), &error);
			// On failure the references taken so far are dropped and the unique_ptr frees the Urb,
			// so nothing enters urbs.
			if (!buf) {
				g_clear_error(&error);
				g_object_unref(u->urb);
				g_object_unref(u->client);
				return EFAULT;
			}
			u->buf = UMOCKDEV_IOCTL_DATA(g_object_ref(buf));
			u->shadow.assign(buf->data, buf->data + buf->data_len);
		}
		u->clientAddr = urbData->client_addr;
		fields->status = 0;
		fields->actual_length = 0;
		Urb *raw = u.release();
		urbs.push_back(raw);
		// Set even when the URB completes right away below, so what waits is the ioctl's reply,
		// not the completion.
		hold = holdSubmits.count(raw->endpoint) != 0;
		if (raw->type == USBDEVFS_URB_TYPE_CONTROL) {
			const int err = SubmitControl(raw);
			Pump(); // an answer may already be queued
			return err;
		}
		// A halted endpoint fails every later non-control URB in either direction with -EPIPE
		// until USBDEVFS_CLEAR_HALT.
		if (halted.count(raw->endpoint)) {
			Complete(raw, -EPIPE, 0);
		} else if (!(raw->endpoint & 0x80)) {
			if (stallNext.erase(raw->endpoint)) {
				halted.insert(raw->endpoint);
				Complete(raw, -EPIPE, 0);
			} else {
				auto &sink = out[raw->endpoint];
				sink.insert(sink.end(), raw->Data(), raw->Data() + raw->Length());
				Complete(raw, 0, raw->Length());
			}
		}
		Pump();
		changed.notify_all();
		return 0;
	}

	// REAPURBNDELAY: the client's oldest finished URB, by pointing its
	// variable at it.
	int Reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
	{
		// Other clients' URBs are skipped, and an unfinished URB blocks nothing: the oldest done
		// one for this client is taken.
		auto it =
			std::find_if(urbs.begin(), urbs.end(), [&](Urb *u) { return u->client == client && u->done; });
		if (it == urbs.end())
			return unplugged ? ENODEV : EAGAIN;
		Urb *u = *it;
		GError *error = nullptr;
		UMockdevIoctlData *var = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &error);
		if (!var) {
			g_clear_error(&error);
			return EFAULT;
		}
		// Writes the result back on the worker thread while the references are still held, then
		// points the client's variable at its own URB.
		u->WriteBack();
		umockdev_ioctl_data_set_ptr(var, 0, u->urb);
		urbs.erase(it);
		Release(u);
		changed.notify_all();
		return 0;
	}

	// Finds the unfinished URB at the client's address. An already finished URB gives EINVAL and
	// is left to be reaped with its real result.
	int Discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
	{
		unsigned long addr = 0;
		std::memcpy(&addr, arg->data, std::min<size_t>(sizeof(addr), size_t(arg->data_len)));
		for (Urb *u : urbs)
			if (u->client == client && u->clientAddr == addr && !u->done) {
				discards++;
				// -ENOENT keeps the bytes already counted in actual; the URB must still be reaped
				// like any other.
				Complete(u, -ENOENT, u->actual);
				return 0;
			}
		return EINVAL;
	}

	// Static so that the destructor can use it; the caller removes the URB from urbs itself.
	static void Release(Urb *u)
	{
		if (u->buf)
			g_object_unref(u->buf);
		g_object_unref(u->urb);
		g_object_unref(u->client);
		delete u;
	}

	// A 32-bit value the ioctl argument points to.
	static bool ArgValue(UMockdevIoctlData *arg, size_t size, UMockdevIoctlData **out)
	{
		GError *error = nullptr;
		*out = umockdev_ioctl_data_resolve(arg, 0, size, &error);
		g_clear_error(&error);
		return *out != nullptr;
	}

	// Counts every attempt, refused or repeated, for ClaimCalls. A client claiming its own
	// interface again succeeds, and the set counts it only once in Claims.
	int Claim(UMockdevIoctlClient *client, unsigned iface)
	{
		claimCalls++;
		for (const auto &[other, set] : claims)
			if (other != client && set.count(iface))
				return EBUSY;
		claims[client].insert(iface);
		return 0;
	}

	int Ioctl(UMockdevIoctlClient *client, bool &hold)
	{
		const unsigned long request = umockdev_ioctl_client_get_request(client);
		UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
		UMockdevIoctlData *value = nullptr;
		// After Unplug every request except a reap fails with ENODEV, so libusb can still collect
		// the URBs the unplug ended.
		if (unplugged && request != USBDEVFS_REAPURBNDELAY)
			return ENODEV;
		switch (request) {
		case USBDEVFS_GET_CAPABILITIES:
			if (!ArgValue(arg, sizeof(uint32_t), &value))
				return EFAULT;
			*reinterpret_cast<uint32_t *>(value->data) =
				USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
				USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
				USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
			return 0;
		case USBDEVFS_DISCONNECT_CLAIM:
			if (!ArgValue(arg, sizeof(usbdevfs_disconnect_claim), &value))
				return EFAULT;
			return Claim(client, reinterpret_cast<usbdevfs_disconnect_claim *>(value->data)->interface);
		case USBDEVFS_CLAIMINTERFACE:
			if (!ArgValue(arg, sizeof(unsigned), &value))
				return EFAULT;
			return Claim(client, *reinterpret_cast<unsigned *>(value->data));
		case USBDEVFS_RELEASEINTERFACE:
			if (!ArgValue(arg, sizeof(unsigned), &value))
				return EFAULT;
			if (auto it = claims.find(client); it != claims.end()) {
				it->second.erase(*reinterpret_cast<unsigned *>(value->data));
				if (it->second.empty())
					claims.erase(it);
			}
			changed.notify_all();
			return 0;
		// Accepted without effect, since the mock has a single configuration and interface
		// setting.
		case USBDEVFS_SETINTERFACE:
		case USBDEVFS_SETCONFIGURATION:
		case USBDEVFS_RESET:
			return 0;
		case USBDEVFS_GETDRIVER:
		case USBDEVFS_IOCTL:
			return ENODATA; // no kernel driver is bound
		case USBDEVFS_CLEAR_HALT:
			if (!ArgValue(arg, sizeof(unsigned), &value))
				return EFAULT;
			// Records the endpoint even if it was not halted; tests read this list through
			// ClearedHalts.
			clearedHalts.push_back(uint8_t(*reinterpret_cast<unsigned *>(value->data)));
			halted.erase(uint8_t(*reinterpret_cast<unsigned *>(value->data)));
			changed.notify_all();
			return 0;
		case USBDEVFS_SUBMITURB:
			return Submit(client, arg, hold);
		case USBDEVFS_REAPURBNDELAY:
			return Reap(client, arg);
		case USBDEVFS_DISCARDURB:
			return Discard(client, arg);
		default:
			return ENOTTY;
		}
	}

	// Runs when a client's file goes away: its claims are dropped and its URBs are released
	// whether reaped or not, which lets Reset's wait end.
	void Vanished(UMockdevIoctlClient *client)
	{
		claims.erase(client);
		for (auto it = urbs.begin(); it != urbs.end();) {
			if ((*it)->client == client) {
				Release(*it);
				it = urbs.erase(it);
			} else {
				++it;
			}
		}
		changed.notify_all();
	}
};

namespace {

// Every ioctl is answered here, on umockdev's worker thread, and returning TRUE marks it handled.
// A held submit keeps a client reference and is answered later by ReleaseSubmits instead.
gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
	auto *s = static_cast<UsbfsMock::State *>(user);
	bool hold = false;
	int err;
	{
		std::lock_guard g(s->lock);
		err = s->Ioctl(client, hold);
		if (hold && err == 0) {
			s->heldSubmits.push_back(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
			return TRUE;
		}
	}
	// Called after the lock is dropped; an error goes back as result -1 with err as errno.
	umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
	return TRUE;
}

void OnVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
	auto *s = static_cast<UsbfsMock::State *>(user);
	std::lock_guard g(s->lock);
	s->Vanished(client);
}

} // namespace

namespace {

constexpr const char *kPreload = "libumockdev-preload.so.0";
constexpr const char *kReexecMark = "M71K_USBFS_MOCK_REEXEC";

bool PreloadLoaded()
{
	// umockdev_in_mock_environment() answers false even under
	// umockdev-wrapper on Debian 12's umockdev, so look for the library.
	std::ifstream maps("/proc/self/maps");
	// Scans this process's memory map for the library name, so the library counts however it was
	// loaded.
	std::string line;
	while (std::getline(maps, line))
		if (line.find("libumockdev-preload") != std::string::npos)
			return true;
	return false;
}

// A test program that links the mock starts itself again with umockdev's
// preload library when it was not started with it, so that ctest, a
// debugger or a plain run all exercise the mock. Once only: if the preload
// did not take (library missing, loader refused it), the cases skip.
__attribute__((constructor)) void ReexecUnderPreload(int, char **argv, char **)
{
	// The mark survives execv, so a second start that still lacks the preload returns here instead
	// of looping.
	if (PreloadLoaded() || std::getenv(kReexecMark))
		return;
	setenv(kReexecMark, "1", 1);
	std::string preload = kPreload;
	// Prepends to any existing LD_PRELOAD so that earlier preloads still load.
	if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
		preload = preload + ":" + old;
	setenv("LD_PRELOAD", preload.c_str(), 1);
	// AddressSanitizer refuses to start when its runtime is not first in
	// the library list; the preload only wraps libc calls, so that check
	// can be relaxed for this program.
	std::string asan = "verify_asan_link_order=0";
	if (const char *old = std::getenv("ASAN_OPTIONS"); old && *old)
		asan = asan + ":" + old;
	setenv("ASAN_OPTIONS", asan.c_str(), 1);
	// Replaces the process with the same binary and arguments; if execv fails, it returns and the
	// program runs without the preload, which Available then reports.
	execv("/proc/self/exe", argv);
}

} // namespace

// ThreadSanitizer sees umockdev's test bed set up and torn down on the
// test's thread while its worker thread, in GLib, touches the same memory
// under GLib's own synchronisation, which is not instrumented. Only reports
// with those libraries in their stacks are dropped; races between the
// backend, libusb and the mock's own state are still reported.
extern "C" const char *__tsan_default_suppressions()
{
	return "race:libumockdev.so.0\nrace:libglib-2.0.so.0\n";
}

// Decided by the loaded library alone; a later failure to add or attach the device is only printed
// by the constructor.
bool UsbfsMock::Available(std::string &why)
{
	if (PreloadLoaded())
		return true;
	why = std::string("umockdev's preload library ") + kPreload +
	      " did not load (install umockdev; scripts/setup does), so there is no mocked kernel to talk to";
	return false;
}

// Names the node /dev/bus/usb/BBB/DDD from bus and address modulo 1000, so bus 1 and address 5
// give /dev/bus/usb/001/005; the same numbers fill the record's attributes.
UsbfsMock::UsbfsMock(MockDeviceConfig config) : m_state(std::make_unique<State>())
{
	State &s = *m_state;
	s.cfg = config;
	s.testbed = umockdev_testbed_new();
	char bus[4], dev[4], num[8];
	std::snprintf(bus, sizeof(bus), "%03u", unsigned(config.busNumber) % 1000);
	std::snprintf(dev, sizeof(dev), "%03u", unsigned(config.address) % 1000);
	s.devnode = std::string("/dev/bus/usb/") + bus + "/" + dev;
	char vid[8], pid[8];
	std::snprintf(vid, sizeof(vid), "%04x", config.vendorId);
	std::snprintf(pid, sizeof(pid), "%04x", config.productId);
	std::snprintf(num, sizeof(num), "%u", unsigned(config.busNumber));
	std::vector<uint8_t> descriptors = DeviceDescriptor(config);
	const std::vector<uint8_t> cfgDesc = ConfigDescriptor(config);
	// The descriptors attribute is the device descriptor followed by the configuration descriptor,
	// hex-encoded with two digits per byte.
	descriptors.insert(descriptors.end(), cfgDesc.begin(), cfgDesc.end());
	std::string hex;
	for (uint8_t b : descriptors) {
		char h[3];
		std::snprintf(h, sizeof(h), "%02x", b);
		hex += h;
	}
	// The record format, because its "N:" line is what puts the device
	// node under the test bed's /dev (libusb opens it before any ioctl).
	const std::string nodeName = s.devnode.substr(5);
	const std::string record =
		std::string("P: /devices/pci0000:00/usb") + num + "/" + num + "-1\n" + "N: " + nodeName + "\n" +
		"E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + "E: DEVNAME=" + s.devnode + "\nE: BUSNUM=" + bus +
		"\nE: DEVNUM=" + dev + "\n" + "A: idVendor=" + vid + "\\n\nA: idProduct=" + pid + "\\n\n" +
		"A: serial=" + config.serial + "\\n\nA: busnum=" + num +
		"\\n\nA: devnum=" + std::to_string(config.address) + "\\n\nA: speed=480\\n\n" +
		"A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" + "H: descriptors=" + hex + "\n";
	GError *addError = nullptr;
	// Failures are printed and construction goes on, so a broken setup shows up as failing cases.
	if (!umockdev_testbed_add_from_string(s.testbed, record.c_str(), &addError)) {
		std::fprintf(stderr, "usbfs mock: cannot add the device: %s\n", addError ? addError->message : "?");
		g_clear_error(&addError);
	}

	s.handler = umockdev_ioctl_base_new();
	// &s stays valid for the handler's lifetime: State is heap-held, and the destructor detaches
	// the handler before State is freed.
	g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(OnIoctl), &s);
	g_signal_connect(s.handler, "client-vanished", G_CALLBACK(OnVanished), &s);
	GError *error = nullptr;
	if (!umockdev_testbed_attach_ioctl(s.testbed, s.devnode.c_str(), s.handler, &error)) {
		std::fprintf(stderr, "usbfs mock: cannot attach to %s: %s\n", s.devnode.c_str(),
			     error ? error->message : "?");
		g_clear_error(&error);
	}
}

// Answers held submits first so no client waits on a reply, detaches the handler, then frees the
// URBs that nobody reaped.
UsbfsMock::~UsbfsMock()
{
	State &s = *m_state;
	ReleaseSubmits();
	GError *error = nullptr;
	umockdev_testbed_detach_ioctl(s.testbed, s.devnode.c_str(), &error);
	g_clear_error(&error);
	{
		std::lock_guard g(s.lock);
		for (Urb *u : s.urbs)
			State::Release(u);
		s.urbs.clear();
	}
	g_object_unref(s.handler);
	g_object_unref(s.testbed);
}

const MockDeviceConfig &UsbfsMock::Config() const
{
	return m_state->cfg;
}

// Formats a path from the configured vendor, product and serial, which the tests pass to
// ParseDevicePath; ASCII characters widen one to one into the u16string.
std::u16string UsbfsMock::DevicePath() const
{
	char path[128];
	std::snprintf(path, sizeof(path), "\\\\?\\usb#vid_%04x&pid_%04x#%s#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
		      m_state->cfg.vendorId, m_state->cfg.productId, m_state->cfg.serial.c_str());
	return std::u16string(path, path + std::strlen(path));
}

// Waits up to 10 seconds for earlier clients to release their claims and their URBs to leave, then
// clears everything anyway so that state does not carry into the next case.
void UsbfsMock::Reset()
{
	ReleaseSubmits();
	State &s = *m_state;
	std::unique_lock g(s.lock);
	s.changed.wait_for(g, std::chrono::seconds(10), [&] { return s.claims.empty() && s.urbs.empty(); });
	s.claims.clear();
	s.inUnits.clear();
	s.controlIn.clear();
	s.halted.clear();
	s.stallNext.clear();
	s.out.clear();
	s.controls.clear();
	s.clearedHalts.clear();
	s.claimCalls = s.discards = 0;
	s.unplugged = false;
}

void UsbfsMock::QueueIn(uint8_t endpoint, std::vector<uint8_t> bytes)
{
	std::lock_guard g(m_state->lock);
	m_state->inUnits[endpoint].push_back(std::move(bytes));
	m_state->Pump();
}

// Waits for the oldest unfinished URB on the endpoint and writes bytes into its shadow without
// completing it. For example, 100 bytes into a 512-byte URB make actual 100 and leave 412 bytes
// for a later unit that Pump appends.
bool UsbfsMock::SendPartial(uint8_t endpoint, const std::vector<uint8_t> &bytes, std::chrono::milliseconds bound)
{
	State &s = *m_state;
	std::unique_lock g(s.lock);
	Urb *target = nullptr;
	const bool found = s.changed.wait_for(g, bound, [&] {
		for (Urb *u : s.urbs)
			if (u->endpoint == endpoint && !u->done)
				return (target = u) != nullptr;
		return false;
	});
	if (!found)
		return false;
	const int have = target->actual;
	const size_t n = std::min<size_t>(bytes.size(), size_t(target->Length() - have));
	std::memcpy(target->Data() + have, bytes.data(), n);
	target->actual = have + int(n);
	return true;
}

// Pump runs at once, so an IN URB already pending on the endpoint fails now; an OUT endpoint
// stalls at its next submit.
void UsbfsMock::Stall(uint8_t endpoint)
{
	std::lock_guard g(m_state->lock);
	m_state->stallNext.insert(endpoint);
	m_state->Pump();
}

void UsbfsMock::QueueControlIn(std::vector<uint8_t> bytes)
{
	std::lock_guard g(m_state->lock);
	m_state->controlIn.push_back(std::move(bytes));
	m_state->Pump();
}

// Ends every unfinished URB with -ESHUTDOWN, keeping its partial count, and drops all claims; the
// flag stays set until Reset.
void UsbfsMock::Unplug()
{
	State &s = *m_state;
	std::lock_guard g(s.lock);
	s.unplugged = true;
	for (Urb *u : s.urbs)
		if (!u->done)
			s.Complete(u, -ESHUTDOWN, u->actual);
	s.claims.clear();
}

// Affects only submits that arrive after this call.
void UsbfsMock::HoldSubmits(uint8_t endpoint)
{
	std::lock_guard g(m_state->lock);
	m_state->holdSubmits.insert(endpoint);
}

// Takes the held list under the lock but completes the clients after dropping it, as OnIoctl does;
// their URBs already entered urbs at submit.
void UsbfsMock::ReleaseSubmits()
{
	std::vector<UMockdevIoctlClient *> held;
	{
		std::lock_guard g(m_state->lock);
		m_state->holdSubmits.clear();
		held.swap(m_state->heldSubmits);
	}
	for (UMockdevIoctlClient *c : held) {
		umockdev_ioctl_client_complete(c, 0, 0);
		g_object_unref(c);
	}
}

// True once an unfinished URB for the endpoint is in urbs, which includes one whose submit is
// still held; false when bound runs out.
bool UsbfsMock::WaitPending(uint8_t endpoint, std::chrono::milliseconds bound)
{
	State &s = *m_state;
	std::unique_lock g(s.lock);
	return s.changed.wait_for(g, bound, [&] {
		return std::any_of(s.urbs.begin(), s.urbs.end(),
				   [&](Urb *u) { return u->endpoint == endpoint && !u->done; });
	});
}

// Waits for every URB on the endpoint, done or not, to leave urbs, which happens only at reap or
// when its client vanishes.
bool UsbfsMock::WaitIdle(uint8_t endpoint, std::chrono::milliseconds bound)
{
	State &s = *m_state;
	std::unique_lock g(s.lock);
	return s.changed.wait_for(g, bound, [&] {
		return std::none_of(s.urbs.begin(), s.urbs.end(), [&](Urb *u) { return u->endpoint == endpoint; });
	});
}

// Swaps the sink out so each byte is returned once; an endpoint that received nothing gives an
// empty vector.
std::vector<uint8_t> UsbfsMock::TakeOut(uint8_t endpoint)
{
	std::lock_guard g(m_state->lock);
	std::vector<uint8_t> bytes;
	bytes.swap(m_state->out[endpoint]);
	return bytes;
}

std::vector<ControlRecord> UsbfsMock::Controls()
{
	std::lock_guard g(m_state->lock);
	return m_state->controls;
}

int UsbfsMock::ClaimCalls()
{
	std::lock_guard g(m_state->lock);
	return m_state->claimCalls;
}

// Counts interfaces across all clients, so two clients each holding one interface would give 2.
int UsbfsMock::Claims()
{
	std::lock_guard g(m_state->lock);
	size_t n = 0;
	for (const auto &[client, set] : m_state->claims)
		n += set.size();
	return int(n);
}

std::vector<uint8_t> UsbfsMock::ClearedHalts()
{
	std::lock_guard g(m_state->lock);
	return m_state->clearedHalts;
}

// Counts only URBs that Discard actually ended, not refused discards.
int UsbfsMock::Discards()
{
	std::lock_guard g(m_state->lock);
	return m_state->discards;
}

} // namespace m71k::usb::test
