#pragma once
// How the programs meet the signals the environment sends: a write past the file size
// limit is an error to report, not a death that leaves the private folder behind, and a
// request to end (SIGTERM, SIGINT, SIGHUP) ends the program the way its own quit does.
#include <csignal>

// Ignores SIGXFSZ from now on, in this process and the processes it starts: a write past
// RLIMIT_FSIZE then fails with EFBIG.
void IgnoreFileSizeSignal();

// The signals that ask the program to end.
inline constexpr int TerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Catches the termination signals: each that arrives writes its number, one byte, into a
// pipe whose read end (non-blocking) this answers, for the program's own loop to watch. The
// same signal a second time ends the process at once, in case the program cannot end.
// Call once, before any thread is started.
int InstallTerminationPipe();

// The number of a termination signal waiting in `fd` (InstallTerminationPipe's), 0 when
// none is.
int TakeTerminationSignal(int fd);
