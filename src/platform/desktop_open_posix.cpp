#include "platform/desktop_open.h"

#include "core/os_error.h"
#include "platform/process.h"

#include <filesystem>
#include <memory>
#include <thread>

namespace larkmoor {

namespace {

// Starts `command` and reaps it on a thread of its own once it ends: an opener may stay until
// the program it started ends, and nobody waits for that.
void start_and_forget(const process::Command& command) {
    process::Options options;
    options.stdout_mode = process::Output::discard;
    options.stderr_mode = process::Output::discard;
    auto child = std::make_shared<process::Child>(process::Child::start(command, options));
    std::thread([child] {
        try {
            child->wait();
        } catch (...) {
            // nothing left to do for a child that cannot be waited for
        }
    }).detach();
}

}  // namespace

void open_with_desktop(const std::string& target) {
#if defined(__APPLE__)
    start_and_forget({"open", target});
#else
    start_and_forget({"xdg-open", target});
#endif
}

void reveal_in_file_manager(const std::string& file) {
#if defined(__APPLE__)
    start_and_forget({"open", "-R", file});
#else
    const auto folder = std::filesystem::path(file).parent_path();
    start_and_forget({"xdg-open", folder.empty() ? std::string(".") : folder.string()});
#endif
}

}  // namespace larkmoor
