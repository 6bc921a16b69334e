#include "platform/desktop_open.h"

#include "core/os_error.h"
#include "platform/private_files.h"
#include "platform/process.h"

#include <cerrno>
#include <filesystem>

namespace larkmoor {
namespace {

// The user's programs (a browser, a file manager) may start from here and outlive us: they get
// the creation mask the user gave us, not the private one our data directory needs.
void start_for_user(std::vector<std::string> command) {
    const auto program = process::which(command.front());
    if (!program) throw_os_error(ENOENT, command.front());
    command.front() = program->string();
    process::Command wrapped{"/bin/sh", "-c", "umask " + private_files::started_with_mask() + " && exec \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    process::start_and_forget(wrapped);
}

}  // namespace

void open_with_desktop(const std::string& target) {
#if defined(__APPLE__)
    start_for_user({"open", target});
#else
    start_for_user({"xdg-open", target});
#endif
}

void reveal_in_file_manager(const std::string& file) {
#if defined(__APPLE__)
    start_for_user({"open", "-R", file});
#else
    const auto folder = std::filesystem::path(file).parent_path();
    start_for_user({"xdg-open", folder.empty() ? std::string(".") : folder.string()});
#endif
}

}  // namespace larkmoor
