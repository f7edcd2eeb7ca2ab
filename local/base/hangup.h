#pragma once

#include <functional>

namespace base {

// SIGHUP asks a running server to read its files again (accounts, the TLS
// certificate). BlockHangup must come in main before any thread starts, so
// that every thread inherits the blocked signal and none is interrupted by
// it; StartHangupThread then starts the one thread that waits for it and runs
// the callbacks, in the order they were added, one hangup at a time. A
// callback may take its time (it reads files and checks hashes): it runs on
// that thread, never on a serving loop.
void BlockHangup();
void OnHangup(std::function<void()> callback);
void StartHangupThread();

}  // namespace base
