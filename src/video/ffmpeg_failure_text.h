#pragma once
// What a failed ffmpeg or ffprobe run says to a person: the one meaningful line of its error
// output. Meant for every run whose failure is stored on a media (the playback copy, frame
// extraction), so that all of them read alike.
#include <cstddef>
#include <string>
#include <string_view>

namespace larkmoor::transcode {

// How long the text may be, in characters, unless the caller says otherwise.
inline constexpr std::size_t FFMPEG_FAILURE_TEXT_CHARS = 300;

// The first line of `stderr_text` that reports an error, with ffmpeg's banner, configuration,
// stream listings, encoder notes and progress statistics skipped; the last other line when none
// reads as an error; "" when there is nothing but noise. A component's "[mp4 @ 0x55d0c1]" prefix
// becomes "mp4: ", runs of blanks become one, and a text longer than `max_chars` is cut after
// its last whole word and ends in "…".
std::string ffmpeg_failure_text(std::string_view stderr_text, std::size_t max_chars = FFMPEG_FAILURE_TEXT_CHARS);

}  // namespace larkmoor::transcode
