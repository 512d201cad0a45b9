// The signals that end the engine normally (SIGTERM, SIGINT, SIGHUP),
// turned into a descriptor the event loop polls. Single thread.
#pragma once

// Blocks the stop signals and returns a non-blocking signalfd that reports
// them, or -1 after its message (the signals are then unblocked again).
// The caller owns the descriptor. The signals stay blocked after it is
// closed: a second signal must not kill a process that is already ending.
int stop_signals_open();

// Reads one pending stop signal from fd. Returns its name ("SIGTERM", ...),
// or null when none was pending (nothing printed).
const char *stop_signal_read(int fd);
