// m71k-properties as a user runs it: its help, its refusal of bad
// arguments, and --screenshot writing a readable picture of every page.
#include <QImage>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/cfgui/qt_leaks.h"
#include "tests/support/testenv.h"

namespace m71k::cfgui::test {
namespace {

// Runs the program offscreen; its exit status and what it printed.
int RunProgram(std::vector<std::string> args, std::string *output = nullptr)
{
	// Under asan, the program's leak check leaves Qt's own allocations out.
	const std::string suppressions = m71k::test::TempRoot() + "/qt_leaks.supp";
	// The suppression list is written afresh on every run, at a fixed path under the test's temp
	// root, and the child's LSAN_OPTIONS points at it.
	m71k::test::WriteFile(suppressions, kQtLeakSuppressions);
	int out[2];
	// One pipe takes both stdout and stderr of the program. Both ends are close-on-exec, so after
	// execv the program keeps only the dup2 copies on descriptors 1 and 2.
	EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(out[1], 1);
		::dup2(out[1], 2);
		::setenv("QT_QPA_PLATFORM", "offscreen", 1);
		::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
		// The program gets a private runtime folder under the temp root, created with mode 0700,
		// instead of the user's own.
		const std::string runtime = m71k::test::TempRoot() + "/xdg";
		::mkdir(runtime.c_str(), 0700);
		::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
		// The program path becomes argv[0]. The char pointers point into args, which stays alive
		// until execv replaces the process.
		args.insert(args.begin(), M71K_PROPERTIES_PROGRAM);
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		::execv(argv[0], argv.data());
		::_exit(127);
	}
	::close(out[1]);
	std::string text;
	char buf[4096];
	// EOF comes only when every write end is closed. That is why the parent closed out[1] first;
	// the child's copies close when it exits.
	for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	::close(out[0]);
	if (output)
		*output = text;
	return m71k::test::WaitChild(pid);
}

TEST(PropertiesProgramTest, HelpAndBadArguments)
{
	std::string text;
	EXPECT_EQ(RunProgram({ "--help" }, &text), 0);
	EXPECT_NE(text.find("--screenshot DIR"), std::string::npos);
	// Each argument list is paired with the exit status the program must return for it.
	const struct {
		std::vector<std::string> args;
		int status;
	} cases[] = {
		{ { "--page", "3" }, 2 },
		{ { "--bogus" }, 2 },
		{ { "--instance", "12" }, 1 },
		{ { "--instance", "0000_0", "--device", "x" }, 2 },
		{ { "--device", "\\\\?\\usbemu#vid_2f71&pid_7100#NONE#{6bdd1fc6-810f-11d0-bec7-08002be2092f}" }, 1 },
	};
	// Only the first argument is printed to name a failing case.
	for (const auto &c : cases)
		EXPECT_EQ(RunProgram(c.args), c.status) << c.args[0];
}

TEST(PropertiesProgramTest, ScreenshotWritesEveryPage)
{
	// The number of page-N.png files each run must write: three by default, two with --module.
	const struct {
		std::vector<std::string> args;
		int pages;
	} cases[] = {
		{ {}, 3 },
		{ { "--module" }, 2 },
	};
	for (const auto &c : cases) {
		const std::string dir = m71k::test::MakeTempDir("shots");
		std::vector<std::string> args = c.args;
		args.insert(args.end(), { "--screenshot", dir, "-style", "Fusion" });
		std::string text;
		ASSERT_EQ(RunProgram(args, &text), 0) << text;
		// Index 3 is always checked, so a page beyond the expected count must not exist. With
		// pages 2, page-2.png and page-3.png must both be absent.
		for (int i = 0; i < 4; ++i) {
			const std::string file = dir + "/page-" + std::to_string(i) + ".png";
			ASSERT_EQ(std::filesystem::exists(file), i < c.pages) << file;
			if (i >= c.pages)
				continue;
			QImage image(QString::fromStdString(file));
			ASSERT_FALSE(image.isNull()) << file;
			EXPECT_GE(image.width(), 300);
			EXPECT_GE(image.height(), 150);
			// Something is drawn: not one colour all over.
			const QRgb first = image.pixel(0, 0);
			bool varied = false;
			// Every seventh pixel in both directions is compared with the top-left one, stopping
			// at the first difference. A 300×150 image takes at most 43×22 samples.
			for (int y = 0; y < image.height() && !varied; y += 7)
				for (int x = 0; x < image.width() && !varied; x += 7)
					varied = image.pixel(x, y) != first;
			EXPECT_TRUE(varied) << file;
		}
		std::filesystem::remove_all(dir);
	}
}

} // namespace
} // namespace m71k::cfgui::test
