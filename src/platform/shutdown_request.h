#pragma once
// The system asking this process to end: interrupt and terminate signals, or on Windows Ctrl+C,
// closing the console, logging off and shutting down.
#include <functional>
#include <string>

namespace larkmoor::shutdown_request {

// Calls `on_request` once, on a thread of its own, with what asked ("interrupt", "terminate",
// "console closed", "log-off", "shut-down"). `on_request` is expected to end the process.
void watch(std::function<void(const std::string& reason)> on_request);

// A peer that hangs up mid-answer never ends the process (SIGPIPE where there is one).
void ignore_broken_connections();

}  // namespace larkmoor::shutdown_request
