#pragma once
// The FFmpeg command-line tools: where they are, the registry of long-running ffmpeg children
// (all terminated when the program ends), probes of a video file, and the H.264 playback proxy.
// Log lines go to "utils.transcode".
#include "platform/process.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace larkmoor::transcode {

// Videos the web view plays unchanged: H.264 in 8-bit pixels with one of these audio codecs
// ("" means no audio stream, or nothing reported).
inline const std::set<std::string> _SUPPORTED_VIDEO_CODECS = {"h264", "avc1"};
inline const std::set<std::string> _SUPPORTED_AUDIO_CODECS = {"", "aac", "mp3", "flac", "opus", "vorbis", "pcm_s16le"};

// The executable to run: the bundle's ffmpeg directory, then PATH, then the bare name.
std::string _ffmpeg_path();
std::string _ffprobe_path();
// The lookup behind both: in `bundle_dir` "<name>.exe" then "<name>", then PATH, then `name`.
std::string _locate_tool(const std::string& name, const std::optional<std::filesystem::path>& bundle_dir);

// Keeps the child so that it can be terminated when the program ends; returns it.
std::shared_ptr<process::Child> _register_proc(std::shared_ptr<process::Child> proc);
// Takes the child out of the registry again.
void _unregister_proc(const std::shared_ptr<process::Child>& proc);
// Asks every registered child that still runs to terminate; does not wait. Errors are ignored.
void _terminate_all_ffmpeg();
// How many children the registry holds.
std::size_t _registered_proc_count();

// A long ffmpeg run, registered for exactly as long as this handle lives, and killed should the
// program die. A stop requested through `stop` terminates it (from the requesting thread).
// When the handle goes, the child
// leaves the registry, and one that still runs because its caller failed is stopped: none is
// ever left writing into a pipe nobody reads.
class RegisteredProc {
public:
    RegisteredProc(const process::Command& command, const process::Options& options, std::stop_token stop = {});
    ~RegisteredProc();
    RegisteredProc(const RegisteredProc&) = delete;
    RegisteredProc& operator=(const RegisteredProc&) = delete;

    process::Child& operator*() const { return *child_; }
    process::Child* operator->() const { return child_.get(); }

private:
    std::shared_ptr<process::Child> child_;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// FFMPEG_STALL_SECONDS, read for every run: how long a long ffmpeg run may go without progress
// before it is stopped (default 300 s); nothing when 0 or less switches the watch off.
std::optional<process::Duration> _ffmpeg_stall_limit();
// Judges ffmpeg's error output for the stall watch: a progress report ("time=") whose time has
// not moved past the furthest one seen is no progress; every other line is.
std::function<bool(std::string_view line)> _ffmpeg_progress_judge();
// The words a failure carries when ffmpeg was stopped for making no progress.
std::string _stall_text(const process::StallExpired& stall);

struct Codecs {
    std::string video;
    std::string audio;
    std::string pix_fmt;
};
// Trimmed, lower-cased; all three empty when any of the three ffprobe runs fails.
Codecs probe_codecs(const std::string& video_path);
// True when the web view cannot play the video as it is.
bool needs_transcode(const std::string& video_path);

// Whether a video gets a playback copy. `required`: the web view cannot play the original
// (needs_transcode). `wanted`: it plays the original but shows it badly (interlaced pictures
// comb); such a copy is kept only when it is not larger than the original, since the original
// plays too. `none`: the original is what plays.
enum class CopyNeed { none, required, wanted };
CopyNeed playback_copy_need(const std::string& video_path);
// Seconds; 0.0 on any failure.
double _get_duration(const std::string& video_path);

// What the container tells of a video's first picture stream (cover art aside), in one ffprobe
// run (video_facts.cpp).
struct VideoFacts {
    int width = 0;              // as played: pixels made square by the display aspect, then a rotation
    int height = 0;             // by a quarter turn swapping width and height; 0 when unknown
    std::string creation_time;  // as the container writes it ("2021-06-01T10:20:30.000000Z"); "" when absent
};
// Throws when ffprobe cannot be run, cannot read the file or its answer cannot be read.
VideoFacts probe_video_facts(const std::string& video_path);

// Playback proxies.
using EncoderCandidate = std::pair<std::string, std::vector<std::string>>;
using ProgressCallback = std::function<void(int percent)>;

std::vector<EncoderCandidate> _hw_encoder_candidates();
bool _probe_encoder(const std::string& encoder);
EncoderCandidate _pick_encoder();
std::vector<std::string> _audio_args(const std::string& input_path);
// The threads each of ffmpeg's stages may use for a copy: half the usable CPUs, 1 to 4.
int _copy_threads();
// The highest video bit rate of a copy of a source of `source_bit_rate` bits per second (0: unknown).
std::int64_t _copy_max_video_rate(std::int64_t source_bit_rate);
// The whole conversion command of one copy.
process::Command _copy_command(const std::string& input_path, const std::string& output_path,
                               const EncoderCandidate& encoder, const std::vector<std::string>& audio_args,
                               std::int64_t source_bit_rate);
// Converts to an H.264/AAC MP4 at `output_path`. Progress goes 1..99 strictly increasing while
// ffmpeg runs, then 100 once on success. Throws TranscodeError when ffmpeg fails, stalls or is
// stopped through `stop`, OsError when it cannot be started or ran out of disk space (ENOSPC).
std::string transcode_to_h264(const std::string& input_path, const std::string& output_path,
                              const ProgressCallback& progress_cb = {}, std::stop_token stop = {});

// A conversion run that ended with a non-zero status.
class TranscodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The "time=HH:MM:SS.ss" of an ffmpeg progress line, in seconds.
std::optional<double> _progress_seconds(std::string_view line);

}  // namespace larkmoor::transcode
