#pragma once
// Paths as people type or paste them: quoted by a file manager, or starting at "~". An import
// takes them the way a shell would, and tells which entries of a file list it cannot take.
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::importer {

// The text without blanks at either end, then without one pair of surrounding quotes (straight or
// typographic, single or double, in any combination such as „…“), then without blanks again. A
// leading "~" alone or followed by a separator stands for the user's home directory; "~name" is
// left as it is.
std::string typed_path(std::string_view text);

// Why an entry of a file list is not imported.
inline constexpr const char* SKIP_MISSING = "missing";
inline constexpr const char* SKIP_NOT_A_FILE = "not_a_file";
inline constexpr const char* SKIP_UNSUPPORTED = "unsupported";
inline constexpr const char* SKIP_ALREADY_KNOWN = "already_known";

struct SkippedEntry {
    std::string path;    // the entry as it was given
    std::string reason;  // one of the SKIP_ values
};

struct ScreenedList {
    std::vector<std::string> to_import;  // typed_path of each entry worth a job, in list order
    std::vector<SkippedEntry> skipped;   // the others, in list order
};

// Sorts a file list before its job starts. Entries whose file is already in the library are
// reported as skipped and still handed on, so that the job counts them as already known.
ScreenedList screen_file_list(const std::vector<std::string>& entries);

}  // namespace larkmoor::importer
