#pragma once
// The program's own data directory is never imported: not the directory, not a folder holding
// it, not a file inside it. Its frames and thumbnails would become media, and every thumbnail
// shown would make another.
#include <string>

namespace larkmoor::importer {

inline constexpr const char* OWN_DATA_REFUSAL = "This folder holds Larkmoor's own data";

// Whether `path` (links followed, as far as it exists) is the data directory, lies inside it, or
// holds it.
bool touches_own_data(const std::string& path);

}  // namespace larkmoor::importer
