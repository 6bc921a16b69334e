/*
 * Holds the parts of the window toolkit that need no platform code. The blocking dialogs wrap the
 * asynchronous ones a platform supplies and wait for their callback on a promise. The remaining
 * functions are pure text work: splitting a dialog filter, and comparing a URL's origin with the
 * trusted one to decide where a navigation goes.
 */
#include "desktop/toolkit.h"

#include <cctype>
#include <future>
#include <stdexcept>

namespace larkmoor::desktop {

std::optional<std::string> Window::choose_folder() {
    // The callback runs on the loop thread, so waiting there would block the very thread that has
    // to deliver the answer.
    if (on_loop_thread()) throw std::logic_error("a blocking dialog cannot be opened on the window's own loop");
    std::promise<std::optional<std::string>> chosen;
    auto result = chosen.get_future();
    // The promise can be captured by reference because get() keeps this frame alive until the
    // value is set.
    choose_folder_async([&chosen](std::optional<std::string> path) { chosen.set_value(std::move(path)); });
    return result.get();
}

std::vector<std::string> Window::choose_files(const std::string& filter) {
    if (on_loop_thread()) throw std::logic_error("a blocking dialog cannot be opened on the window's own loop");
    std::promise<std::vector<std::string>> chosen;
    auto result = chosen.get_future();
    choose_files_async(filter, [&chosen](std::vector<std::string> paths) { chosen.set_value(std::move(paths)); });
    return result.get();
}

FileFilter parse_file_filter(const std::string& text) {
    FileFilter filter{text, {}};
    const auto open = text.rfind('(');
    const auto close = text.rfind(')');
    // Without a closing bracket after the last opening one there are no patterns, and the whole
    // text is still the name.
    if (open == std::string::npos || close == std::string::npos || close < open) return filter;
    const std::string list = text.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        // Empty pieces are dropped: "A (*.x;;*.y)" gives "*.x" and "*.y", and "A ()" gives none.
        if (end > start) filter.patterns.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return filter;
}

std::string url_origin(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return {};
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    std::string origin = url.substr(0, authority_end);
    for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (origin.find('@') != std::string::npos) return {};  // credentials: never our own address
    return origin;
}

Navigation judge_navigation(const std::string& url, const std::string& trusted_origin, bool new_window,
                            bool user_gesture) {
    const bool blank = url == "about:blank" || url == "about:srcdoc";
    if (!new_window) {
        if (blank) return Navigation::allow;
        // A URL without an origin yields an empty string, which would equal an empty trusted
        // origin and be allowed.
        if (!trusted_origin.empty()) {
            if (url_origin(url) == trusted_origin) return Navigation::allow;
            // A blob URL carries its creator's origin after the five characters of "blob:".
            if (url.rfind("blob:", 0) == 0 && url_origin(url.substr(5)) == trusted_origin) return Navigation::allow;
        }
    }
    std::string scheme = url.substr(0, url.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool outside_kind = scheme == "http" || scheme == "https" || scheme == "mailto";
    // A new window counts as asked for even without a gesture, and goes outside even for the
    // trusted origin.
    if (outside_kind && (new_window || user_gesture)) return Navigation::open_outside;
    return Navigation::refuse;
}

}  // namespace larkmoor::desktop
