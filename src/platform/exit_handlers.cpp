/*
 * Collects callbacks under a mutex and, when the process ends, runs them in reverse order before
 * flushing the output and leaving through _Exit.
 */
#include "platform/exit_handlers.h"

#include "core/logging.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace larkmoor {
namespace {

std::mutex g_mutex;
std::vector<std::function<void()>> g_handlers;
bool g_ran = false;

}  // namespace

void add_exit_handler(std::function<void()> handler) {
    std::lock_guard lock(g_mutex);
    g_handlers.push_back(std::move(handler));
}

void run_exit_handlers() noexcept {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(g_mutex);
        if (g_ran) return;
        g_ran = true;
        // The list is taken out so that the handlers run without the mutex; one that called back
        // into add_exit_handler would otherwise deadlock.
        handlers.swap(g_handlers);
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
        }
    }
}

void exit_now(int status) noexcept {
    run_exit_handlers();
    try {
        logging::flush_all();
    } catch (...) {
    }
    // _Exit need not flush the C streams, so buffered output could be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace larkmoor
