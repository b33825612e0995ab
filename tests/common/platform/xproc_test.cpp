/*
 * Tests the named Event and Semaphore objects, each of which lives as a file in the "xproc" folder
 * under the runtime folder. The tests cover how names map to files, the refusal of things planted
 * under a name, the reset rules, time-outs, lifetime tied to the last open handle, semaphore
 * ownership across handles, threads and processes, recovery from a truncated file, and
 * owner-writes events. Tests that span processes fork children with test::ForkChild and step them
 * through test::Pipe Signal/WaitSignal pairs. A child reports a failed step through its own exit
 * code, which test::WaitChild returns, or as the negated signal number if the child was killed.
 * Folder, ListDir and ModeOf look at the files directly rather than through the API.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/platform/paths.h"
#include "common/platform/xproc.h"
#include "tests/common/platform/other_user.h"
#include "tests/support/testenv.h"

using namespace m71k;
using namespace m71k::xproc;

namespace {

// Generous bound for waits on another process that must happen: only a hung
// implementation ever reaches it.
constexpr int kSyncMs = 30000;

// The folder that every ObjectPath result must sit directly inside; the tests compare against it
// by prefix.
std::string Folder()
{
	return paths::RuntimeDir() + "/xproc";
}

// Entry names without "." and "..". A folder that is missing or cannot be opened gives an empty
// list, so "no files left" holds whether the folder is empty or gone.
std::vector<std::string> ListDir(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (const dirent *e = ::readdir(d)) {
			const std::string n = e->d_name;
			if (n != "." && n != "..")
				names.push_back(n);
		}
		::closedir(d);
	}
	return names;
}

// Uses lstat so that a symlink reports its own mode and not its target's. A failed lstat gives 0,
// which fails both S_ISREG and every permission comparison.
unsigned ModeOf(const std::string &path)
{
	struct stat st = {};
	if (::lstat(path.c_str(), &st) != 0)
		return 0;
	return st.st_mode;
}

} // namespace

// --- names ---------------------------------------------------------------

TEST(XprocNames, EveryNameMapsToItsOwnFileInsideTheFolder)
{
	// The names are chosen to break naive mappings. "a/b" and its percent-escaped form must not
	// meet, and neither must the dot names or the backslash and slash forms. The long names differ
	// only past the 200-byte limit checked below, so cutting them short would make them collide.
	const std::vector<std::string> names = {
		"plain",
		"a/b",
		"a%2Fb",
		"..",
		".",
		"../escape",
		"..%2Fescape",
		".hidden",
		"with space",
		"with  space",
		"Global\\LYN_2F717100_0_ON",
		"Global/LYN_2F717100_0_ON",
		"caf\xC3\xA9",
		std::string(300, 'n'),
		std::string(300, 'n') + "1",
		std::string(299, 'n') + "2",
		std::string(300, '/'),
		std::string(299, '/') + ".",
	};

	// Every event stays open until the end, so each file lives on and "created" would come back
	// false if an earlier name had mapped to the same file.
	std::vector<Event> events(names.size());
	std::set<std::string> paths;
	for (size_t i = 0; i < names.size(); ++i) {
		SCOPED_TRACE("name #" + std::to_string(i));
		const std::string path = ObjectPath(names[i]);
		// rfind with position 0 is a starts-with test: the path must begin with the folder and a
		// slash.
		ASSERT_EQ(path.rfind(Folder() + "/", 0), 0u) << path;
		const std::string file = path.substr(Folder().size() + 1);
		EXPECT_FALSE(file.empty());
		EXPECT_EQ(file.find('/'), std::string::npos) << file;
		// A leading dot is refused, which also rules out "." and ".." as file names.
		EXPECT_NE(file[0], '.') << file;
		EXPECT_LE(file.size(), 200u);
		paths.insert(path);

		bool created = false;
		ASSERT_EQ(Event::Create(names[i], true, false, events[i], &created), ERROR_SUCCESS);
		EXPECT_TRUE(created) << "name collides with an earlier one: " << file;
		EXPECT_TRUE(S_ISREG(ModeOf(path)));
		// Event files are readable and writable by owner and group only.
		EXPECT_EQ(ModeOf(path) & 07777, 0660u);
	}
	// Distinct names gave distinct paths, and the folder holds exactly one file per name.
	EXPECT_EQ(paths.size(), names.size());
	EXPECT_EQ(ListDir(Folder()).size(), names.size());
	// Nothing was created beside the folder.
	EXPECT_EQ(ListDir(paths::RuntimeDir()), std::vector<std::string> { "xproc" });
	// The folder itself is open to owner and group only.
	EXPECT_EQ(ModeOf(Folder()) & 07777, 0770u);
}

TEST(XprocNames, EmptyNameIsRefused)
{
	Event ev;
	Semaphore sem;
	EXPECT_EQ(Event::Create("", true, false, ev), ERROR_INVALID_PARAMETER);
	EXPECT_EQ(Event::Open("", ev), ERROR_INVALID_PARAMETER);
	EXPECT_EQ(Semaphore::Create("", sem), ERROR_INVALID_PARAMETER);
	EXPECT_FALSE(ev.IsValid());
	EXPECT_FALSE(sem.IsValid());
}

// Something planted under an object's file name is never followed, opened
// as an object or blocked on.
enum class Planted { Symlink, Folder, Fifo };

const char *const kPlantedNames[] = { "Symlink", "Folder", "Fifo" };

class XprocPlanted : public testing::TestWithParam<Planted>
{
};

TEST_P(XprocPlanted, IsRefusedAndLeftAlone)
{
	ASSERT_TRUE(paths::EnsureDir(Folder()));
	const std::string target = test::MakeTempDir("target") + "/file";
	test::WriteFile(target, "keep");
	// One name per parameter, from "planted0" to "planted2", taken from the enum's value.
	const std::string name = "planted" + std::to_string(static_cast<int>(GetParam()));
	const std::string path = ObjectPath(name);
	switch (GetParam()) {
	case Planted::Symlink:
		ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
		break;
	case Planted::Folder:
		ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
		break;
	case Planted::Fifo:
		ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
		break;
	}

	Event ev;
	Semaphore sem;
	// Create with an initial signalled state would write to whatever it opened. Had it followed
	// the symlink, the target's "keep" would change, which the check below catches. A FIFO opened
	// with no writer can block, so a hang here means it was opened.
	EXPECT_NE(Event::Create(name, true, true, ev), ERROR_SUCCESS);
	EXPECT_NE(Semaphore::Create(name, sem), ERROR_SUCCESS);
	EXPECT_NE(Event::Open(name, ev), ERROR_SUCCESS);
	EXPECT_FALSE(ev.IsValid());
	EXPECT_FALSE(sem.IsValid());
	EXPECT_EQ(test::ReadFile(target), "keep");
	// std::remove also removes the empty directory planted in the Folder case.
	std::remove(path.c_str());
}

// The name generator indexes kPlantedNames by the enum value, so both must stay in the same order.
INSTANTIATE_TEST_SUITE_P(, XprocPlanted, testing::Values(Planted::Symlink, Planted::Folder, Planted::Fifo),
			 [](const auto &info) { return std::string(kPlantedNames[static_cast<int>(info.param)]); });

// --- events in one process -----------------------------------------------

// A script of steps on one event: S set, R reset, W+ / W- a zero wait that
// must succeed / time out, ?+ / ?- IsSignalled true / false.
struct EventScript {
	const char *label;
	bool manualReset;
	bool initialState;
	const char *steps;
};

class XprocEventScript : public testing::TestWithParam<EventScript>
{
};

// The steps are read one character at a time. For 'W' and '?', ++i also consumes the following '+'
// or '-', so "W+" is one step and spaces only separate steps.
TEST_P(XprocEventScript, FollowsResetRules)
{
	const EventScript &s = GetParam();
	Event ev;
	ASSERT_EQ(Event::Create("script", s.manualReset, s.initialState, ev), ERROR_SUCCESS);
	const std::string steps = s.steps;
	for (size_t i = 0; i < steps.size(); ++i) {
		SCOPED_TRACE("step at " + std::to_string(i) + " of \"" + steps + "\"");
		switch (steps[i]) {
		case ' ':
			break;
		case 'S':
			EXPECT_EQ(ev.Set(), ERROR_SUCCESS);
			break;
		case 'R':
			EXPECT_EQ(ev.Reset(), ERROR_SUCCESS);
			break;
		case 'W':
			// Example, AutoWaitConsumesTheSignal with "W+ W- ?-": the event starts signalled, the
			// first zero wait takes the signal, so the second times out and IsSignalled is false.
			EXPECT_EQ(ev.Wait(0), steps[++i] == '+' ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
			break;
		case '?':
			EXPECT_EQ(ev.IsSignalled(), steps[++i] == '+');
			break;
		default:
			FAIL() << "bad script";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(, XprocEventScript,
			 testing::Values(EventScript { "ManualStaysSignalledUntilReset", true, true,
						       "W+ W+ ?+ R ?- W-" },
					 EventScript { "ManualStartsReset", true, false, "W- S W+ W+" },
					 EventScript { "AutoWaitConsumesTheSignal", false, true, "W+ W- ?-" },
					 EventScript { "AutoTestDoesNotConsume", false, false, "?- S ?+ ?+ W+ ?- W-" },
					 EventScript { "AutoSetTwiceIsOneSignal", false, false, "S S W+ W-" },
					 EventScript { "AutoResetDropsTheSignal", false, true, "R W- S R W-" }),
			 [](const auto &info) { return std::string(info.param.label); });

// A second Create under the same name opens the existing object and ignores the manual-reset flag
// and initial state it asks for.
TEST(XprocEvent, ExistingEventKeepsItsTypeAndState)
{
	Event first, second;
	bool created = false;
	ASSERT_EQ(Event::Create("kept", false, false, first, &created), ERROR_SUCCESS);
	EXPECT_TRUE(created);
	// Asking for a signalled manual-reset event finds the auto-reset one.
	ASSERT_EQ(Event::Create("kept", true, true, second, &created), ERROR_SUCCESS);
	EXPECT_FALSE(created);
	EXPECT_FALSE(second.IsSignalled());
	EXPECT_EQ(first.Set(), ERROR_SUCCESS);
	// The object stays auto-reset: one Set lets exactly one of the two handles through.
	EXPECT_EQ(second.Wait(0), WAIT_OBJECT_0);
	EXPECT_EQ(first.Wait(0), WAIT_TIMEOUT);
}

TEST(XprocEvent, MissingObjectsAreAbsent)
{
	Event ev;
	Semaphore sem;
	// Before the folder exists, and after it does.
	EXPECT_EQ(Event::Open("missing", ev), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(Semaphore::Open("missing", sem), ERROR_FILE_NOT_FOUND);
	Event other;
	ASSERT_EQ(Event::Create("other", true, false, other), ERROR_SUCCESS);
	EXPECT_EQ(Event::Open("missing", ev), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(Semaphore::Open("missing", sem), ERROR_FILE_NOT_FOUND);
	EXPECT_FALSE(ev.IsValid());
	EXPECT_FALSE(sem.IsValid());
}

// Default-constructed handles fail with error codes and never report a signal or a hold.
TEST(XprocEvent, ClosedHandleFailsCleanly)
{
	Event ev;
	Semaphore sem;
	EXPECT_EQ(ev.Set(), ERROR_INVALID_HANDLE);
	EXPECT_EQ(ev.Wait(0), WAIT_FAILED);
	EXPECT_FALSE(ev.IsSignalled());
	EXPECT_EQ(sem.Acquire(0), WAIT_FAILED);
	EXPECT_EQ(sem.Release(), ERROR_INVALID_HANDLE);
	EXPECT_FALSE(sem.IsHeld());
}

// An event and a semaphore never share a name.
struct Collision {
	const char *label;
	bool existingIsEvent;
	bool open; // Open rather than Create the second one
};

class XprocCollision : public testing::TestWithParam<Collision>
{
};

// The wrong-kind call must fail with ERROR_INVALID_HANDLE and leave both new handles invalid. The
// existing object must keep its state: the event stays unsignalled, and the semaphore can still be
// taken, so the failed call did not take it.
TEST_P(XprocCollision, OtherKindUnderTheNameIsInvalidHandle)
{
	const Collision &c = GetParam();
	Event ev;
	Semaphore sem;
	if (c.existingIsEvent)
		ASSERT_EQ(Event::Create("taken", true, false, ev), ERROR_SUCCESS);
	else
		ASSERT_EQ(Semaphore::Create("taken", sem), ERROR_SUCCESS);

	Event ev2;
	Semaphore sem2;
	DWORD err;
	if (c.existingIsEvent)
		err = c.open ? Semaphore::Open("taken", sem2) : Semaphore::Create("taken", sem2);
	else
		err = c.open ? Event::Open("taken", ev2) : Event::Create("taken", false, true, ev2);
	EXPECT_EQ(err, ERROR_INVALID_HANDLE);
	EXPECT_FALSE(ev2.IsValid());
	EXPECT_FALSE(sem2.IsValid());
	// The existing object is unharmed.
	if (c.existingIsEvent)
		EXPECT_FALSE(ev.IsSignalled());
	else
		EXPECT_EQ(sem.Acquire(0), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(, XprocCollision,
			 testing::Values(Collision { "SemaphoreOverEvent", true, false },
					 Collision { "OpenSemaphoreOfEvent", true, true },
					 Collision { "EventOverSemaphore", false, false },
					 Collision { "OpenEventOfSemaphore", false, true }),
			 [](const auto &info) { return std::string(info.param.label); });

// --- time-outs -----------------------------------------------------------

enum class TimedWait { ManualEvent, AutoEvent, SemaphoreHeldByOtherHandle, SemaphoreHeldBySameHandle };

const char *const kTimedWaitNames[] = { "ManualEvent", "AutoEvent", "SemaphoreHeldByOtherHandle",
					"SemaphoreHeldBySameHandle" };

class XprocTimeout : public testing::TestWithParam<TimedWait>
{
};

// A 50 ms wait must not return before 50 ms. The two-second ceiling only catches a wait that
// overshoots far beyond its time-out.
TEST_P(XprocTimeout, ReturnsTimeoutNotEarlyAndNotFarBeyond)
{
	constexpr uint32_t kWaitMs = 50;
	Event ev;
	Semaphore holder, waiter;
	// The lambda captures the local handles by reference; it runs while they are still in scope.
	std::function<DWORD()> wait;
	switch (GetParam()) {
	case TimedWait::ManualEvent:
	case TimedWait::AutoEvent:
		ASSERT_EQ(Event::Create("t", GetParam() == TimedWait::ManualEvent, false, ev), ERROR_SUCCESS);
		wait = [&] { return ev.Wait(kWaitMs); };
		break;
	case TimedWait::SemaphoreHeldByOtherHandle:
		ASSERT_EQ(Semaphore::Create("t", holder), ERROR_SUCCESS);
		ASSERT_EQ(Semaphore::Open("t", waiter), ERROR_SUCCESS);
		ASSERT_EQ(holder.Acquire(0), WAIT_OBJECT_0);
		wait = [&] { return waiter.Acquire(kWaitMs); };
		break;
	case TimedWait::SemaphoreHeldBySameHandle:
		ASSERT_EQ(Semaphore::Create("t", holder), ERROR_SUCCESS);
		ASSERT_EQ(holder.Acquire(0), WAIT_OBJECT_0);
		// A second Acquire on a handle that already holds the semaphore waits like any other
		// caller instead of succeeding again.
		wait = [&] { return holder.Acquire(kWaitMs); };
		break;
	}
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(wait(), WAIT_TIMEOUT);
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_GE(elapsed, std::chrono::milliseconds(kWaitMs));
	EXPECT_LT(elapsed, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(, XprocTimeout,
			 testing::Values(TimedWait::ManualEvent, TimedWait::AutoEvent,
					 TimedWait::SemaphoreHeldByOtherHandle, TimedWait::SemaphoreHeldBySameHandle),
			 [](const auto &info) { return std::string(kTimedWaitNames[static_cast<int>(info.param)]); });

// --- events across processes ----------------------------------------------

TEST(XprocEventAcrossProcesses, AutoResetReleasesOneWaiterPerSet)
{
	// Each child Creates under the same name: the first one creates the event and the rest open
	// it.
	constexpr int kWaiters = 3;
	test::Pipe ready, released;
	std::vector<pid_t> children;
	for (int i = 0; i < kWaiters; ++i) {
		children.push_back(test::ForkChild([&] {
			Event ev;
			if (Event::Create("auto", false, false, ev) != ERROR_SUCCESS)
				return 10;
			// Ready is signalled before the Wait starts, so a Set may come before a child waits.
			// The auto-reset event keeps that signal until some waiter takes it, so the count
			// still holds.
			ready.Signal();
			if (ev.Wait(kSyncMs) != WAIT_OBJECT_0)
				return 11;
			released.Signal();
			return 0;
		}));
	}
	Event ev;
	ASSERT_EQ(Event::Create("auto", false, false, ev), ERROR_SUCCESS);
	for (int i = 0; i < kWaiters; ++i)
		ASSERT_TRUE(ready.WaitSignal(kSyncMs));

	// One Set, one release, one consumed signal: had a Set let two
	// waiters through, the last Set would find no waiter left and stay
	// signalled.
	for (int i = 0; i < kWaiters; ++i) {
		ASSERT_EQ(ev.Set(), ERROR_SUCCESS);
		ASSERT_TRUE(released.WaitSignal(kSyncMs)) << "Set #" << i + 1 << " released nobody";
	}
	// All three signals were consumed, so the event ends up reset.
	EXPECT_FALSE(ev.IsSignalled());
	for (pid_t pid : children)
		EXPECT_EQ(test::WaitChild(pid), 0);
}

TEST(XprocEventAcrossProcesses, ManualResetReleasesEveryWaiter)
{
	// One Set on a manual-reset event lets every waiter through, and the event stays signalled
	// afterwards, so a child that starts waiting late also passes.
	constexpr int kWaiters = 2;
	test::Pipe ready;
	std::vector<pid_t> children;
	for (int i = 0; i < kWaiters; ++i) {
		children.push_back(test::ForkChild([&] {
			Event ev;
			if (Event::Create("manual", true, false, ev) != ERROR_SUCCESS)
				return 10;
			ready.Signal();
			return ev.Wait(kSyncMs) == WAIT_OBJECT_0 ? 0 : 11;
		}));
	}
	Event ev;
	ASSERT_EQ(Event::Create("manual", true, false, ev), ERROR_SUCCESS);
	for (int i = 0; i < kWaiters; ++i)
		ASSERT_TRUE(ready.WaitSignal(kSyncMs));
	ASSERT_EQ(ev.Set(), ERROR_SUCCESS);
	for (pid_t pid : children)
		EXPECT_EQ(test::WaitChild(pid), 0);
	EXPECT_TRUE(ev.IsSignalled());
}

// --- lifetime: an object lives while some process holds a handle ----------

enum class Ending { Exits, Killed };

class XprocLifetime : public testing::TestWithParam<Ending>
{
};

// The child keeps the event open until it gets "go". The parent's own Open and Close in between
// must not destroy the object while the child still holds it.
TEST_P(XprocLifetime, ObjectIsGoneWithItsLastHolder)
{
	test::Pipe ready, go;
	const pid_t child = test::ForkChild([&] {
		Event ev;
		if (Event::Create("life", true, true, ev) != ERROR_SUCCESS)
			return 10;
		ready.Signal();
		go.WaitSignal(kSyncMs);
		return 0;
	});
	ASSERT_TRUE(ready.WaitSignal(kSyncMs));

	Event ev;
	ASSERT_EQ(Event::Open("life", ev), ERROR_SUCCESS);
	EXPECT_TRUE(ev.IsSignalled());
	ev.Close();
	ASSERT_EQ(Event::Open("life", ev), ERROR_SUCCESS) << "the child still holds it";
	ev.Close();

	// In the Killed case no destructor runs in the child, so the object must disappear only
	// because the kernel closed the child's handle.
	if (GetParam() == Ending::Killed)
		::kill(child, SIGKILL);
	else
		go.Signal();
	// WaitChild reports a killed child as the negated signal number.
	EXPECT_EQ(test::WaitChild(child), GetParam() == Ending::Killed ? -SIGKILL : 0);

	EXPECT_EQ(Event::Open("life", ev), ERROR_FILE_NOT_FOUND);
	// Created afresh: nothing of the old, signalled object survives.
	bool created = false;
	ASSERT_EQ(Event::Create("life", false, false, ev, &created), ERROR_SUCCESS);
	EXPECT_TRUE(created);
	EXPECT_FALSE(ev.IsSignalled());
	EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(, XprocLifetime, testing::Values(Ending::Exits, Ending::Killed), [](const auto &info) {
	return std::string(info.param == Ending::Exits ? "Exits" : "Killed");
});

// --- semaphores across processes -------------------------------------------

// How the holding process lets go of the semaphore.
enum class LetGo { Releases, ExitsHoldingIt, IsKilled };

const char *const kLetGoNames[] = { "Releases", "ExitsHoldingIt", "IsKilled" };

class XprocSemaphoreHolder : public testing::TestWithParam<LetGo>
{
};

TEST_P(XprocSemaphoreHolder, NextProcessTakesIt)
{
	const LetGo how = GetParam();
	test::Pipe ready, go, done;
	// The child takes the semaphore, then waits. In the Releases case it releases it but keeps its
	// handle open until a second "go", so the object goes on existing.
	const pid_t child = test::ForkChild([&] {
		Semaphore sem;
		if (Semaphore::Create("lock", sem) != ERROR_SUCCESS || sem.Acquire(0) != WAIT_OBJECT_0)
			return 10;
		ready.Signal();
		go.WaitSignal(kSyncMs);
		if (how == LetGo::ExitsHoldingIt)
			::_exit(0); // no destructor: only the kernel lets go
		if (sem.Release() != ERROR_SUCCESS)
			return 11;
		done.Signal();
		go.WaitSignal(kSyncMs); // keeps its handle open meanwhile
		return 0;
	});
	ASSERT_TRUE(ready.WaitSignal(kSyncMs));

	Semaphore sem;
	ASSERT_EQ(Semaphore::Open("lock", sem), ERROR_SUCCESS);
	// A failed Acquire must not leave the handle marked as holding.
	EXPECT_EQ(sem.Acquire(0), WAIT_TIMEOUT);
	EXPECT_FALSE(sem.IsHeld());

	switch (how) {
	case LetGo::Releases:
		go.Signal();
		// Usually already waiting when the release comes.
		EXPECT_EQ(sem.Acquire(kSyncMs), WAIT_OBJECT_0);
		EXPECT_TRUE(done.WaitSignal(kSyncMs));
		// The second "go" lets the child, which is still holding its handle open, finish.
		go.Signal();
		break;
	case LetGo::ExitsHoldingIt:
		go.Signal();
		EXPECT_EQ(sem.Acquire(kSyncMs), WAIT_OBJECT_0);
		break;
	// Exit codes come back negated, here as -SIGKILL. The early return skips the final WaitChild,
	// since this child has already been waited for.
	case LetGo::IsKilled:
		::kill(child, SIGKILL);
		EXPECT_EQ(test::WaitChild(child), -SIGKILL);
		EXPECT_EQ(sem.Acquire(0), WAIT_OBJECT_0) << "a dead holder must not keep it";
		EXPECT_TRUE(sem.IsHeld());
		return;
	}
	EXPECT_TRUE(sem.IsHeld());
	EXPECT_EQ(test::WaitChild(child), 0);
}

INSTANTIATE_TEST_SUITE_P(, XprocSemaphoreHolder,
			 testing::Values(LetGo::Releases, LetGo::ExitsHoldingIt, LetGo::IsKilled),
			 [](const auto &info) { return std::string(kLetGoNames[static_cast<int>(info.param)]); });

// --- semaphores within one process ------------------------------------------

TEST(XprocSemaphore, ReleaseWithoutHoldingIsNotFound)
{
	// Release on a handle that does not hold the semaphore gives ERROR_NOT_FOUND, both before the
	// first Acquire and after a matching Release.
	Semaphore sem;
	ASSERT_EQ(Semaphore::Create("s", sem), ERROR_SUCCESS);
	EXPECT_EQ(sem.Release(), ERROR_NOT_FOUND);
	ASSERT_EQ(sem.Acquire(0), WAIT_OBJECT_0);
	EXPECT_EQ(sem.Release(), ERROR_SUCCESS);
	EXPECT_EQ(sem.Release(), ERROR_NOT_FOUND);
}

// The semaphore is held by a handle, not by a process: a second handle in the same process is
// excluded.
TEST(XprocSemaphore, HandlesOfOneProcessExcludeEachOther)
{
	Semaphore a, b;
	ASSERT_EQ(Semaphore::Create("s", a), ERROR_SUCCESS);
	ASSERT_EQ(Semaphore::Open("s", b), ERROR_SUCCESS);
	ASSERT_EQ(a.Acquire(0), WAIT_OBJECT_0);
	EXPECT_EQ(b.Acquire(0), WAIT_TIMEOUT);

	// A waiter on another thread gets it when a third thread releases it.
	DWORD waited = WAIT_FAILED;
	// The release may come before or after the waiter starts waiting; either way the waiter must
	// get the semaphore.
	std::thread waiter([&] { waited = b.Acquire(kSyncMs); });
	DWORD released = WAIT_FAILED;
	std::thread releaser([&] { released = a.Release(); });
	releaser.join();
	waiter.join();
	EXPECT_EQ(released, ERROR_SUCCESS);
	EXPECT_EQ(waited, WAIT_OBJECT_0);
	EXPECT_TRUE(b.IsHeld());
	EXPECT_FALSE(a.IsHeld());
	// b now holds it, so a cannot take it back.
	EXPECT_EQ(a.Acquire(0), WAIT_TIMEOUT);
}

// The waiter thread uses the same handle that holds the semaphore, so it blocks until the main
// thread's Release, and the handle ends up holding it again.
TEST(XprocSemaphore, SecondAcquireOnOneHandleWaitsForRelease)
{
	Semaphore sem;
	ASSERT_EQ(Semaphore::Create("s", sem), ERROR_SUCCESS);
	ASSERT_EQ(sem.Acquire(0), WAIT_OBJECT_0);
	DWORD waited = WAIT_FAILED;
	std::thread waiter([&] { waited = sem.Acquire(kSyncMs); });
	EXPECT_EQ(sem.Release(), ERROR_SUCCESS);
	waiter.join();
	EXPECT_EQ(waited, WAIT_OBJECT_0);
	EXPECT_TRUE(sem.IsHeld());
}

// Assigning an empty Semaphore replaces a's held handle, which must release the hold and wake b's
// waiter.
TEST(XprocSemaphore, ClosingAHeldHandleReleasesIt)
{
	Semaphore a, b;
	ASSERT_EQ(Semaphore::Create("s", a), ERROR_SUCCESS);
	ASSERT_EQ(Semaphore::Open("s", b), ERROR_SUCCESS);
	ASSERT_EQ(a.Acquire(0), WAIT_OBJECT_0);
	DWORD waited = WAIT_FAILED;
	std::thread waiter([&] { waited = b.Acquire(kSyncMs); });
	a = Semaphore();
	waiter.join();
	EXPECT_EQ(waited, WAIT_OBJECT_0);
}

// Processes that keep creating, taking and closing the same semaphore must
// always meet on one object: a joiner left on a file that a leaving last
// holder just removed would take a lock nobody else sees, and updates of the
// counter below would be lost.
TEST(XprocSemaphoreAcrossProcesses, HoldersComingAndGoingStillExcludeEachOther)
{
	// Each child runs 1000 rounds. In every round it opens a fresh handle, acquires, checks that
	// nobody is inside, marks itself inside, yields so that others can run, increments the count,
	// and clears the mark. With three processes the count must reach 3000.
	constexpr int kProcesses = 3;
	constexpr int kRounds = 1000;
	// Two ints: who is inside the critical section (0: nobody), and how
	// many times someone was.
	const std::string shared = test::MakeTempDir("counter") + "/count";
	// Eight zero bytes make both ints start at 0: nobody inside and no visits yet.
	test::WriteFile(shared, std::string(2 * sizeof(int), '\0'));
	test::Pipe start;
	std::vector<pid_t> children;
	for (int p = 0; p < kProcesses; ++p) {
		children.push_back(test::ForkChild([&] {
			// Each child opens the file on its own; pread and pwrite at fixed offsets keep the
			// children from sharing a file position.
			const int fd = ::open(shared.c_str(), O_RDWR | O_CLOEXEC);
			if (fd < 0 || !start.WaitSignal(kSyncMs))
				return 10;
			// A pid is never 0, so it cannot be mistaken for "nobody".
			const int me = static_cast<int>(::getpid());
			const int nobody = 0;
			for (int i = 0; i < kRounds; ++i) {
				Semaphore sem;
				if (Semaphore::Create("churn", sem) != ERROR_SUCCESS)
					return 11;
				if (sem.Acquire(kSyncMs) != WAIT_OBJECT_0)
					return 12;
				int inside = -1, count = 0;
				// Finding another pid here means two holders at once, which is reported as exit
				// code 13.
				if (::pread(fd, &inside, sizeof(inside), 0) != sizeof(inside) || inside != 0)
					return 13;
				::pwrite(fd, &me, sizeof(me), 0);
				::sched_yield();
				if (::pread(fd, &count, sizeof(count), sizeof(int)) != sizeof(count))
					return 14;
				++count;
				::pwrite(fd, &count, sizeof(count), sizeof(int));
				::pwrite(fd, &nobody, sizeof(nobody), 0);
				// Odd rounds let the handle's destructor release it.
				if (i % 2 == 0 && sem.Release() != ERROR_SUCCESS)
					return 15;
			}
			return 0;
		}));
	}
	// One start signal per child, so all of them start contending at about the same time.
	for (int p = 0; p < kProcesses; ++p)
		start.Signal();
	for (pid_t pid : children)
		EXPECT_EQ(test::WaitChild(pid), 0) << "13: two processes held the semaphore at once";
	const std::string bytes = test::ReadFile(shared);
	ASSERT_EQ(bytes.size(), 2 * sizeof(int));
	int total = 0;
	std::memcpy(&total, bytes.data() + sizeof(int), sizeof(total));
	EXPECT_EQ(total, kProcesses * kRounds);
	EXPECT_TRUE(ListDir(Folder()).empty()) << "the last holder leaves no file behind";
}

// --- a holder survives another process truncating the object's file --------

// What the holder does once its object's file has been cut to nothing
// behind its back (the files are group-writable, so any member of the
// group can do this).
enum class AfterCut { EventSet, EventReset, EventWaitZero, EventWaitLong, EventIsSignalled, SemaphoreAcquire };

const char *const kAfterCutNames[] = { "EventSet",	"EventReset",	    "EventWaitZero",
				       "EventWaitLong", "EventIsSignalled", "SemaphoreAcquire" };

class XprocTruncated : public testing::TestWithParam<AfterCut>
{
};

// The operation that touches the cut mapping fails, and so does every later
// one on that handle; nothing kills the holder. Exit codes name the step
// that went wrong; a holder killed by SIGBUS shows as -7.
int UseAfterCut(AfterCut step, Event &ev, Semaphore &sem)
{
	switch (step) {
	case AfterCut::EventSet:
		if (ev.Set() == ERROR_SUCCESS)
			return 20;
		break;
	case AfterCut::EventReset:
		if (ev.Reset() == ERROR_SUCCESS)
			return 21;
		break;
	case AfterCut::EventWaitZero:
		if (ev.Wait(0) != WAIT_FAILED)
			return 22;
		break;
	case AfterCut::EventWaitLong:
		// Must fail, not sleep until a Set that can never arrive.
		if (ev.Wait(kSyncMs) != WAIT_FAILED)
			return 23;
		break;
	case AfterCut::EventIsSignalled:
		if (ev.IsSignalled())
			return 24;
		break;
	case AfterCut::SemaphoreAcquire:
		if (sem.Acquire(0) != WAIT_FAILED)
			return 25;
		// The semaphore case ends here: after the failed Acquire the handle must not count as
		// held.
		return sem.IsHeld() ? 26 : 0;
	}
	// Broken for good: the next operations fail as well.
	if (ev.Set() == ERROR_SUCCESS || ev.Wait(0) != WAIT_FAILED || ev.IsSignalled())
		return 30;
	return 0;
}

TEST_P(XprocTruncated, HolderGetsAnErrorInsteadOfABusError)
{
	const bool semaphore = GetParam() == AfterCut::SemaphoreAcquire;
	// The event is auto-reset and starts signalled, so on an intact object Wait(0) and IsSignalled
	// would succeed; only their failure shows that the cut was noticed.
	const std::string name = semaphore ? "Global\\cut-sem" : "Global\\cut-event";
	test::Pipe ready, cut;
	const pid_t holder = test::ForkChild([&] {
		Event ev;
		Semaphore sem;
		if (semaphore ? Semaphore::Create(name, sem) != ERROR_SUCCESS
			      : Event::Create(name, false, true, ev) != ERROR_SUCCESS)
			return 10;
		ready.Signal();
		if (!cut.WaitSignal(kSyncMs))
			return 11;
		// The handles are closed inside the child, so a fault during Close also shows in the exit
		// status.
		const int rc = UseAfterCut(GetParam(), ev, sem);
		ev.Close();
		sem.Close();
		return rc;
	});
	ASSERT_TRUE(ready.WaitSignal(kSyncMs));
	// The file is cut to length 0 while the holder still has it open.
	ASSERT_EQ(::truncate(ObjectPath(name).c_str(), 0), 0);
	cut.Signal();
	EXPECT_EQ(test::WaitChild(holder), 0);

	// The cut file is no object any more, for anyone.
	Event ev;
	Semaphore sem;
	// After the cut, the file no longer opens as an object of its kind.
	EXPECT_NE(semaphore ? Semaphore::Open(name, sem) : Event::Open(name, ev), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(, XprocTruncated,
			 testing::Values(AfterCut::EventSet, AfterCut::EventReset, AfterCut::EventWaitZero,
					 AfterCut::EventWaitLong, AfterCut::EventIsSignalled,
					 AfterCut::SemaphoreAcquire),
			 [](const auto &info) { return std::string(kAfterCutNames[static_cast<int>(info.param)]); });

// --- events only their creator may change -----------------------------------

TEST(XprocOwnerWrites, OthersMayWaitButNotSetOrReset)
{
	// An OwnerWrites event gets mode 0644: only its owner may write it, while the group may still
	// read it.
	const std::string name = "Global\\LYN_VID_2F71_PID_7100_ON";
	Event presence;
	ASSERT_EQ(Event::Create(name, true, false, presence, nullptr, EventAccess::OwnerWrites), ERROR_SUCCESS);
	EXPECT_EQ(ModeOf(ObjectPath(name)) & 07777, 0644u);
	// The creator itself changes it as usual.
	EXPECT_EQ(presence.Set(), ERROR_SUCCESS);
	EXPECT_EQ(presence.Reset(), ERROR_SUCCESS);
	if (!test::CanSwitchUsers())
		GTEST_SKIP() << "another user is needed to show what others may do";

	test::OpenTempTreeToGroup();
	test::Pipe ready;
	const pid_t client = test::ForkChild([&] {
		// The child runs as another user whose supplementary groups include this process's group,
		// so it gets only group read access.
		if (!test::BecomeUser(test::kOtherUid, test::kOtherGid, { ::getgid() }))
			return 10;
		Event ev;
		if (Event::Open(name, ev) != ERROR_SUCCESS)
			return 11;
		// The presence event was reset above, so IsSignalled must be false here.
		if (ev.Set() != ERROR_ACCESS_DENIED || ev.Reset() != ERROR_ACCESS_DENIED || ev.IsSignalled())
			return 12;
		Event other;
		// A Create under the name must not open the existing event for writing; it gets
		// ERROR_ACCESS_DENIED.
		if (Event::Create(name, true, false, other) != ERROR_ACCESS_DENIED)
			return 13;
		ready.Signal();
		// The event is manual-reset, so the parent's Set lets the wait through even if it comes
		// before the wait starts.
		return ev.Wait(kSyncMs) == WAIT_OBJECT_0 && ev.IsSignalled() ? 0 : 14;
	});
	ASSERT_TRUE(ready.WaitSignal(kSyncMs));
	ASSERT_EQ(presence.Set(), ERROR_SUCCESS);
	EXPECT_EQ(test::WaitChild(client), 0);
}

// OwnerWrites accepts only manual-reset events; the refused call leaves the handle invalid.
TEST(XprocOwnerWrites, AutoResetIsRefused)
{
	Event ev;
	EXPECT_EQ(Event::Create("auto-owned", false, false, ev, nullptr, EventAccess::OwnerWrites),
		  ERROR_INVALID_PARAMETER);
	EXPECT_FALSE(ev.IsValid());
}

// Whoever got to the name first must not end up able to set the creator's
// event.
TEST(XprocOwnerWrites, NameHeldAsAGroupObjectIsRefused)
{
	// A plain group-writable event already holds the name, so an OwnerWrites Create must fail
	// instead of adopting the existing object.
	Event squatter;
	ASSERT_EQ(Event::Create("squat", true, false, squatter), ERROR_SUCCESS);
	Event ev;
	EXPECT_EQ(Event::Create("squat", true, false, ev, nullptr, EventAccess::OwnerWrites), ERROR_ACCESS_DENIED);
	EXPECT_FALSE(ev.IsValid());
}

TEST(XprocOwnerWrites, NameHeldByAnotherUserIsRefused)
{
	if (!test::CanSwitchUsers())
		GTEST_SKIP() << "another user is needed";
	test::OpenTempTreeToGroup();
	// The folder as the packaging makes it: the group creates objects in it.
	ASSERT_TRUE(paths::EnsureDir(Folder(), 0770));
	// The chmod sets 0770 whatever mode EnsureDir left on an existing folder.
	ASSERT_EQ(::chmod(Folder().c_str(), 0770), 0);
	test::Pipe ready, done;
	const pid_t squatter = test::ForkChild([&] {
		if (!test::BecomeUser(test::kOtherUid, test::kOtherGid, { ::getgid() }))
			return 10;
		Event ev;
		if (Event::Create("squat", true, false, ev, nullptr, EventAccess::OwnerWrites) != ERROR_SUCCESS)
			return 11;
		ready.Signal();
		done.WaitSignal(kSyncMs);
		return 0;
	});
	ASSERT_TRUE(ready.WaitSignal(kSyncMs));
	Event ev;
	// The other user's OwnerWrites event under the name makes this Create fail, and it must not
	// take over the name.
	EXPECT_EQ(Event::Create("squat", true, false, ev, nullptr, EventAccess::OwnerWrites), ERROR_ACCESS_DENIED);
	done.Signal();
	EXPECT_EQ(test::WaitChild(squatter), 0);
}

TEST(XprocOwnerWrites, LeftOverFileOfAnotherUserIsReplaced)
{
	if (!test::CanSwitchUsers())
		GTEST_SKIP() << "a file of another user is needed";
	// A dead holder's file, still owned by it and writable by the group.
	ASSERT_TRUE(paths::EnsureDir(Folder()));
	// 64 zero bytes, owned by the other user and writable by all, held open by no process.
	test::WriteFile(ObjectPath("stale"), std::string(64, '\0'));
	ASSERT_EQ(::chown(ObjectPath("stale").c_str(), test::kOtherUid, test::kOtherGid), 0);
	ASSERT_EQ(::chmod(ObjectPath("stale").c_str(), 0666), 0);

	Event ev;
	bool created = false;
	// The left-over file is replaced, not reused: "created" is true, and the new file belongs to
	// this user with mode 0644.
	ASSERT_EQ(Event::Create("stale", true, false, ev, &created, EventAccess::OwnerWrites), ERROR_SUCCESS);
	EXPECT_TRUE(created);
	struct stat st = {};
	ASSERT_EQ(::stat(ObjectPath("stale").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, ::geteuid());
	EXPECT_EQ(st.st_mode & 07777, 0644u);
}
