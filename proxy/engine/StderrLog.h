#pragma once
// The proxy's lines on their way to stderr. A busy proxy writes several lines
// per request, so they gather in a buffer of fixed storage and leave in one
// write(2). What is gathered is written out on every way the process can end
// and still write: exit() and quick_exit(), a Qt fatal message, abort() and
// std::terminate, and the signals whose default action ends the process. A
// signal's handler writes with write(2) alone and then lets the signal happen
// as it would have without it, so the exit status and the core stay the same.

#include <string_view>

namespace pellix::proxy {

// Takes over, for the whole process, every ending signal whose action is still
// the default (SIGTERM and SIGINT are left to the clean stop, which calls
// WritePendingStderr() itself), and hooks exit(), quick_exit() and Qt's
// messages. Call once, early in main(), before threads are started.
void InstallStderrLog();

// Gathers whole lines (each ending in '\n'). When the buffer is full what it
// holds leaves first; a text larger than the buffer is written at once.
void GatherStderr(std::string_view lines);

// Writes what is gathered, in one write(2) as far as the descriptor takes it.
void FlushStderr();

// For signal handlers: writes what is gathered with write(2) alone, once for
// the process. Async-signal-safe; the process is expected to end after it.
void WritePendingStderr();

}  // namespace pellix::proxy
