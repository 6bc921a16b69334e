#pragma once
// The data directory of the application's former version (~/.quorvane): never created, only
// reported and, on request, removed.
#include <filesystem>

namespace larkmoor::app_core {

// Whether the former directory holds anything worth telling the user about: a non-empty
// "data.db", "qdrant_data" or "uploads" (a file of more than 0 bytes, or a directory with at
// least one entry). Other names, empty files and empty directories do not count.
bool legacy_data_present(const std::filesystem::path& legacy_dir);
// The same for the configured LEGACY_DATA_DIR.
bool legacy_data_present();

}  // namespace larkmoor::app_core
