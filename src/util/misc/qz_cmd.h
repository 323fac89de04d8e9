// Running external tools. On a host build every child runs with a closed
// PATH (the stand-in tools folder and $QZ_SYSROOT/bin), so an unknown or
// privileged tool ends with status 127 instead of reaching the machine.
#pragma once

#include <cstddef>
#include <string>

// Runs szCmd through "/bin/sh -c" and waits for it. 0 when the child was
// waited for (whatever its exit status, which is logged when non-zero), -1
// when it could not be started or waited for.
int qz_system_cmd(const char* szCmd);

// As qz_system_cmd, but returns the exit status (0..255), 128 + signal for a
// child killed by a signal, or -1 when it could not be run.
int qz_system_cmd_status(const char* szCmd);

// Runs a program from an argument vector (NULL-terminated), without a shell:
// text from outside (a peer, a phone, a stored setting) never reaches a shell
// line. argv[0] without a slash is looked up in the (closed) PATH; with a
// slash it is a fixed path and goes through the path helper. Returns the
// exit status as qz_system_cmd_status; 127 when the program is not found.
int qz_run_argv(const char* const argv[]);

// As qz_run_argv / qz_system_cmd_status, also collecting at most maxOut bytes
// of the child's standard output into *out (the rest is read and dropped).
int qz_run_argv_output(const char* const argv[], std::string* out, size_t maxOut);
int qz_system_cmd_output(const char* szCmd, std::string* out, size_t maxOut);

// "argv... | grep WORD" without a shell: runs the program as qz_run_argv and
// keeps the lines of its output that hold the fixed text szWord (each with
// its newline), at most maxOut bytes of them. One process where the
// pipeline takes three: tools read every second stay cheap. The status grep
// gives: 0 when a line matched, 1 when none did; 127 or -1 as qz_run_argv
// when the program could not be run.
int qz_run_argv_grep(const char* const argv[], const char* szWord, std::string* out, size_t maxOut);

// Starts a program from an argument vector (as qz_run_argv) without waiting
// for it. The process id, or -1 when it could not be started (logged).
int qz_spawn_argv(const char* const argv[]);
// Ends a process started by qz_spawn_argv: SIGTERM, then SIGKILL after
// nWaitMs, and reaps it. 0, or -1 for a bad id or one that is not our child.
int qz_stop_pid(int nPid, int nWaitMs);

// The PATH children get ("" on the target: the inherited one).
std::string qz_cmd_path(void);
