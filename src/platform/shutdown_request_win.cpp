#include "platform/shutdown_request.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace larkmoor::shutdown_request {
namespace {

std::function<void(const std::string&)> g_on_request;
std::once_flag g_once;

// Windows calls this on a thread of its own. For closing, log-off and shut-down it ends the
// process as soon as this returns: it waits while the request ends the process in order.
BOOL WINAPI on_console_event(DWORD event) {
    const char* reason = nullptr;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: reason = "interrupt"; break;
        case CTRL_CLOSE_EVENT: reason = "console closed"; break;
        case CTRL_LOGOFF_EVENT: reason = "log-off"; break;
        case CTRL_SHUTDOWN_EVENT: reason = "shut-down"; break;
        default: return FALSE;
    }
    std::call_once(g_once, [reason] { std::thread([reason] { g_on_request(reason); }).detach(); });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return TRUE;
}

}  // namespace

void watch(std::function<void(const std::string& reason)> on_request) {
    g_on_request = std::move(on_request);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void ignore_broken_connections() {}

}  // namespace larkmoor::shutdown_request
