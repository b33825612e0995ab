// The front-panel buttons end to end: the HAL service polls the emulator's
// buttons, m71k-buttons (a user's button application) waits on its
// events, and a press of function 3 scans the loaded sheets with profile
// F3 (gray PDF) into the profile's folder; every page's lines checked.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/process_support.h"
#include "tests/e2e/scan_e2e_support.h"
#include "tests/support/testenv.h"

namespace m71k::e2e {
namespace {

class ButtonsE2e : public ::testing::Test
{
protected:
	void SetUp() override
	{
		emuDir = test::MakeTempDir("emu");
		::setenv("M71K_EMU_DIR", emuDir.c_str(), 1);
		emulator = StartEmulator(emuDir);
		ASSERT_TRUE(emulator);
		std::string out;
		ASSERT_EQ(RunToEnd(M71K_HALSVC_PROGRAM, { "provision", "--device", emulator->DevicePath() }, out), 0);
		ASSERT_EQ(out, "0000_0\n");
	}
	void TearDown() override
	{
		buttons.reset();
		service.reset();
		emulator.reset();
		::unsetenv("M71K_EMU_DIR");
	}

	// The service and the application, both ready.
	void Start()
	{
		NotifySocket notify(test::TempRoot() + "/notify");
		service = Spawn(M71K_HALSVC_PROGRAM, { "run", "--instance", "0000_0", "--lld", M71K_LLD_LIBRARY },
				{ "NOTIFY_SOCKET=" + notify.Path() });
		ASSERT_EQ(notify.Next(), "READY=1");
		buttons = Spawn(M71K_BUTTONS_PROGRAM, { "run" });
		ASSERT_TRUE(buttons->WaitFor("m71k-buttons: ready"));
	}

	std::string emuDir;
	std::unique_ptr<emu::EmulatorServer> emulator;
	std::unique_ptr<Process> service, buttons;
};

TEST_F(ButtonsE2e, FunctionThreeScansTheStackIntoProfileThreesFolderAsAGrayPdf)
{
	// The scan runs while the service holds the scanner, so m71k-scan must
	// reach it through the service.
	if (RunProgram(M71K_SCAN_PROGRAM, { "--help" }).out.find("--hal") == std::string::npos)
		GTEST_SKIP() << "this m71k-scan cannot scan through the HAL service";
	const std::string folder = test::MakeTempDir("scans") + "/inbox"; // made by the application
	std::string out;
	ASSERT_EQ(RunToEnd(M71K_BUTTONS_PROGRAM,
			   { "--profile", "F3", "--set", "mode=gray,format=pdf,resolution=100,folder=" + folder }, out),
		  0);
	Start();
	ASSERT_NE(emulator->Control("sheets 2").find("OK"), std::string::npos);
	ASSERT_NE(emulator->Control("button 2 function=3").find("OK"), std::string::npos);
	ASSERT_TRUE(buttons->WaitFor("Scan done")) << buttons->text;

	const auto pdfs = FilesIn(folder); // the one scan, nothing else
	ASSERT_EQ(pdfs.size(), 1u);
	ASSERT_TRUE(pdfs[0].ends_with(".pdf")) << pdfs[0];
	const std::string images = test::MakeTempDir("images");
	ASSERT_EQ(RunProgram("/usr/bin/pdfimages", { "-all", folder + "/" + pdfs[0], images + "/im" }).exit, 0);
	const auto jpegs = FilesIn(images); // the pages as the scanner compressed them
	ASSERT_EQ(jpegs.size(), 2u);
	for (size_t i = 0; i < jpegs.size(); ++i) {
		ASSERT_TRUE(jpegs[i].ends_with(".jpg")) << jpegs[i];
		Page page;
		ASSERT_TRUE(ReadJpeg(images + "/" + jpegs[i], page));
		EXPECT_EQ(page.bits, 8u);
		EXPECT_EQ(FirstBadLine(page, uint32_t(i + 1), 0, true), -1) << "page " << i;
	}
	EXPECT_EQ(service->Stop(), 0);
	EXPECT_EQ(buttons->Stop(), 0);
	std::filesystem::remove_all(images);
	std::filesystem::remove_all(folder);
}

TEST_F(ButtonsE2e, AFunctionWithoutAProfileIsReportedAndScansNothing)
{
	Start();
	ASSERT_NE(emulator->Control("sheets 1").find("OK"), std::string::npos);
	ASSERT_NE(emulator->Control("button 2 function=5").find("OK"), std::string::npos);
	ASSERT_TRUE(buttons->WaitFor("No scan profile")) << buttons->text;
	EXPECT_EQ(buttons->Stop(), 0);
}

} // namespace
} // namespace m71k::e2e
