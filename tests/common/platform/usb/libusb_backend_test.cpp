// What the libusb backend can show without hardware: its error mapping,
// the endpoint choice from descriptor bytes as devices return them, and
// that "usb" paths get it.
#include "common/platform/usb/libusb_backend.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <vector>

#include "common/platform/usb/emu_backend.h"

namespace m71k::usb {
namespace {

struct ErrorCase {
	int libusb;
	DWORD win32;
};

class LibusbErrorTest : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(LibusbErrorTest, MapsToTheWindowsNumber)
{
	EXPECT_EQ(MapLibusbError(GetParam().libusb), GetParam().win32);
}

INSTANTIATE_TEST_SUITE_P(Errors, LibusbErrorTest,
			 ::testing::Values(ErrorCase { LIBUSB_SUCCESS, ERROR_SUCCESS },
					   ErrorCase { LIBUSB_ERROR_TIMEOUT, WAIT_TIMEOUT },
					   ErrorCase { LIBUSB_ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED },
					   ErrorCase { LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE },
					   ErrorCase { LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED },
					   ErrorCase { LIBUSB_ERROR_BUSY, ERROR_BUSY },
					   ErrorCase { LIBUSB_ERROR_NOT_FOUND, ERROR_FILE_NOT_FOUND },
					   ErrorCase { LIBUSB_ERROR_INTERRUPTED, ERROR_OPERATION_ABORTED },
					   ErrorCase { LIBUSB_ERROR_NO_MEM, ERROR_NOT_ENOUGH_MEMORY },
					   ErrorCase { LIBUSB_ERROR_IO, ERROR_GEN_FAILURE },
					   ErrorCase { LIBUSB_ERROR_OTHER, ERROR_GEN_FAILURE }));

TEST(LibusbTransferStatus, MapsToTheWindowsNumber)
{
	const ErrorCase cases[] = {
		{ LIBUSB_TRANSFER_COMPLETED, ERROR_SUCCESS },
		{ LIBUSB_TRANSFER_TIMED_OUT, WAIT_TIMEOUT },
		{ LIBUSB_TRANSFER_CANCELLED, ERROR_OPERATION_ABORTED },
		{ LIBUSB_TRANSFER_STALL, ERROR_GEN_FAILURE },
		{ LIBUSB_TRANSFER_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED },
		{ LIBUSB_TRANSFER_ERROR, ERROR_GEN_FAILURE },
	};
	for (const auto &c : cases)
		EXPECT_EQ(MapTransferStatus(c.libusb), c.win32) << c.libusb;
}

// Configuration descriptor of a scanner-like device: one interface, bulk
// in 0x81 (512), bulk out 0x02, interrupt in 0x83.
const std::vector<uint8_t> kScanner = {
	0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x01, // configuration, total 39
	0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0x00, // interface 0, 3 endpoints
	0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,	      // bulk in 0x81, 512
	0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,	      // bulk out 0x02
	0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0x08,	      // interrupt in 0x83
};

// Interface 0 has only bulk endpoints; interface 1 has all three, after
// a class-specific descriptor the parser must step over.
const std::vector<uint8_t> kSecondInterface = {
	0x09, 0x02, 0x43, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x01, // total 67
	0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00, // interface 0
	0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,	      //
	0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,	      //
	0x09, 0x04, 0x01, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00, // interface 1
	0x05, 0x24, 0x00, 0x10, 0x01,			      // class-specific, skipped
	0x07, 0x05, 0x85, 0x02, 0x40, 0x00, 0x00,	      // bulk in 0x85, 64
	0x07, 0x05, 0x04, 0x02, 0x40, 0x00, 0x00,	      // bulk out 0x04
	0x07, 0x05, 0x86, 0x03, 0x08, 0x00, 0x0A,	      // interrupt in 0x86
};

TEST(SelectEndpoints, TakesAddressesFromTheDescriptor)
{
	const auto ep = SelectEndpoints(kScanner);
	ASSERT_TRUE(ep);
	EXPECT_EQ(ep->interfaceNumber, 0);
	EXPECT_EQ(ep->bulkIn, 0x81);
	EXPECT_EQ(ep->bulkOut, 0x02);
	EXPECT_EQ(ep->interruptIn, 0x83);
	EXPECT_EQ(ep->bulkInMaxPacket, 512);
}

TEST(SelectEndpoints, SkipsAnInterfaceWithoutAllThreeEndpoints)
{
	const auto ep = SelectEndpoints(kSecondInterface);
	ASSERT_TRUE(ep);
	EXPECT_EQ(ep->interfaceNumber, 1);
	EXPECT_EQ(ep->bulkIn, 0x85);
	EXPECT_EQ(ep->bulkOut, 0x04);
	EXPECT_EQ(ep->interruptIn, 0x86);
}

TEST(SelectEndpoints, RefusesMalformedDescriptors)
{
	auto mutate = [](std::vector<uint8_t> d, size_t at, uint8_t value) {
		d[at] = value;
		return d;
	};
	std::vector<uint8_t> truncated(kScanner.begin(), kScanner.begin() + 30);
	truncated[2] = 30; // total length says what is there: the interrupt endpoint is missing
	const std::vector<std::vector<uint8_t>> bad = {
		{},
		{ 0x09, 0x02 },
		mutate(kScanner, 1, 0x01),  // not a configuration descriptor
		mutate(kScanner, 19, 0x00), // zero-length descriptor would loop forever
		mutate(kScanner, 19, 0x40), // descriptor runs past the end
		mutate(kScanner, 9, 0x05),  // interface descriptor too short
		truncated,
	};
	for (size_t i = 0; i < bad.size(); ++i)
		EXPECT_FALSE(SelectEndpoints(bad[i])) << "case " << i;
}

TEST(CreateBackend, PicksTheBackendByPathForm)
{
	auto usb = CreateBackend(u"\\\\?\\usb#vid_2f71&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
	auto emu = CreateBackend(u"\\\\?\\usbemu#vid_2f71&pid_7100#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
	EXPECT_NE(dynamic_cast<LibusbBackend *>(usb.get()), nullptr);
	EXPECT_NE(dynamic_cast<EmulatorBackend *>(emu.get()), nullptr);
	EXPECT_EQ(CreateBackend(u"\\\\?\\usb#junk"), nullptr);
}

TEST(LibusbBackend, AbsentDeviceIsNotFoundAndTransfersNeedAnOpenHandle)
{
	// No device has this instance (and a machine without USB has none at all).
	LibusbBackend b(DevicePath { Bus::Usb, 0x2F71, 0x7100, "NoSuchSerial0000" });
	const DWORD rc = b.Open();
	EXPECT_TRUE(rc == ERROR_FILE_NOT_FOUND || rc == ERROR_ACCESS_DENIED) << rc;
	EXPECT_FALSE(b.IsOpen());
	uint8_t buf[4];
	EXPECT_EQ(b.BulkIn(buf, sizeof(buf), 10).error, ERROR_INVALID_HANDLE);
	EXPECT_EQ(b.ClearHalt(Pipe::BulkIn), ERROR_INVALID_HANDLE);
	b.Cancel(); // harmless with nothing in progress
}

} // namespace
} // namespace m71k::usb
