#pragma once
// The library_folders table: the folders the library follows after their import, one row per
// folder path (absolute and normalised). Also the data_upgrades marks of one-time conversions.
#include "dao/common.h"
#include "db/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::dao {

struct LibraryFolderRow {
    std::int64_t id = 0;
    std::string path;
    std::string created_at;
    std::optional<std::string> last_scan_at;

    static LibraryFolderRow from_row(const db::Row& row);
};

// The row of `path`, made when there is none; safe when two callers race.
LibraryFolderRow add_library_folder(const std::string& path);
std::optional<LibraryFolderRow> get_library_folder(std::int64_t folder_id);
// Every library folder, oldest first.
std::vector<LibraryFolderRow> list_library_folders();
// Records the end of a rescan of the folder now.
void set_library_folder_scanned(std::int64_t folder_id);
bool delete_library_folder(std::int64_t folder_id);
int delete_all_library_folders();

// Folder paths of imports that ran to their end or registered media, each once.
std::vector<std::string> list_imported_folder_paths();

// Whether the one-time conversion `name` has been applied; marking it twice is harmless.
bool data_upgrade_applied(const std::string& name);
void mark_data_upgrade_applied(const std::string& name);

}  // namespace larkmoor::dao
