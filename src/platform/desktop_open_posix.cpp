#include "platform/desktop_open.h"

#include "core/os_error.h"
#include "platform/process.h"

#include <filesystem>

namespace larkmoor {

void open_with_desktop(const std::string& target) {
#if defined(__APPLE__)
    process::start_and_forget({"open", target});
#else
    process::start_and_forget({"xdg-open", target});
#endif
}

void reveal_in_file_manager(const std::string& file) {
#if defined(__APPLE__)
    process::start_and_forget({"open", "-R", file});
#else
    const auto folder = std::filesystem::path(file).parent_path();
    process::start_and_forget({"xdg-open", folder.empty() ? std::string(".") : folder.string()});
#endif
}

}  // namespace larkmoor
