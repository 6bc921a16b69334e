#pragma once
// The media_files queries of a rescan: the rows under a folder with the state of their files as
// last seen, and the changes a rescan makes (a file changed, gone, back, or moved).
#include "platform/file_identity.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::dao {

struct ScannedMedia {
    std::int64_t id = 0;
    std::string file_path;
    std::string filename;
    std::string file_type;
    std::string status;
    std::optional<std::string> status_before_missing;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> modified_ns;  // nothing until the file was first looked at
    std::optional<std::uint64_t> device, inode;
    bool reindex_wanted = false;

    // Same size and modification time: the file is taken to be unchanged.
    bool same_content(const FileIdentity& file) const {
        return modified_ns && *modified_ns == file.modified_ns && file_size == file.size;
    }
    bool same_identity(const FileIdentity& file) const {
        return device && inode && *device == file.device && *inode == file.inode;
    }
};

// The rows whose file path begins with `prefix` (a folder's path followed by its separator).
std::vector<ScannedMedia> list_media_under(const std::string& prefix);
std::vector<ScannedMedia> get_scanned_media(const std::vector<std::int64_t>& media_ids);

// What a rescan first reads of every row under a folder, without a copy, in the byte order of
// their paths: the texts are valid only during the call that receives them.
struct MediaFileState {
    std::int64_t id = 0;
    std::string_view file_path;
    std::string_view status;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> modified_ns;
    std::optional<std::uint64_t> device, inode;

    // Recorded exactly as the file is now: same size, modification time, device and number.
    bool matches(const FileIdentity& file) const {
        return modified_ns && *modified_ns == file.modified_ns && file_size == file.size && device &&
               *device == file.device && inode && *inode == file.inode;
    }
};
void for_each_media_state_under(const std::string& prefix, const std::function<void(const MediaFileState&)>& on_row);
std::vector<std::int64_t> list_media_ids_under(const std::string& prefix);
struct FolderMediaCounts {
    std::int64_t media = 0, missing = 0;
};
FolderMediaCounts count_media_under(const std::string& prefix);

// Rows of this type recorded with the file's device and number, size and modification time.
std::vector<ScannedMedia> list_media_with_identity(const FileIdentity& file, const std::string& file_type);
// Rows of this type recorded with this file name, size and modification time.
std::vector<ScannedMedia> list_media_with_name_and_content(const std::string& filename, const std::string& file_type,
                                                           const FileIdentity& file);

// Records the state of the file as it is now, nothing else.
void record_file_state(std::int64_t media_id, const FileIdentity& file);
// The file changed: its new state recorded, failure and remembered status cleared, and either
// "pending" (progress cleared) or "indexed" with the wish to index it again, so that search finds
// it by its old vectors until the worker takes it. Its playback state is unknown again (its copy
// went with its derived files).
void mark_media_changed(std::int64_t media_id, const FileIdentity& file, bool keep_indexed);
// The file is gone: status "missing", remembering the status it had. False when already missing.
bool mark_media_missing(std::int64_t media_id);
// The file is found again (at `file_path`, where it may have moved): its path, name and state, and
// `status`; the remembered status cleared, the failure too unless `status` is "error", and the
// progress when it is "pending".
void media_file_found(std::int64_t media_id, const std::string& file_path, const FileIdentity& file,
                      const std::string& status);

// Whether the media is to be indexed again (its file changed, or a re-index was asked for).
bool is_reindex_wanted(std::int64_t media_id);

struct MarkedForReindex {
    std::int64_t id = 0;
    std::string status;  // as it was when marked
};
// Sets the wish to index it again on every video that is indexed, being indexed, waiting or failed
// and does not have it yet, in one statement; returns those, in id order. A video that has it is
// already waiting for the worker.
std::vector<MarkedForReindex> mark_videos_for_reindex();

}  // namespace larkmoor::dao
