#pragma once
// Taking media out of the library, wiping the index, and starting imports: the operations that
// must agree with the indexing worker and with a running import. Deletion first makes the worker
// give up a media it is processing, so nothing it writes outlives the media; a reset and the
// start of an import exclude each other, and a reset runs only while the worker is idle and is
// kept from taking its next id until the reset is done.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace larkmoor::library {

// Deletes one media: derived files, vectors, row. False when there is no such media.
bool delete_media(std::int64_t media_id);

struct BatchDeletion {
    std::vector<std::int64_t> deleted;                           // ids whose row went, in order
    std::vector<std::pair<std::int64_t, std::string>> failures;  // id and the text of its failure
};
// Deletes the ids in order: the derived files of each (whether or not it has a row), the vectors
// of all, then each row. Ids without a row, repeated ones included, are simply not in `deleted`.
BatchDeletion delete_media_batch(std::span<const std::int64_t> ids);

// Deletes exactly the media that are in `status` now; returns how many rows went, nothing when
// no media was in that status.
std::optional<int> delete_media_in_status(const std::string& status);

enum class ResetRefusal {
    indexing,   // a media is being processed
    importing,  // an import job or a rescan of a library folder is scanning
};
struct ResetOutcome {
    std::optional<ResetRefusal> refused;
    int removed_media = 0;
};
// Empties the index: media rows, vectors, import jobs, library folders, frames and proxies.
// Settings stay. Refused while an import or a rescan runs, or a media is being indexed.
ResetOutcome reset_index();

// Starts an import job unless one is scanning (then nothing); returns the job id.
std::optional<std::string> start_folder_import(const std::string& folder);
std::optional<std::string> start_files_import(const std::vector<std::string>& paths);

}  // namespace larkmoor::library
