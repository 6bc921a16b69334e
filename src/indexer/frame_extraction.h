#pragma once
// Still frames of a video, one per second, as a viewer sees them (deinterlaced, square pixels):
// ffmpeg writes them, a filter drops near-black and near-white frames and (with scene detection)
// frames too like the last one kept. Kept frames live in the media's frames directory as
// "{stem}_t{second:06d}.jpg".
#include <cstdint>
#include <string>
#include <vector>

namespace larkmoor::indexer {

struct FrameRecord {
    double timestamp_sec = 0.0;
    std::string frame_path;
};

inline constexpr double DEFAULT_SCENE_CHANGE_THRESHOLD = 500.0;
inline constexpr double MIN_BRIGHTNESS = 10.0;
inline constexpr double MAX_BRIGHTNESS = 245.0;

// Runs ffmpeg and the filter, writing frames_total/frames_extracted as it goes. Returns the kept
// frames in time order, never none: when the brightness test drops every frame, the one nearest
// the middle of the brightness range stays, and a clip too short for one frame a second gives its
// first picture. Throws IndexingError: NO_FRAMES for a file without a video picture (sound only),
// EXTRACT_FAILED, DISK_FULL; other failures pass through unwrapped. A failed run leaves no raw
// frames and no empty directory behind.
std::vector<FrameRecord> _extract_with_progress(std::int64_t media_id, const std::string& file_path,
                                                const std::string& frames_dir, bool use_scene);

// The kept frames already in a frames directory, by second; empty when there is none.
std::vector<FrameRecord> _scan_existing_frames(const std::string& frames_dir);

// The file name without its last extension, as a path's stem ("holiday.mkv" -> "holiday").
std::string video_stem(const std::string& file_path);

}  // namespace larkmoor::indexer
