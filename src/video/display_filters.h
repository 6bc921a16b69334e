#pragma once
// The ffmpeg filters that turn a video's decoded pictures into what a viewer sees: interlaced
// pictures deinterlaced, non-square pixels made square (the display aspect applied), and, when
// asked, the picture shrunk so that its longer side fits and its sides made even, as 4:2:0
// encoders need. Rotation is not their business: ffmpeg turns the pictures upright before them.
#include <string>

namespace larkmoor::transcode {

struct DisplayFilterOptions {
    // The longest side the result may have; 0 keeps the size the display aspect gives.
    int max_long_side = 0;
    // Rounds both sides down to even numbers (at least 2).
    bool even_sides = false;
};

// One `-vf` chain, to be put before any filter of the caller's own. The deinterlacer only touches
// pictures flagged interlaced, so a progressive video passes unchanged; it needs pictures of at
// least 4 x 4 pixels (ffmpeg refuses smaller ones).
std::string display_filters(const DisplayFilterOptions& options = {});

}  // namespace larkmoor::transcode
