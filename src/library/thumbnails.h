#pragma once
// Small pictures of media for the library's tiles and the search results, so that the user
// interface never downloads a full-size photo per tile. Each is made once, on first request, and
// kept under DATA_DIR/thumbs/{media id}/ as a derived file of its media: deletion and reset remove
// it, one being made meanwhile is never kept, and the worker removes it when it indexes the media
// again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace larkmoor::library {

inline constexpr int THUMBNAIL_SIDE = 400;  // a thumbnail fits THUMBNAIL_SIDE x THUMBNAIL_SIDE

enum class ThumbnailFailure {
    media_not_found,  // no media row with that id
    source_missing,   // the image's file is gone
    no_frame,         // the video has no kept frame (at or before the second asked for)
    undecodable,      // the picture is refused as the indexer refuses it (see refusal_*)
};

struct Thumbnail {
    std::filesystem::path file;              // the cached JPEG
    std::optional<std::string> jpeg;         // the JPEG itself when it could not be cached
    std::optional<ThumbnailFailure> failure;
    // For `undecodable`: the failure code and detail the indexer records for this picture.
    std::string refusal_code;
    std::string refusal_detail;
};

// The thumbnail of a media: an image's own picture, HEIC included; for a video the kept frame of
// `second` (the latest stored frame at or before it) or, without a second, its first kept frame.
// A JPEG within THUMBNAIL_SIDE on both sides, upright. A picture the indexer refuses (damaged,
// truncated, too large to decode) gets none, with the indexer's reason. Safe to call from any
// number of threads.
Thumbnail get_thumbnail(std::int64_t media_id, std::optional<double> second);

// For deletion and reset, once the media they remove are marked for the worker or their rows are
// gone: returns when no thumbnail is being put in place, so that every thumbnail of those media is
// either on disk to be removed or will never be written.
void wait_for_thumbnail_stores();

}  // namespace larkmoor::library
