// Where the FFmpeg tools are, the registry of ffmpeg children, and the ffprobe questions asked
// of a video file. The playback proxy itself lives in proxy_transcoder.cpp.
#include "video/transcode.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/never_destroyed.h"
#include "core/text.h"
#include "platform/opened_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <regex>
#include <system_error>

namespace larkmoor::transcode {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() { return logging::lasting("utils.transcode"); }

constexpr process::Duration kProbeTimeout{30000};
// FFMPEG_STALL_SECONDS when unset.
constexpr std::int64_t kDefaultStallSeconds = 300;

// The bundle's ffmpeg directory when running from an installed bundle. Code that runs before
// (or without) the core configuration, such as tests, simply has no bundle.
std::optional<fs::path> bundle_tools_dir() {
    const config::Config* c = nullptr;
    try {
        c = &config::get();
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
    std::error_code ec;
    if (!c->packaged || !fs::is_directory(c->base_dir, ec)) return std::nullopt;
    return c->base_dir / "ffmpeg";
}

// A whole decimal number, nothing else.
std::optional<double> parse_real(std::string_view s) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<process::Child>> children;
};

Registry& registry() {
    static NeverDestroyed<Registry> instance;
    return instance.get();
}

// One ffprobe question about the first stream of a kind; the answer trimmed and lower-cased.
std::string probe_entry(const std::string& path, const char* stream, const char* entry) {
    refuse_untouchable(path);
    const process::Command command{_ffprobe_path(), "-v", "error", "-select_streams", stream, "-show_entries",
                                   entry, "-of", "default=noprint_wrappers=1:nokey=1", path};
    process::Options options;
    options.timeout = kProbeTimeout;
    return text::ascii_lower(text::trim(process::run(command, options).stdout_text));
}

}  // namespace

std::string _locate_tool(const std::string& name, const std::optional<std::filesystem::path>& bundle_dir) {
    if (bundle_dir) {
        for (const std::string& file : {name + ".exe", name}) {
            std::error_code ec;
            const fs::path candidate = *bundle_dir / file;
            if (fs::exists(candidate, ec)) return paths::text(candidate);
        }
    }
    if (auto found = process::which(name)) return found->string();
    return name;
}

std::string _ffmpeg_path() { return _locate_tool("ffmpeg", bundle_tools_dir()); }
std::string _ffprobe_path() { return _locate_tool("ffprobe", bundle_tools_dir()); }

std::shared_ptr<process::Child> _register_proc(std::shared_ptr<process::Child> proc) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.children.push_back(proc);
    return proc;
}

void _unregister_proc(const std::shared_ptr<process::Child>& proc) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.children, proc);
}

std::size_t _registered_proc_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.children.size();
}

namespace {

// A long run never outlives the program: after a crash it would go on writing into the files
// that the next start writes again.
process::Options ending_with_parent(process::Options options) {
    options.end_with_parent = true;
    return options;
}

}  // namespace

RegisteredProc::RegisteredProc(const process::Command& command, const process::Options& options, std::stop_token stop)
    : child_(_register_proc(
          std::make_shared<process::Child>(process::Child::start(command, ending_with_parent(options))))) {
    try {
        // Runs at once when the stop was requested before the child started.
        on_stop_.emplace(std::move(stop), std::function<void()>([child = child_.get()] {
                             try {
                                 child->terminate();
                             } catch (...) {
                                 // The child has ended or cannot be signalled; its reader finds out.
                             }
                         }));
    } catch (...) {
        _unregister_proc(child_);
        throw;
    }
}

RegisteredProc::~RegisteredProc() {
    on_stop_.reset();  // waits for a stop request being carried out right now
    _unregister_proc(child_);
    try {
        if (child_->running()) child_->stop();
    } catch (...) {
        // Its handle still stops it below.
    }
}

std::optional<process::Duration> _ffmpeg_stall_limit() {
    std::int64_t seconds = kDefaultStallSeconds;
    if (auto raw = config::env("FFMPEG_STALL_SECONDS")) {
        try {
            seconds = config::parse_whole_number("FFMPEG_STALL_SECONDS", *raw);
        } catch (const config::ConfigError& e) {
            logger().warn("{}; using {} s", e.what(), kDefaultStallSeconds);
        }
    }
    if (seconds <= 0) return std::nullopt;
    seconds = std::min<std::int64_t>(seconds, 1'000'000'000);  // beyond any run; keeps milliseconds in range
    return std::chrono::duration_cast<process::Duration>(std::chrono::seconds(seconds));
}

std::function<bool(std::string_view line)> _ffmpeg_progress_judge() {
    return [furthest = -1.0](std::string_view line) mutable {
        if (line.find("time=") == std::string_view::npos) return true;  // a message, not a report
        const auto seconds = _progress_seconds(line);
        if (!seconds || *seconds <= furthest) return false;  // "time=N/A" while nothing is decoded
        furthest = *seconds;
        return true;
    };
}

std::string _stall_text(const process::StallExpired& stall) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall.stall_timeout()).count();
    return "ffmpeg stalled: no progress for " + std::to_string(seconds) + " s, so it was stopped";
}

void _terminate_all_ffmpeg() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& child : r.children) {
        try {
            if (child && child->running()) child->terminate();
        } catch (...) {
            // Ending anyway: one child that cannot be signalled must not spare the others.
        }
    }
}

Codecs probe_codecs(const std::string& video_path) {
    try {
        Codecs codecs;
        codecs.video = probe_entry(video_path, "v:0", "stream=codec_name");
        codecs.audio = probe_entry(video_path, "a:0", "stream=codec_name");
        codecs.pix_fmt = probe_entry(video_path, "v:0", "stream=pix_fmt");
        return codecs;
    } catch (const std::exception& e) {
        logger().warn("ffprobe failed for {}: {}", video_path, e.what());
        return {};
    }
}

bool needs_transcode(const std::string& video_path) {
    const Codecs codecs = probe_codecs(video_path);
    if (codecs.video.empty()) return false;
    return !_SUPPORTED_VIDEO_CODECS.contains(codecs.video) || !_SUPPORTED_AUDIO_CODECS.contains(codecs.audio) ||
           codecs.pix_fmt.find("10") != std::string::npos;
}

CopyNeed playback_copy_need(const std::string& video_path) {
    if (needs_transcode(video_path)) return CopyNeed::required;
    try {
        const std::string order = probe_entry(video_path, "v:0", "stream=field_order");
        if (order == "tt" || order == "bb" || order == "tb" || order == "bt") return CopyNeed::wanted;
    } catch (const std::exception& e) {
        logger().warn("ffprobe failed for {}: {}", video_path, e.what());
    }
    return CopyNeed::none;
}

double _get_duration(const std::string& video_path) {
    try {
        refuse_untouchable(video_path);
        process::Options options;
        options.timeout = kProbeTimeout;
        const auto result = process::run({_ffprobe_path(), "-v", "error", "-show_entries", "format=duration", "-of",
                                          "default=noprint_wrappers=1:nokey=1", video_path},
                                         options);
        return parse_real(text::trim(result.stdout_text)).value_or(0.0);
    } catch (const std::exception&) {
        return 0.0;
    }
}

std::optional<double> _progress_seconds(std::string_view line) {
    static const std::regex pattern(R"(time=(\d+):(\d+):([\d.]+))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, pattern)) return std::nullopt;
    const auto hours = parse_real(std::string_view(&*m[1].first, m[1].length()));
    const auto minutes = parse_real(std::string_view(&*m[2].first, m[2].length()));
    const auto seconds = parse_real(std::string_view(&*m[3].first, m[3].length()));
    if (!hours || !minutes || !seconds) return std::nullopt;  // "1.2.3" is no number of seconds
    return *hours * 3600 + *minutes * 60 + *seconds;
}

}  // namespace larkmoor::transcode
