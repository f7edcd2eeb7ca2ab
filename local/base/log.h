#pragma once

#include <string_view>

namespace base {

// Log writes one line to standard error, prefixed with the local date and time
// ("2026/12/21 09:30:00 "). A line feed is added unless msg ends in one.
//
// It never waits for standard error: the line is queued and written by a
// thread of its own (LogQueue, log_queue.h), whole and at most 4096 bytes
// long, cut with "...[cut]" beyond; when too much waits to be written, lines
// are dropped and counted in a line of their own. Callers quote what a client
// sent (base::Quote), so that no text of theirs can start a line.
void Log(std::string_view msg);

// StartLog starts the thread that writes the log, which the first line would
// otherwise start: a server starts it before it serves, as later, out of
// descriptors or memory, it might not get one (and its lines would be written
// by whoever logs them).
void StartLog();

// FlushLog waits, for a second or two at most, until the lines logged so far
// are written, and tells whether they were: start-up flushes its lines before
// it listens, so that they come before anything the serving causes. At exit
// the lines still queued are flushed likewise.
bool FlushLog();

}  // namespace base
