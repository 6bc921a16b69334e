#include "platform/desktop_open.h"

#include "core/os_error.h"
#include "platform/process.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <shellapi.h>


namespace larkmoor {

void open_with_desktop(const std::string& target) {
    // The shell's own association: the default browser for a link, the mail program for mailto.
    const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide_text::from_utf8(target).c_str(),
                                                                  nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) throw OsError(std::nullopt, "Cannot open " + target + " (shell error " + std::to_string(result) + ")");
}

void reveal_in_file_manager(const std::string& file) {
    // Explorer takes the path after "/select," quoted on its own when it holds blanks.
    process::start_and_forget({"explorer", "/select,", file});
}

}  // namespace larkmoor
