#include "platform/shutdown_request.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace larkmoor::shutdown_request {
namespace {

std::function<void(const std::string&)> g_on_request;
std::once_flag g_once;

void request_once(const char* reason) {
    std::call_once(g_once, [reason] { std::thread([reason] { g_on_request(reason); }).detach(); });
}

// A windowed program hears of log-off and shut-down through its windows, not its console: a
// hidden window of its own, on a thread of its own, passes them on.
LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION && wparam) {
        request_once((lparam & ENDSESSION_LOGOFF) ? "log-off" : "shut-down");
        // Windows ends the process once this returns: give the orderly end its time.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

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
    request_once(reason);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return TRUE;
}

void watch_session_end() {
    std::thread([] {
        WNDCLASSW type{};
        type.lpfnWndProc = on_session_message;
        type.hInstance = ::GetModuleHandleW(nullptr);
        type.lpszClassName = L"LarkmoorSessionWatch";
        if (!::RegisterClassW(&type)) return;
        if (!::CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, type.hInstance, nullptr)) return;
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    }).detach();
}

}  // namespace

void watch(std::function<void(const std::string& reason)> on_request) {
    g_on_request = std::move(on_request);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    watch_session_end();
}

void ignore_broken_connections() {}

}  // namespace larkmoor::shutdown_request
