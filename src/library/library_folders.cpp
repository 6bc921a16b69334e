/*
 * Serves the followed folders to the interface and keeps their list: states and counts are worked
 * out afresh on each listing, and a folder can be looked up by a path or taken out again. Media
 * belong to a folder here by their path text alone, so counting, looking up and removing all
 * compare paths. Removal keeps rescans off from start to end and leaves the deletion of media to
 * delete_media_batch.
 */
#include "library/library_folders.h"

#include "core/logging.h"
#include "dao/library_folder_dao.h"
#include "dao/media_file_scan.h"
#include "library/folder_rescan.h"
#include "library/library_sync.h"
#include "library/media_service.h"
#include "platform/file_status.h"
#include "platform/paths.h"

#include <algorithm>

namespace larkmoor::library {
namespace {

spdlog::logger& log() { return logging::lasting("library.folders"); }

constexpr const char* kAdoptImports = "library folders from folder imports";

bool holds(const dao::LibraryFolderRow& folder, const std::string& path) {
    return path == folder.path || paths::is_inside(path, folder.path);
}

}  // namespace

std::vector<LibraryFolder> list_library_folders() {
    std::vector<LibraryFolder> out;
    for (auto& row : dao::list_library_folders()) {
        LibraryFolder f;
        f.id = row.id;
        f.online = is_directory(row.path);
        // The prefix ends with the separator, so media of "/m/ab" are not counted for the folder
        // "/m/a".
        const auto counts = dao::count_media_under(folder_prefix(row.path));
        f.media_count = counts.media;
        f.missing_count = counts.missing;
        f.last_scan_at = std::move(row.last_scan_at);
        f.scanning = rescan_pending(row.id);
        // Moved last, since the calls above still read row.path.
        f.path = std::move(row.path);
        out.push_back(std::move(f));
    }
    return out;
}

std::optional<std::int64_t> library_folder_containing(const std::string& path) {
    const std::string wanted = paths::absolute(path);
    std::optional<dao::LibraryFolderRow> deepest;
    for (auto& folder : dao::list_library_folders()) {
        // Folders that hold the same path lie within one another, so the longest path is the
        // innermost: for "/m/a/x.jpg", "/m/a" wins over "/m".
        if (holds(folder, wanted) && (!deepest || folder.path.size() > deepest->path.size())) deepest = std::move(folder);
    }
    if (!deepest) return std::nullopt;
    return deepest->id;
}

std::optional<std::int64_t> remove_library_folder(std::int64_t folder_id, bool remove_media) {
    // No pass may register media under the folder while it goes.
    const auto hold = hold_rescans();
    const auto folder = dao::get_library_folder(folder_id);
    if (!folder) return std::nullopt;
    // The folder first: cut short after it, the media simply stay, as if they were kept.
    dao::delete_library_folder(folder_id);
    log().info("Library folder {} is no longer followed", folder->path);
    // Zero says that the folder was there and no media went; nothing is kept for an unknown id.
    if (!remove_media) return 0;

    // Read after the folder's own row is deleted, or it would count as another folder and keep all
    // its media. Removing "/m/a" while "/m" is still followed therefore deletes no media.
    const auto others = dao::list_library_folders();
    std::vector<std::int64_t> ids;
    for (const auto& row : dao::list_media_under(folder_prefix(folder->path))) {
        const bool kept = std::any_of(others.begin(), others.end(), [&](const auto& f) { return holds(f, row.file_path); });
        if (!kept) ids.push_back(row.id);
    }
    const auto deletion = delete_media_batch(ids);
    for (const auto& [id, failure] : deletion.failures) log().warn("media_id={} could not be deleted: {}", id, failure);
    log().info("Removed {} media of {}", deletion.deleted.size(), folder->path);
    return static_cast<std::int64_t>(deletion.deleted.size());
}

void adopt_imported_folders() {
    if (dao::data_upgrade_applied(kAdoptImports)) return;
    int adopted = 0;
    for (const auto& path : dao::list_imported_folder_paths()) {
        dao::add_library_folder(paths::absolute(path));
        ++adopted;
    }
    // Marked only after the loop: if adding a folder throws, the next start goes through the whole
    // list again.
    dao::mark_data_upgrade_applied(kAdoptImports);
    if (adopted > 0) log().info("{} folder(s) of earlier imports became library folders", adopted);
}

}  // namespace larkmoor::library
