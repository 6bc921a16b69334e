#pragma once
// What a media's file tells beyond its pictures: when it was taken and its size as shown. Read by
// the worker while it indexes a media, and by a background pass for media indexed before the
// library recorded them. Log lines go to "utils.indexer".
#include "dao/media_file_dao.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace larkmoor::indexer {

// The date (EXIF or the container's, else the file's modification time; see taken_time.h) and the
// size. What cannot be read stays unknown; nothing at all when the file cannot even be looked at.
// Never throws.
std::optional<dao::MediaDetails> read_media_details(const std::string& file_type, const std::string& file_path);

// Reads them and writes them to the media's row (see dao::set_media_details). Never throws.
void record_media_details(std::int64_t media_id, const std::string& file_type, const std::string& file_path);

// Starts, on a thread of its own at lowered priority, one pass over the media that are done with
// indexing and have no date yet. It embeds nothing, and a media it has not reached (the program
// ended) is simply done by the next start's pass. Returns at once.
void start_details_fill();
// Waits until the pass has ended; false when `limit` ran out first.
bool _wait_until_details_filled(std::chrono::milliseconds limit);

}  // namespace larkmoor::indexer
