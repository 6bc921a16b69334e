#pragma once
// Background work (indexing, loading the vector cache) should not compete with the window and
// the HTTP server for the cores.

namespace larkmoor::platform {

// Lowers the calling thread's scheduling priority by `steps` niceness levels where the system
// allows it (on Linux a niceness belongs to one thread, and threads it starts inherit it); a
// refusal is ignored and the thread carries on at its priority.
void lower_this_thread_priority(int steps) noexcept;

}  // namespace larkmoor::platform
