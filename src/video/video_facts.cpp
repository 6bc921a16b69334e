// The ffprobe question about a video's picture stream and its creation time.
#include "video/video_facts.h"

#include "core/text.h"
#include "platform/opened_file.h"
#include "platform/process.h"
#include "video/transcode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace larkmoor::transcode {
namespace {

// In milliseconds, so the ffprobe run below gets 30 seconds.
constexpr process::Duration kProbeTimeout{30000};

// Gives a value only when the whole text is one integer that fits: "90" and "-90" parse, while "",
// "+90", "90.0" and an overflowing number give nothing.
std::optional<long long> whole_number(std::string_view s) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// A stream's rotation in degrees: the display matrix of its side data, or the older "rotate" tag.
int rotation_of(const nlohmann::json& stream) {
    // The side data is asked first, and its first entry with a numeric rotation wins; the tag
    // counts only when there is none.
    if (auto list = stream.find("side_data_list"); list != stream.end() && list->is_array()) {
        for (const auto& side : *list) {
            if (auto r = side.find("rotation"); r != side.end() && r->is_number()) {
                // Rounded rather than truncated: -89.99 must become -90, since -89 would fail the
                // quarter-turn test in probe_video.
                return static_cast<int>(std::lround(r->get<double>()));
            }
        }
    }
    if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
        if (auto r = tags->find("rotate"); r != tags->end() && r->is_string()) {
            if (auto degrees = whole_number(text::trim(r->get<std::string>()))) return static_cast<int>(*degrees);
        }
    }
    return 0;
}

// Serves both the container and a stream, which keep their tags in the same shape. A missing or
// non-text tag gives "", which lets probe_video fall back from one to the other.
std::string creation_tag(const nlohmann::json& holder) {
    auto tags = holder.find("tags");
    if (tags == holder.end() || !tags->is_object()) return "";
    auto value = tags->find("creation_time");
    return value != tags->end() && value->is_string() ? text::trim(value->get<std::string>()) : "";
}

std::string string_field(const nlohmann::json& holder, const char* key) {
    auto value = holder.find(key);
    return value != holder.end() && value->is_string() ? value->get<std::string>() : "";
}

int size_field(const nlohmann::json& holder, const char* key) {
    auto value = holder.find(key);
    if (value == holder.end() || !value->is_number_integer()) return 0;
    const auto size = value->get<long long>();
    // The upper bound also keeps the narrowing to int lossless; anything outside 1 to 1,000,000
    // counts as unknown.
    return size > 0 && size <= 1'000'000 ? static_cast<int>(size) : 0;
}

}  // namespace

// Stretches the stored width by the pixel shape and leaves the height alone: 1440 with "4:3"
// becomes 1920. An absent, malformed or non-positive ratio such as "0:1" leaves the width as it
// is.
int displayed_width(int width, const std::string& sample_aspect_ratio) {
    const auto colon = sample_aspect_ratio.find(':');
    if (width <= 0 || colon == std::string::npos) return width;
    const auto num = whole_number(std::string_view(sample_aspect_ratio).substr(0, colon));
    const auto den = whole_number(std::string_view(sample_aspect_ratio).substr(colon + 1));
    if (!num || !den || *num <= 0 || *den <= 0) return width;
    // Computed in double because the product of a width and a huge numerator could overflow an
    // integer.
    const double shown = std::round(static_cast<double>(width) * static_cast<double>(*num) / static_cast<double>(*den));
    // A ratio far off any real one would give sizes nothing can hold; such a stream is shown as stored.
    if (!std::isfinite(shown) || shown > 1'000'000.0) return width;
    // A narrow picture can round down to nothing: width 1 at "1:3" gives 0, which would read as
    // unknown.
    return std::max(1, static_cast<int>(shown));
}

VideoProbe probe_video(const std::string& video_path) {
    refuse_untouchable(video_path);
    process::Options options;
    options.timeout = kProbeTimeout;
    // "V" leaves out attached pictures: the cover art of a song is no video.
    const process::Command command{_ffprobe_path(), "-v", "error", "-select_streams", "V:0", "-show_entries",
                                   "format_tags=creation_time:stream=width,height,sample_aspect_ratio:"
                                   "stream_tags=rotate,creation_time:stream_side_data=rotation",
                                   "-of", "json", video_path};
    const auto result = process::run(command, options);
    if (result.exit_code != 0) {
        const std::string said = text::trim(result.stderr_text);
        throw std::runtime_error("ffprobe could not read " + video_path + (said.empty() ? "" : ": " + said));
    }
    const auto answer = nlohmann::json::parse(result.stdout_text);  // throws on anything but JSON
    VideoProbe probe;
    if (auto format = answer.find("format"); format != answer.end()) probe.creation_time = creation_tag(*format);
    auto streams = answer.find("streams");
    // Without a picture stream this is still a success: `picture` stays unset and the container's
    // creation time is kept.
    if (streams == answer.end() || !streams->is_array() || streams->empty()) return probe;
    const auto& stream = streams->front();
    PictureStream picture;
    picture.coded_width = size_field(stream, "width");
    picture.coded_height = size_field(stream, "height");
    picture.width = displayed_width(picture.coded_width, string_field(stream, "sample_aspect_ratio"));
    picture.height = picture.coded_height;
    // Swapped only after the aspect correction, which applies to the stored width: 1440x1080 at
    // "4:3" becomes 1920x1080, then 1080x1920. The absolute value matters because -90 % 180 is -90
    // in C++; 270 also leaves 90.
    if (std::abs(rotation_of(stream)) % 180 == 90) std::swap(picture.width, picture.height);
    probe.picture = picture;
    // The container's time takes precedence; the stream's own tag only fills a gap.
    if (probe.creation_time.empty()) probe.creation_time = creation_tag(stream);
    return probe;
}

// Reduces the probe to the size as played, dropping the coded size. Without a picture both sides
// keep their default 0, and failures in probe_video pass through to the caller.
VideoFacts probe_video_facts(const std::string& video_path) {
    const VideoProbe probe = probe_video(video_path);
    VideoFacts facts;
    facts.creation_time = probe.creation_time;
    if (probe.picture) {
        facts.width = probe.picture->width;
        facts.height = probe.picture->height;
    }
    return facts;
}

}  // namespace larkmoor::transcode
