/*
 * Typed text becomes a path by string work, apart from the home directory lookup. List screening
 * runs each entry through that first, then checks the result against the disk and the library. The
 * cleaned path goes on to the job, the raw entry into the report.
 */
#include "importer/typed_paths.h"

#include "core/text.h"
#include "dao/media_file_dao.h"
#include "importer/helpers.h"
#include "platform/file_status.h"
#include "platform/paths.h"
#include "platform/user_dirs.h"

#include <array>

namespace larkmoor::importer {
namespace {

// ' " and the typographic quotes ‘ ’ ‚ “ ” „ « » in UTF-8.
constexpr std::array<std::string_view, 10> kQuotes = {"'", "\"", "\u2018", "\u2019", "\u201A",
                                                      "\u201C", "\u201D", "\u201E", "\u00AB", "\u00BB"};

// Length in bytes, not characters: 1 for ", 3 for “, 2 for «; 0 means no quote.
std::size_t leading_quote(std::string_view s) {
    for (auto q : kQuotes)
        if (s.starts_with(q)) return q.size();
    return 0;
}

std::size_t trailing_quote(std::string_view s) {
    for (auto q : kQuotes)
        if (s.ends_with(q)) return q.size();
    return 0;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string typed_path(std::string_view text) {
    std::string path = text::trim(text);
    const std::size_t open = leading_quote(path);
    // Sought past the opening quote, so a lone " is not taken for both ends: open is 1, close is
    // 0, and the text stays.
    const std::size_t close = open ? trailing_quote(std::string_view(path).substr(open)) : 0;
    if (open && close) path = text::trim(std::string_view(path).substr(open, path.size() - open - close));
    if (path.starts_with('~') && (path.size() == 1 || is_separator(path[1]))) {
        path = paths::text(user_dirs::home_dir()) + path.substr(1);
    }
    return path;
}

ScreenedList screen_file_list(const std::vector<std::string>& entries) {
    ScreenedList out;
    for (const auto& entry : entries) {
        const std::string path = typed_path(entry);
        const char* reason = nullptr;
        if (!path_exists(path)) reason = SKIP_MISSING;
        else if (!is_regular_file(path)) reason = SKIP_NOT_A_FILE;
        else if (!helpers::detect_file_type(path)) reason = SKIP_UNSUPPORTED;
        else if (dao::get_media_file_by_path(paths::absolute(path))) reason = SKIP_ALREADY_KNOWN;
        if (reason) out.skipped.push_back({entry, reason});
        // Compares pointers, not text, which works because reason was assigned from this same
        // constant.
        if (!reason || reason == SKIP_ALREADY_KNOWN) out.to_import.push_back(path);
    }
    return out;
}

}  // namespace larkmoor::importer
