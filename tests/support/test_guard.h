// What a test starts ends with the test, however the test ends: a Ctrl-C,
// a time-out's SIGKILL or a crash included.
//
// Every test process starts a guard before its first line runs: a process
// of its own session (a terminal's Ctrl-C and a kill of the test's process
// tree pass it by) that waits for the test to end. Every program the test
// starts after that carries QZ_TEST_OWNER=<mark> in its environment, and so
// does everything those start in turn: daemons of sessions of their own and
// their children too. Once the test is gone, the guard kills every process
// that carries the mark or runs for one of the test's roots, then removes the
// roots (named after the mark). A guard that was itself killed leaves them to
// the next test process's guard: a lock file per test process, held by the
// test and its guard, tells a run that is gone from one that runs.
//
// The guard is a program of its own (qz_test_guard), started with an exec:
// a child forked without one from a process whose sanitizer runtime or
// other initialisers may already run threads can inherit a lock held at the
// fork and hang on it for good.
#pragma once

#include <sys/types.h>

#include <string>

namespace qz::test {

// This test process's mark ("<pid>.<random>"); a root of it is named
// qzroot-<mark>-XXXXXX in the temporary folder.
const std::string& owner_mark();
// The temporary folder the guard watches: TMPDIR, else /tmp.
const std::string& guard_tmp_dir();
// A new folder qzroot-<mark>-XXXXXX there, which the guard removes if the
// test ends before it does; throws when it cannot be made.
std::string make_guarded_dir();
// A shell command (one line) the guard runs once the test has ended and its
// processes are killed, before it removes the roots: for what the test made
// outside them (named network namespaces). It runs however the test ended,
// so it must do nothing where there is nothing left to undo.
void at_test_end(const std::string& command);
// Called first in a child forked without an exec, which carries no mark
// (its environment is the test's own): killed as soon as `test` (the pid
// that forked it, from the thread that runs the test) has ended, also when
// that happened before the call. System calls only, so safe in the child
// of a threaded process.
void die_with_test(pid_t test);

// Between a test process and its guard program.
inline constexpr char kOwnerVar[] = "QZ_TEST_OWNER";
inline constexpr int kGuardPipeFd = 3;  // the read end of the test's pipe
inline constexpr int kGuardLockFd = 4;  // the test's lock, held by both
inline std::string guard_lock_path(const std::string& tmp, const std::string& mark) {
    return tmp + "/qzroot-" + mark + ".lock";
}

}  // namespace qz::test
