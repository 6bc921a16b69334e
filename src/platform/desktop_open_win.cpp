#include "platform/desktop_open.h"

#include "core/os_error.h"
#include "platform/process.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <thread>

namespace larkmoor {

void open_with_desktop(const std::string& target) {
    // The shell's own association: the default browser for a link, the mail program for mailto.
    const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide_text::from_utf8(target).c_str(),
                                                                  nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) throw OsError(std::nullopt, "Cannot open " + target + " (shell error " + std::to_string(result) + ")");
}

void reveal_in_file_manager(const std::string& file) {
    process::Options options;
    options.stdout_mode = process::Output::discard;
    options.stderr_mode = process::Output::discard;
    // Explorer takes the path after "/select," quoted on its own when it holds blanks.
    auto child = std::make_shared<process::Child>(process::Child::start({"explorer", "/select,", file}, options));
    std::thread([child] {
        try {
            child->wait();
        } catch (...) {
            // nothing left to do for a child that cannot be waited for
        }
    }).detach();
}

}  // namespace larkmoor
