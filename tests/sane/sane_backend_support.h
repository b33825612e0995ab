// The SANE backend as a front end sees it: libsane-m71k.so.1 loaded with
// dlopen and its sane_m71k_* entry points bound by name, an in-process
// emulator for it to scan from, and helpers that set options and read
// whole frames.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/server/emulator_server.h"
#include "sane/sane.h"

namespace m71k::sanetest {

struct Api {
	SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback);
	void (*exit)();
	SANE_Status (*getDevices)(const SANE_Device ***, SANE_Bool);
	SANE_Status (*open)(SANE_String_Const, SANE_Handle *);
	void (*close)(SANE_Handle);
	const SANE_Option_Descriptor *(*descriptor)(SANE_Handle, SANE_Int);
	SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *);
	SANE_Status (*parameters)(SANE_Handle, SANE_Parameters *);
	SANE_Status (*start)(SANE_Handle);
	SANE_Status (*read)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *);
	void (*cancel)(SANE_Handle);
	SANE_Status (*setIoMode)(SANE_Handle, SANE_Bool);
	SANE_Status (*getSelectFd)(SANE_Handle, SANE_Int *);
};

// The backend, loaded once per process (like the dynamic loader, never
// unloaded).
const Api &Backend();

struct Frame {
	SANE_Parameters before {}; // get_parameters between start and the first read
	SANE_Parameters after {};  // after EOF
	std::vector<uint8_t> data;
};

class SaneFixture : public ::testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	// Opens the emulated scanner; fails the test otherwise.
	SANE_Handle Open();
	int Option(SANE_Handle h, const char *name);
	SANE_Status SetText(SANE_Handle h, const char *name, const char *value, SANE_Int *info = nullptr);
	SANE_Status SetWord(SANE_Handle h, const char *name, SANE_Word value, SANE_Int *info = nullptr);
	SANE_Word GetWord(SANE_Handle h, const char *name);
	// sane_start, then reads until EOF; the start's or the read's status.
	SANE_Status ScanFrame(SANE_Handle h, Frame &frame);
	// Every line of the frame is the emulator's line for that sheet and
	// side (the per-line stamps; sheet 0: the sheet its first line
	// names), and the frame's size is what get_parameters said.
	void ExpectFrame(const Frame &frame, uint32_t sheet, uint8_t side, int dpi, bool lossy = false);
	std::string Emu(const std::string &command);
	// Closes every session and starts the emulator again from power-on.
	void RestartEmulator();

	std::string m_emuDir;
	std::unique_ptr<emu::EmulatorServer> m_server;
	std::vector<SANE_Handle> m_open;
};

} // namespace m71k::sanetest
