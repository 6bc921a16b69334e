// The H.264/AAC playback proxy for videos the web view cannot play: a hardware encoder when one
// works on this machine, libx264 otherwise, with progress read from ffmpeg's standard error.
// Every copy plays everywhere and stays small: the first real video stream only (never a cover
// picture), deinterlaced, square pixels, even sides, at most 1920 on its longer side (scaled
// before anything else holds whole pictures, so that an 8K source costs no 8K encoder), 8-bit
// 4:2:0, AAC audio, and a bit rate held near the original's.
#include "video/transcode.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/opened_file.h"
#include "platform/os_family.h"
#include "platform/usable_cpus.h"
#include "video/display_filters.h"
#include "video/ffmpeg_failure_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>

namespace larkmoor::transcode {
namespace {

spdlog::logger& logger() { return logging::lasting("utils.transcode"); }

// "faster" at 23 looks as good as "ultrafast" at 23 in the web view at well under half the size;
// slower presets gain little more and the copy is built after the video is searchable anyway.
const EncoderCandidate kSoftwareEncoder{"libx264", {"-preset", "faster", "-crf", "23"}};

// The standard error a failure may still need: the messages (not the progress reports), the
// first ones in full and the last ones, where a full disk shows.
constexpr std::size_t kKeptHeadLimit = 32 * 1024;
constexpr std::size_t kKeptTailLimit = 8 * 1024;

// What the standard-error reader keeps while ffmpeg runs.
struct RunState {
    double duration = 0.0;
    ProgressCallback progress_cb;
    int last_percent = 0;
    std::string head;
    std::string tail;

    void on_line(std::string_view line) {
        const auto elapsed = _progress_seconds(line);
        if (!elapsed) keep(line);
        if (!elapsed || duration <= 0) return;
        const int percent = static_cast<int>(std::min(99.0, *elapsed / duration * 100));
        if (percent > last_percent && progress_cb) {
            progress_cb(percent);
            last_percent = percent;
        }
    }

    void keep(std::string_view line) {
        std::string& into = head.size() < kKeptHeadLimit ? head : tail;
        into.append(line);
        into += '\n';
        if (tail.size() > 2 * kKeptTailLimit) tail.erase(0, tail.size() - kKeptTailLimit);
    }

    std::string messages() const { return head + tail; }
};

// The bit rate the container gives the whole file, in bits per second; 0 when it does not say.
std::int64_t source_bit_rate(const std::string& input_path) {
    try {
        process::Options options;
        options.timeout = process::Duration(30000);
        const auto result = process::run({_ffprobe_path(), "-v", "error", "-show_entries", "format=bit_rate", "-of",
                                          "default=noprint_wrappers=1:nokey=1", input_path},
                                         options);
        const std::string value = text::trim(result.stdout_text);
        std::int64_t bits = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits);
        return ec == std::errc() && end == value.data() + value.size() && bits > 0 ? bits : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

bool uploads_to_hardware(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find("hwupload") != std::string::npos; });
}

}  // namespace

std::vector<EncoderCandidate> _hw_encoder_candidates() {
    const EncoderCandidate nvenc{"h264_nvenc", {"-preset", "p4", "-rc", "vbr", "-cq", "23"}};
    std::vector<EncoderCandidate> candidates;
    switch (os_family()) {
        case OsFamily::macos:
            candidates.push_back({"h264_videotoolbox", {"-q:v", "50"}});
            break;
        case OsFamily::windows:
            candidates.push_back(nvenc);
            candidates.push_back({"h264_amf", {"-quality", "speed", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23"}});
            candidates.push_back({"h264_qsv", {"-preset", "fast", "-global_quality", "23"}});
            break;
        case OsFamily::linux_and_other_unix:
            candidates.push_back(nvenc);
            candidates.push_back({"h264_vaapi", {"-vf", "format=nv12,hwupload", "-qp", "23"}});
            break;
    }
    candidates.push_back(kSoftwareEncoder);
    return candidates;
}

bool _probe_encoder(const std::string& encoder) {
    try {
        process::Options options;
        options.stdout_mode = process::Output::discard;
        options.stderr_mode = process::Output::discard;
        options.timeout = process::Duration(10000);
        const auto result = process::run({_ffmpeg_path(), "-hide_banner", "-f", "lavfi", "-i", "nullsrc=s=64x64:d=0.1",
                                          "-c:v", encoder, "-f", "null", "-"},
                                         options);
        return result.exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

EncoderCandidate _pick_encoder() {
    for (auto& candidate : _hw_encoder_candidates()) {
        if (_probe_encoder(candidate.first)) {
            logger().info("Selected video encoder: {}", candidate.first);
            return candidate;
        }
    }
    return kSoftwareEncoder;
}

std::vector<std::string> _audio_args(const std::string& input_path) {
    const std::string codec = probe_codecs(input_path).audio;
    // Only AAC is copied: the MP4 copy cannot hold PCM, and not every web view plays the others there.
    if (codec == "aac") {
        logger().info("Audio codec={} is browser-compatible, copying stream", codec);
        return {"-c:a", "copy"};
    }
    logger().info("Audio codec={} needs re-encode, using aac 96k", codec.empty() ? "(unknown)" : codec);
    return {"-c:a", "aac", "-b:a", "96k"};
}

int _copy_threads() { return static_cast<int>(std::clamp<std::size_t>(platform::usable_cpu_count() / 2, 1, 4)); }

std::int64_t _copy_max_video_rate(std::int64_t source_bit_rate) {
    // 1.3 times what the whole original spends: H.264 needs somewhat more than HEVC, VP9 or AV1 for
    // the same picture, and the copy stays within about 1.5 times the original with its audio.
    // Never so little that a small original's copy turns to blocks.
    constexpr std::int64_t kFloor = 800'000;
    return std::max(kFloor, source_bit_rate / 10 * 13);
}

process::Command _copy_command(const std::string& input_path, const std::string& output_path,
                               const EncoderCandidate& encoder, const std::vector<std::string>& audio_args,
                               std::int64_t source_bit_rate) {
    const std::string threads = std::to_string(_copy_threads());
    // Decoding threads each hold whole source pictures: bounded, they keep an 8K source's memory
    // to a few of them.
    process::Command command{_ffmpeg_path(), "-y", "-hide_banner", "-threads", threads, "-i", input_path,
                             // The first video stream that is not an attached picture, and the first
                             // audio stream if there is one.
                             "-map", "0:V:0", "-map", "0:a:0?", "-sn", "-dn", "-map_metadata", "-1",
                             "-map_chapters", "-1"};
    std::string filters = display_filters({1920, true});
    std::vector<std::string> encoder_args;
    for (std::size_t i = 0; i < encoder.second.size(); ++i) {
        if (encoder.second[i] == "-vf" && i + 1 < encoder.second.size()) {
            filters += "," + encoder.second[++i];  // the encoder's own filters come after ours
        } else {
            encoder_args.push_back(encoder.second[i]);
        }
    }
    if (!uploads_to_hardware(encoder.second)) filters += ",format=yuv420p";
    command.insert(command.end(), {"-filter_threads", threads, "-vf", filters, "-c:v", encoder.first});
    command.insert(command.end(), encoder_args.begin(), encoder_args.end());
    if (encoder.first == kSoftwareEncoder.first) {
        const std::int64_t max_rate = _copy_max_video_rate(source_bit_rate);
        command.insert(command.end(), {"-maxrate", std::to_string(max_rate), "-bufsize", std::to_string(2 * max_rate),
                                       "-threads", threads});
    }
    if (!uploads_to_hardware(encoder.second)) command.insert(command.end(), {"-pix_fmt", "yuv420p"});
    command.insert(command.end(), audio_args.begin(), audio_args.end());
    command.insert(command.end(), {"-movflags", "+faststart", output_path});
    return command;
}

std::string transcode_to_h264(const std::string& input_path, const std::string& output_path,
                              const ProgressCallback& progress_cb, std::stop_token stop) {
    // The probes before the run take a while each; a stop requested meanwhile ends it early.
    const auto stop_if_requested = [&] {
        if (stop.stop_requested()) throw TranscodeError("stopped before ffmpeg started");
    };
    refuse_untouchable(input_path);  // ffmpeg opens it by name
    RunState state;
    state.duration = _get_duration(input_path);
    state.progress_cb = progress_cb;
    stop_if_requested();
    const auto encoder = _pick_encoder();
    stop_if_requested();
    const auto audio = _audio_args(input_path);
    const std::int64_t bit_rate = source_bit_rate(input_path);
    stop_if_requested();
    const auto command = _copy_command(input_path, output_path, encoder, audio, bit_rate);

    logger().info("Transcoding {} -> {}  [encoder={}]", input_path, output_path, encoder.first);

    process::Options options;
    options.stdout_mode = process::Output::discard;
    options.stderr_mode = process::Output::capture;
    options.on_stderr_line = [&state](std::string_view line) { state.on_line(line); };
    options.stall_timeout = _ffmpeg_stall_limit();
    options.counts_as_progress = _ffmpeg_progress_judge();
    int status = 0;
    {
        // The handle stops ffmpeg when anything below fails, a callback that gives up included.
        RegisteredProc child(command, options, stop);
        try {
            status = child->communicate().exit_code;
        } catch (const process::StallExpired& stalled) {
            throw TranscodeError(_stall_text(stalled));
        }
    }

    if (status != 0) {
        const std::string messages = state.messages();
        // Its statistics follow the cause: a full disk is said as such, not as its last lines.
        if (messages.find("No space left on device") != std::string::npos) {
            throw OsError(ENOSPC, "ffmpeg failed (code " + std::to_string(status) + "): " + os_error_text(ENOSPC, output_path));
        }
        const std::string why = ffmpeg_failure_text(messages);
        throw TranscodeError("ffmpeg failed (code " + std::to_string(status) + ")" + (why.empty() ? "" : ": " + why));
    }
    if (progress_cb) progress_cb(100);
    logger().info("Transcode complete: {}  [encoder={}]", output_path, encoder.first);
    return output_path;
}

}  // namespace larkmoor::transcode
