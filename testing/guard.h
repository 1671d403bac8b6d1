// Every process a test starts ends with its test binary, however the test
// binary ends: by itself, or killed from outside (a ctest time-out's
// SIGKILL, a ^C, a CI run ended by hand).
//
// How (Linux): before anything of the tests runs, the process the test
// binary was started as (the one ctest, a shell or a test knows and may
// kill; "the first process" below) forks a guard, and the guard forks the
// process that runs the tests. The guard is a child subreaper
// (PR_SET_CHILD_SUBREAPER): whatever the tests start, at any depth, stays
// below it however it leaves its parent, group or session (a daemon's
// double fork, the tmux server, a tool's helper, a child with an
// environment of its own): an orphan comes to the guard instead of to init.
// - When the tests end, the guard kills whatever is left below it and hands
//   their end to the first process, which ends the same way (the exit
//   status, or the same signal).
// - When the first process dies first, the guard sees the pipe it holds
//   close, kills the tests and then every process below it, its children
//   first and each orphan as it comes to it, until none is left.
// It signals only its own children, which nobody else can reap, so a pid it
// signals is never a stranger's; and only what descends from the tests ever
// becomes its child: another test binary's processes, the user's own tmux
// or any other process are never touched. The guard is in a session of its
// own with every signal blocked, so a ^C or a kill of the process group that
// ends the test binary leaves it to do its work; the tests stay in the first
// process's group and session (its terminal, its ^C), and die with the
// guard (their parent-death signal), should the guard itself be killed.
// The guard shows in the process list as "testkit-guard".
//
// Costs: two forks at the start, before any thread; nothing while the tests
// run but the guard's reaping of orphans, as init would; a look through
// /proc only when something is left at the end.
//
// Not guarded: a test binary started under a debugger (a tracer attached,
// which follows the first process), one that runs threads before its main,
// and a death test's child run of the binary, which is below the guard of
// the test binary that started it. Elsewhere than Linux nothing changes.
#pragma once

namespace testkit {

// GuardTestBinary: called first thing in every test binary's main (see
// testing/main/main.cpp). Returns in the process that runs the tests; the
// first process never returns from it, and ends as the tests end.
void GuardTestBinary(int argc, char** argv);

}  // namespace testkit
