#pragma once
// Shared by the video benchmarks: a video file registered as a media row, as an import would,
// and the times of the worker's log lines.
#include "dao/media_file_dao.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace larkmoor::bench {

inline std::int64_t register_video(const std::filesystem::path& video) {
    dao::NewMediaFile media;
    media.filename = media.original_filename = video.filename().string();
    media.file_type = "video";
    media.file_path = media.source_path.emplace(video.string());
    media.file_size = static_cast<std::int64_t>(std::filesystem::file_size(video));
    return dao::create_media_file(media).id;
}

// Seconds of the day of the first log line holding `needle`, -1 without one.
inline double log_line_seconds(const std::string& log, const std::string& needle) {
    const auto pos = log.find(needle);
    if (pos == std::string::npos) return -1;
    auto line = log.rfind('\n', pos);
    line = line == std::string::npos ? 0 : line + 1;
    int h = 0, m = 0, s = 0;
    std::sscanf(log.c_str() + line + 12, "%d:%d:%d", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

}  // namespace larkmoor::bench
