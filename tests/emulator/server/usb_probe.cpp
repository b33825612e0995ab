// A second process for the exclusive-access tests: opens an emulator
// instance's device through the emulator backend and prints the open's
// result (a Windows error number); with "hold" it keeps the device open
// until its standard input closes.
//
//   emu_usb_probe DIR SERIAL [hold]
#include <cstdio>
#include <string>
#include <unistd.h>

#include "common/platform/usb/emu_backend.h"

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	m71k::usb::EmulatorBackend device(m71k::usb::DevicePath { m71k::usb::Bus::Emulator, 0x2F71, 0x7100, argv[2] },
					  argv[1]);
	const m71k::DWORD rc = device.Open();
	std::printf("%u\n", unsigned(rc));
	std::fflush(stdout);
	if (argc > 3 && std::string(argv[3]) == "hold") {
		char c;
		while (::read(0, &c, 1) > 0) {
		}
	}
	return 0;
}
