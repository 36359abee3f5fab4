// Ending the process on an interrupt or terminate request.
#pragma once

#include <functional>

namespace kiv::cli {

// Starts a task that waits for SIGINT or SIGTERM, logs
// "received <name>; shutting down", calls onStop, sleeps 500 ms and ends
// the process with status 0. Returns at once; call it before starting other
// work so that no signal is missed.
void HandleSignals(std::function<void()> on_stop);

}  // namespace kiv::cli
