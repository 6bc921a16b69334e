// The H.264/AAC playback proxy for videos the web view cannot play: a hardware encoder when one
// works on this machine, libx264 otherwise, with progress read from ffmpeg's standard error.
#include "video/transcode.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "platform/opened_file.h"
#include "platform/os_family.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace larkmoor::transcode {
namespace {

spdlog::logger& logger() { return logging::lasting("utils.transcode"); }

const EncoderCandidate kSoftwareEncoder{"libx264", {"-preset", "ultrafast", "-crf", "23"}};

// How much of ffmpeg's standard error a failure reports, in characters.
constexpr std::size_t kErrorTailChars = 500;
// The kept standard error is cut back once it outgrows this; what remains covers the tail.
constexpr std::size_t kKeptBytesLimit = 64 * 1024;
constexpr std::size_t kKeptBytesAfterCut = 8 * 1024;

// The last `count` characters of UTF-8 `text`, never starting inside a character.
std::string last_chars(const std::string& text, std::size_t count) {
    std::size_t start = text.size();
    std::size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return text.substr(start);
}

// What the standard-error reader keeps while ffmpeg runs.
struct RunState {
    double duration = 0.0;
    ProgressCallback progress_cb;
    int last_percent = 0;
    std::string kept;

    void on_line(std::string_view line) {
        kept.append(line);
        kept += '\n';
        if (kept.size() > kKeptBytesLimit) kept.erase(0, kept.size() - kKeptBytesAfterCut);

        const auto elapsed = _progress_seconds(line);
        if (!elapsed || duration <= 0) return;
        const int percent = static_cast<int>(std::min(99.0, *elapsed / duration * 100));
        if (percent > last_percent && progress_cb) {
            progress_cb(percent);
            last_percent = percent;
        }
    }
};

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
    if (!codec.empty() && _SUPPORTED_AUDIO_CODECS.contains(codec)) {
        logger().info("Audio codec={} is browser-compatible, copying stream", codec);
        return {"-c:a", "copy"};
    }
    logger().info("Audio codec={} needs re-encode, using aac 96k", codec.empty() ? "(unknown)" : codec);
    return {"-c:a", "aac", "-b:a", "96k"};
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
    const auto [encoder, encoder_args] = _pick_encoder();
    stop_if_requested();

    process::Command command{_ffmpeg_path(), "-y", "-i", input_path, "-c:v", encoder};
    command.insert(command.end(), encoder_args.begin(), encoder_args.end());
    command.insert(command.end(), {"-pix_fmt", "yuv420p"});
    const auto audio = _audio_args(input_path);
    stop_if_requested();
    command.insert(command.end(), audio.begin(), audio.end());
    command.insert(command.end(), {"-movflags", "+faststart", output_path});

    logger().info("Transcoding {} -> {}  [encoder={}]", input_path, output_path, encoder);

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
        // Its statistics follow the cause: a full disk is said as such, not as its last lines.
        if (state.kept.find("No space left on device") != std::string::npos) {
            throw OsError(ENOSPC, "ffmpeg failed (code " + std::to_string(status) + "): " + os_error_text(ENOSPC, output_path));
        }
        throw TranscodeError("ffmpeg failed (code " + std::to_string(status) +
                             "): " + last_chars(state.kept, kErrorTailChars));
    }
    if (progress_cb) progress_cb(100);
    logger().info("Transcode complete: {}  [encoder={}]", output_path, encoder);
    return output_path;
}

}  // namespace larkmoor::transcode
