/*
 * Binds a device to the command object and runs each command through logging around the virtual
 * Transport. Every binding call unbinds first, so at most one of m_io and m_pSCSIDevice is set at
 * a time. A USB device is wrapped in an owned adapter, and m_io points at that adapter.
 * DoSCSICommand dumps the command before sending when data logging is on, calls Transport only
 * when no SCSI device object is bound, and dumps read data after a successful read.
 */
#include "lld/velant/scanner_base.h"

#include <string>

#include "lld/velant/velant_blocks.h"

namespace m71k {

// Presents a CUSBDevice as ScsiDeviceIo; nullptr when this build has no
// USB device class.
std::unique_ptr<ScsiDeviceIo> MakeUsbDeviceIo(CUSBDevice *device);

CScannerBase::CScannerBase() : CScannerBase(u"Scanner Base")
{
}

CScannerBase::CScannerBase(std::u16string_view logName) : m_log(logName)
{
}

CScannerBase::~CScannerBase() = default;

void CScannerBase::Unbind()
{
	// m_io may point at the adapter, so it is cleared along with the adapter's release; the
	// borrowed device itself is left alone.
	m_io = nullptr;
	m_pSCSIDevice = nullptr;
	m_usbAdapter.reset();
}

bool CScannerBase::BindUsbDevice(CUSBDevice *device)
{
	// Unbinds even for a null device, so a null argument leaves nothing bound and answers false.
	Unbind();
	if (!device)
		return false;
	m_usbAdapter = MakeUsbDeviceIo(device);
	m_io = m_usbAdapter.get();
	// False when MakeUsbDeviceIo gives nullptr, as in builds without the USB device class.
	return m_io != nullptr;
}

void CScannerBase::BindDeviceIo(ScsiDeviceIo *io)
{
	Unbind();
	m_io = io;
}

bool CScannerBase::SetDevice(void *device, int type)
{
	switch (type) {
	case kDeviceUsb:
		BindUsbDevice(static_cast<CUSBDevice *>(device));
		break;
	case kDeviceScsi:
		Unbind();
		m_pSCSIDevice = device;
		break;
	// An unknown type logs and keeps whatever was bound before, so the answer reports that earlier
	// binding.
	default:
		m_log.Error("Attempt to set an incompatible device object failed.");
		break;
	}
	return IsDeviceBound();
}

void CScannerBase::DumpCommand(const char *title, const uint8_t *cdb, uint32_t cdbLength, const void *data,
			       uint32_t dataLength, uint32_t direction, bool withData) const
{
	std::string s = title;
	s += direction == kDirIn ? "(Read Data)\n" : direction == kDirOut ? "(Write Data)\n" : "(No Data)\n";
	s += "Cmd [" + std::to_string(cdbLength) + "]: " + ByteDump(cdb, cdbLength) + "\n";
	if (withData && data) {
		s += "Data [" + std::to_string(dataLength) + "]:";
		s += ByteDump(static_cast<const uint8_t *>(data), dataLength);
		if (direction == kDirOut)
			s += "\n";
	}
	m_log.Data(s);
}

bool CScannerBase::DoSCSICommand(const uint8_t *cdb, uint32_t cdbLength, void *data, uint32_t dataLength,
				 uint32_t direction)
{
	m_log.Info("DoSCSICommand Entered.");
	const bool dataLog = m_log.DataEnabled();
	// Write data is dumped before sending; read data only after a successful transfer, when it has
	// arrived.
	if (dataLog)
		DumpCommand("Before Sending Command:\n", cdb, cdbLength, data, dataLength, direction,
			    direction == kDirOut);
	bool ok = false;
	// A bound SCSI device object has no transport: nothing is sent and the answer stays false.
	if (!m_pSCSIDevice) {
		ok = Transport(cdb, cdbLength, data, dataLength, direction);
		if (ok && dataLog && direction == kDirIn && data)
			DumpCommand("After Sending Command:\n", cdb, cdbLength, data, dataLength, kDirIn, true);
	}
	m_log.Info("DoSCSICommand Exit. [%s]", ok ? "TRUE" : "FALSE");
	return ok;
}

// The base transport sends nothing and always fails; a derived class overrides it.
bool CScannerBase::Transport(const uint8_t *, uint32_t, void *, uint32_t, uint32_t)
{
	m_log.Info("DoSCSICommand Entered.");
	m_log.Info("DoSCSICommand Exit. [%s]", "FALSE");
	return false;
}

} // namespace m71k
