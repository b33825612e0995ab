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
#include "sane/frontend/sane_entry_points.h"
#include "sane/sane.h"

namespace m71k::sanetest {

using Api = sanefe::SaneEntryPoints;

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
	// Runs an emulator control command that must succeed.
	void EmuOk(const std::string &command);
	// Loads one sheet and scans the feeder empty with the session's
	// (simplex) settings: every front side whole and in its place (also
	// of sheets a failed job left in the feeder), then NO_DOCS.
	void ExpectScansASheet(SANE_Handle h, int dpi);
	// Closes every session and starts the emulator again from power-on.
	void RestartEmulator();

	// Set before SetUp: the emulator signals the scanner's presence itself
	// (as while a HAL service runs, which claims nothing for the driver).
	bool m_emulatorPresent = false;
	std::string m_emuDir;
	std::unique_ptr<emu::EmulatorServer> m_server;
	std::vector<SANE_Handle> m_open;
};

} // namespace m71k::sanetest
