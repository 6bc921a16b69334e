#include "library/folder_rescan.h"

#include "core/logging.h"
#include "dao/library_folder_dao.h"
#include "dao/media_file_dao.h"
#include "dao/media_file_scan.h"
#include "dao/removed_file_dao.h"
#include "importer/helpers.h"
#include "importer/importer.h"
#include "importer/own_data.h"
#include "importer/tree_walk.h"
#include "indexer/indexer.h"
#include "library/derived_files.h"
#include "platform/directory_listing.h"
#include "platform/file_identity.h"
#include "platform/file_status.h"
#include "platform/paths.h"
#include "vector/vector_store.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace larkmoor::library {
namespace {

spdlog::logger& log() { return logging::lasting("library.rescan"); }

// The files a walk found, sorted by path in the byte order the database sorts paths in, so that
// the rows under the folder, read in that order, are matched by one merge: no copy, no hashing.
struct Found {
    std::vector<std::pair<std::string, FileIdentity>> files;
    std::vector<bool> taken;  // matched by a row

    // The position of `path`, or nothing.
    std::optional<std::size_t> find(std::string_view path) const {
        auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const auto& entry, std::string_view p) { return std::string_view(entry.first) < p; });
        if (it == files.end() || it->first != path) return std::nullopt;
        return static_cast<std::size_t>(it - files.begin());
    }
};

// The supported files under the folder and the state of each; false when the folder itself
// cannot be listed. Unreadable directories below it are passed over (their rows are looked at
// one by one later).
bool walk_folder(const std::string& root, Found& found) {
    bool root_listed = false;
    importer::walk_tree(
        root,
        [&](const std::string& dir, std::vector<std::string>& subdirs, const std::vector<std::string>& files) {
            if (dir == root) root_listed = true;
            std::erase_if(subdirs, importer::walk_skips_directory);
            for (const auto& name : files) {
                if (!helpers::detect_file_type(name)) continue;
                std::string path = directory_listing::join(dir, name);
                if (auto file = regular_file_identity(path)) found.files.emplace_back(std::move(path), *file);
            }
        },
        [&](const std::exception& error) { log().warn("Skipping unreadable directory during rescan: {}", error.what()); });
    std::sort(found.files.begin(), found.files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    found.taken.assign(found.files.size(), false);
    return root_listed;
}

// The library folder holding `path` can be looked at: its files' absence means something. Paths
// outside every library folder (imported one by one) count as reachable.
bool folder_reachable(const std::string& path, const std::vector<dao::LibraryFolderRow>& folders) {
    const dao::LibraryFolderRow* deepest = nullptr;
    for (const auto& f : folders) {
        if (paths::is_inside(path, f.path) && (!deepest || f.path.size() > deepest->path.size())) deepest = &f;
    }
    return !deepest || is_directory(deepest->path);
}

class Pass {
public:
    explicit Pass(const std::string& root) : root_(root), folders_(dao::list_library_folders()) {}

    RescanOutcome run() {
        Found found;
        if (!is_directory(root_) || !walk_folder(root_, found)) {
            log().warn("Library folder {} cannot be reached; it is offline and its media stay as they are", root_);
            return outcome_;
        }
        outcome_.online = true;
        // Most rows are unchanged and cost a step of the merge; the others are read in full afterwards.
        std::vector<std::int64_t> unsettled;
        std::size_t next = 0;
        dao::for_each_media_state_under(folder_prefix(root_), [&](const dao::MediaFileState& row) {
            while (next < found.files.size() && std::string_view(found.files[next].first) < row.file_path) ++next;
            if (next < found.files.size() && found.files[next].first == row.file_path && row.status != "missing" &&
                row.matches(found.files[next].second)) {
                found.taken[next] = true;
            } else {
                unsettled.push_back(row.id);
            }
        });
        std::vector<dao::ScannedMedia> gone;
        for (auto& row : dao::get_scanned_media(unsettled)) {
            if (auto at = found.find(row.file_path)) {
                settle_present(row, found.files[*at].second);
                found.taken[*at] = true;
            } else if (auto file = regular_file_identity(row.file_path)) {
                settle_present(row, *file);  // in a directory the walk passes over
            } else if (row.status != "missing") {
                gone.push_back(std::move(row));
            }
        }
        // New paths, in order: moved media first, so that what moved is never taken for gone.
        for (std::size_t i = 0; i < found.files.size(); ++i) {
            if (!found.taken[i]) settle_new(found.files[i].first, found.files[i].second);
        }
        for (const auto& row : gone) {
            if (moved_.contains(row.id)) continue;
            if (dao::mark_media_missing(row.id)) {
                ++outcome_.missing;
                log().info("media_id={}: its file {} is missing", row.id, row.file_path);
            }
        }
        return outcome_;
    }

private:
    // The row's file is there: unchanged, changed, or back after being missing.
    void settle_present(const dao::ScannedMedia& row, const FileIdentity& file) {
        if (row.status == "missing") {
            if (row.same_content(file)) return found_again(row, row.file_path, file);
            return changed(row, file);
        }
        if (!row.modified_ns) {
            // Registered before files' states were kept: taken as it is, unless its size says otherwise.
            if (row.file_size == file.size) return dao::record_file_state(row.id, file);
            return changed(row, file);
        }
        if (!row.same_content(file)) return changed(row, file);
        if (!row.same_identity(file)) dao::record_file_state(row.id, file);
    }

    // Indexed again under the same id. The derived files go before the row says so: a pass cut
    // short in between finds the file changed again and finishes.
    void changed(const dao::ScannedMedia& row, const FileIdentity& file) {
        const bool was_missing = row.status == "missing";
        const std::string before = was_missing ? row.status_before_missing.value_or("pending") : row.status;
        remove_derived_artifacts(row.id);
        // Indexed media stay found by their old vectors until the new ones replace them.
        dao::mark_media_changed(row.id, file, before == "indexed" || before == "indexing");
        // A pending row is queued already (unless the worker passed it over while it was missing);
        // an indexing one is queued again for the new content.
        if (was_missing || row.status != "pending") indexer::enqueue_media(row.id);
        ++outcome_.changed;
        log().info("media_id={}: {} changed, indexing it again", row.id, row.file_path);
    }

    // The row's file, found unchanged at `path` (its own or a new one).
    void found_again(const dao::ScannedMedia& row, const std::string& path, const FileIdentity& file) {
        const bool was_missing = row.status == "missing";
        const std::string before = was_missing ? row.status_before_missing.value_or("pending") : row.status;
        // Indexed media keep their vectors; anything else is indexed again, its failure perhaps
        // caused by the file being away.
        const std::string status = before == "indexed" ? "indexed" : "pending";
        // The vectors first: a pass cut short in between finds the move again.
        if (path != row.file_path && row.file_type == "image") vector_store::repoint_image_vectors(row.id, path);
        dao::media_file_found(row.id, path, file, status);
        // A pending row is on the queue, unless the worker passed it over while it was missing.
        const bool queued = !was_missing && row.status == "pending";
        // One that was to be indexed again when its file went is indexed again now.
        if ((status == "pending" && !queued) || (was_missing && row.reindex_wanted)) indexer::enqueue_media(row.id);
        ++(path == row.file_path ? outcome_.returned : outcome_.moved);
        if (path == row.file_path) log().info("media_id={}: {} is back", row.id, path);
        else log().info("media_id={}: moved from {} to {}", row.id, row.file_path, path);
    }

    void settle_new(const std::string& path, const FileIdentity& file) {
        if (importer::touches_own_data(path)) return;  // a link into our own data is never media
        const std::string type = helpers::detect_file_type(path).value_or("");
        if (auto source = moved_source(path, file, type)) {
            moved_.insert(source->id);
            try {
                return found_again(*source, path, file);
            } catch (const std::exception& e) {
                // Registered under the new path meanwhile (an import): that row stands.
                log().warn("media_id={}: could not be moved to {}: {}", source->id, path, e.what());
                moved_.erase(source->id);
                return;
            }
        }
        // Taken out of the library by the user: it stays out until imported again.
        if (dao::is_removed_file(path)) return;
        dao::NewMediaFile media;
        media.filename = paths::base_name(path);
        media.original_filename = media.filename;
        media.file_type = type;
        media.file_path = path;
        media.source_path = path;
        media.file_size = file.size;
        media.identity = file;
        auto [row, created] = dao::create_media_file_if_absent(media);
        if (!created) return;
        indexer::enqueue_media(row.id);
        ++outcome_.added;
    }

    // A row this file was moved from: the same file by device and number, or else by name, size
    // and modification time, whose own path holds nothing any more in a folder that can be seen.
    std::optional<dao::ScannedMedia> moved_source(const std::string& path, const FileIdentity& file,
                                                  const std::string& type) {
        auto usable = [&](const dao::ScannedMedia& row) {
            return row.file_path != path && !moved_.contains(row.id) && !path_exists(row.file_path) &&
                   folder_reachable(row.file_path, folders_);
        };
        for (auto& row : dao::list_media_with_identity(file, type)) {
            if (usable(row)) return std::move(row);
        }
        for (auto& row : dao::list_media_with_name_and_content(paths::base_name(path), type, file)) {
            if (usable(row)) return std::move(row);
        }
        return std::nullopt;
    }

    std::string root_;
    std::vector<dao::LibraryFolderRow> folders_;
    std::unordered_set<std::int64_t> moved_;
    RescanOutcome outcome_;
};

}  // namespace

std::string folder_prefix(const std::string& folder_path) {
    std::string prefix = directory_listing::join(folder_path, "");
    return prefix;
}

RescanOutcome rescan_folder(const std::string& folder_path) {
    const auto outcome = Pass(folder_path).run();
    if (outcome.online) {
        log().info("Rescanned {}: {} added, {} changed, {} missing, {} back, {} moved", folder_path, outcome.added,
                   outcome.changed, outcome.missing, outcome.returned, outcome.moved);
    }
    return outcome;
}

}  // namespace larkmoor::library
