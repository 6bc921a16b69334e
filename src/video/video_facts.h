#pragma once
// What ffprobe tells of a video's picture: whether it has one at all (cover art does not count),
// the size it is stored in and the size a viewer sees. probe_video_facts (transcode.h) is read
// from here too.
#include <optional>
#include <string>

namespace larkmoor::transcode {

struct PictureStream {
    int coded_width = 0;   // as stored, before the display aspect and any rotation
    int coded_height = 0;
    int width = 0;         // as shown: pixels made square (the width follows the display aspect),
    int height = 0;        // then a quarter turn swapping the sides
};

struct VideoProbe {
    std::optional<PictureStream> picture;  // nothing when the file holds no picture stream
    std::string creation_time;             // the container's, else the stream's; "" when absent
};

// One ffprobe run. Throws when ffprobe cannot be run, cannot read the file or answers otherwise
// than in JSON.
VideoProbe probe_video(const std::string& video_path);

// The width a viewer sees of `width` stored pixels with the sample aspect ratio "num:den" as
// ffprobe writes it; unknown ("0:1", "N/A", "") or nonsensical ratios count as square pixels.
// Rounded like the display filters round it, at least 1.
int displayed_width(int width, const std::string& sample_aspect_ratio);

}  // namespace larkmoor::transcode
