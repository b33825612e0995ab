// CScannerBase: binds one device object to a command object and wraps every
// command in its entry/exit log lines and data-level command dumps.
//
// The device is borrowed: the scanner object that owns both the device and
// the command object (the session) keeps the device alive while it is bound
// and rebinds at every open. The base class has no transport of its own
// (DoSCSICommand answers FALSE); CVelantInterface supplies it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lld/core/driver_log.h"
#include "lld/velant/scsi_device_io.h"

namespace m71k {

namespace lld {
class CUSBDevice;
}
using lld::CUSBDevice;

// Data directions of DoSCSICommand.
inline constexpr uint32_t kDirNone = 0;
inline constexpr uint32_t kDirIn = 1;
inline constexpr uint32_t kDirOut = 2;

class CScannerBase
{
public:
	// Device types of the plain binding.
	static constexpr int kDeviceUsb = 0;
	static constexpr int kDeviceScsi = 1;

	CScannerBase();
	explicit CScannerBase(std::u16string_view logName);
	virtual ~CScannerBase();
	CScannerBase(const CScannerBase &) = delete;
	CScannerBase &operator=(const CScannerBase &) = delete;

	// Plain binding by device type (a CUSBDevice for kDeviceUsb; a SCSI
	// device is accepted but has no transport). Answers whether a device
	// is bound afterwards.
	bool SetDevice(void *device, int type);
	// Binds a device seen only through its transfer operations (tests,
	// benchmarks); borrowed like a CUSBDevice.
	void BindDeviceIo(ScsiDeviceIo *io);
	void Unbind();
	bool IsDeviceBound() const { return m_io != nullptr || m_pSCSIDevice != nullptr; }

	// Runs one command: command block, optional data phase, status.
	bool DoSCSICommand(const uint8_t *cdb, uint32_t cdbLength, void *data, uint32_t dataLength, uint32_t direction);

protected:
	virtual bool Transport(const uint8_t *cdb, uint32_t cdbLength, void *data, uint32_t dataLength,
			       uint32_t direction);
	bool BindUsbDevice(CUSBDevice *device);

	lld::DriverLog m_log;
	// Borrowed from the owner of the device (see the header comment).
	ScsiDeviceIo *m_io = nullptr;
	void *m_pSCSIDevice = nullptr;

private:
	void DumpCommand(const char *title, const uint8_t *cdb, uint32_t cdbLength, const void *data,
			 uint32_t dataLength, uint32_t direction, bool withData) const;

	// Adapter that presents a bound CUSBDevice as ScsiDeviceIo.
	std::unique_ptr<ScsiDeviceIo> m_usbAdapter;
};

} // namespace m71k
