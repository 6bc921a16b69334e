#pragma once
// Start-up: the order in which the system comes up, and the helpers it uses.
#include <functional>
#include <string>

namespace larkmoor::app_core {

// A port in 10000..20000 on which nothing accepted a TCP connection on 127.0.0.1 when tested.
int find_free_port();

// Bumps the launch counter and logs it; a failure is only logged.
void _count_launch();

// Loads both embedding models ahead of use; a failure is only logged.
void preload_models();

// The headless start-up: configuration, schema, tool check, launch counter, HTTP application,
// models, recovery, then serving until interrupted. With `open_in_browser` the user's browser is
// sent to the interface once it is served. Returns the process exit status.
int run_headless(bool open_in_browser = false);

// The desktop start-up after the core configuration: schema, tool check, launch counter, HTTP
// application, the server on 127.0.0.1:`port` on a thread of its own, the readiness probe (at
// most 60 tries), models, recovery; calls `on_ready` last, on the calling thread.
void run_desktop_init(int port, const std::function<void()>& on_ready);

}  // namespace larkmoor::app_core
