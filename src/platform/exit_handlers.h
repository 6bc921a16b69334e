#pragma once
// Work that must happen however the process ends normally (interrupt, terminate, server stop):
// for example stopping the long-running children. Handlers run once, last added first.
#include <functional>

namespace larkmoor {

void add_exit_handler(std::function<void()> handler);
// Runs every handler once; later calls do nothing. Handlers must not throw (failures are swallowed).
void run_exit_handlers() noexcept;
// Runs the handlers, flushes the log and ends the process at once with `status`, without waiting
// for background threads or running static destructors under their feet.
[[noreturn]] void exit_now(int status) noexcept;

}  // namespace larkmoor
