#include "platform/shutdown_request.h"

#include "core/os_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace larkmoor::shutdown_request {
namespace {

// The signal handler only writes to a pipe that a watcher thread reads: a mask set in main()
// would not cover threads that the window toolkit's libraries start while they load, and a signal
// taken by one of those would end the process unhandled.
int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto written = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

void watch(std::function<void(const std::string& reason)> on_request) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) throw_os_error(errno);
    std::thread([on_request = std::move(on_request)] {
        unsigned char sig = 0;
        while (::read(g_pipe[0], &sig, 1) < 0 && errno == EINTR) {
        }
        on_request(sig == SIGINT ? "interrupt" : "terminate");
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void ignore_broken_connections() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace larkmoor::shutdown_request
