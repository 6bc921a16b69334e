#include "indexer/frame_extraction.h"

#include "core/config.h"
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "dao/settings_dao.h"
#include "indexer/error_codes.h"
#include "indexer/frame_thumbnail.h"
#include "indexer/indexing_error.h"
#include "indexer/media_work.h"
#include "platform/file_status.h"
#include "core/os_error.h"
#include "platform/paths.h"
#include "core/text.h"
#include "video/display_filters.h"
#include "video/ffmpeg_failure_text.h"
#include "video/transcode.h"
#include "video/video_facts.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

// A number and all of the text, or nothing.
std::optional<double> parse_number(const std::string& raw) {
    const std::string text = text::trim(raw);
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (text.empty() || used != text.size()) return std::nullopt;
    return value;
}

// SCENE_CHANGE_THRESHOLD from the environment wins (tests and administrators set it); then the
// choice of the settings page, a stored value that is not a positive number counting as unset.
double scene_change_threshold(std::int64_t media_id) {
    if (auto raw = config::env("SCENE_CHANGE_THRESHOLD")) {
        if (auto value = parse_number(*raw)) return *value;
        throw std::invalid_argument("could not convert string to float: '" + *raw + "'");
    }
    if (auto stored = dao::get_setting(dao::SCENE_CHANGE_THRESHOLD_KEY)) {
        if (auto value = parse_number(*stored); value && std::isfinite(*value) && *value > 0) return *value;
        log().warn("media_id={}: the stored {} '{}' is not a positive number; using {}", media_id,
                   dao::SCENE_CHANGE_THRESHOLD_KEY, *stored, DEFAULT_SCENE_CHANGE_THRESHOLD);
    }
    return DEFAULT_SCENE_CHANGE_THRESHOLD;
}

void write_progress(std::int64_t media_id, std::optional<std::int64_t> total, std::optional<std::int64_t> extracted) {
    dao::MediaProgress progress;
    progress.frames_total = total;
    progress.frames_extracted = extracted;
    dao::update_media_progress(media_id, progress);
}

// Regular files directly in `dir` whose names satisfy `wanted`, sorted by name.
std::vector<std::string> list_names(const std::string& dir, bool (*wanted)(const std::string&)) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = paths::text(it->path().filename());
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && wanted(name)) names.push_back(name);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec.value(), dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_raw_frame(const std::string& name) {
    return name.size() >= 10 && name.starts_with("frame_") && name.ends_with(".jpg");
}

bool is_jpg(const std::string& name) { return name.ends_with(".jpg"); }

std::string kept_name(const std::string& stem, std::size_t second) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06zu", second);
    return stem + "_t" + digits + ".jpg";
}

void rename_replacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, from);
}

void remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, path);
}

// The smallest picture the deinterlacer takes; smaller ones are taken as they are.
constexpr int kSmallestFilteredSide = 4;

// ffmpeg's arguments: one JPEG per second into `raw_dir` (only the first picture when
// `first_only`), as a viewer sees it (deinterlaced, square pixels). The second is picked before
// the display filters: they then touch one picture a second instead of every one, which halves
// the run for a progressive 1080p video, and the deinterlacer, finding neighbours a second away
// unlike, falls back on the picture's own other field.
process::Command extraction_command(const std::string& file_path, const std::string& raw_dir,
                                    const std::optional<transcode::PictureStream>& picture, bool first_only) {
    const bool filtered = !picture || (picture->coded_width >= kSmallestFilteredSide &&
                                       picture->coded_height >= kSmallestFilteredSide);
    std::string filters = first_only ? std::string() : std::string("fps=1");
    if (filtered) filters += (filters.empty() ? "" : ",") + transcode::display_filters();
    process::Command command{transcode::_ffmpeg_path(), "-hide_banner", "-y", "-i", file_path, "-map", "0:V:0"};
    if (!filters.empty()) command.insert(command.end(), {"-vf", filters});
    if (first_only) command.insert(command.end(), {"-frames:v", "1"});
    command.insert(command.end(), {"-q:v", "3", raw_dir + "/frame_%06d.jpg"});
    return command;
}

// Runs one extraction command; returns its error output. A deletion of the media stops it; so
// does a run that makes no progress for the stall limit.
std::string run_ffmpeg(std::int64_t media_id, const process::Command& command, const std::string& raw_dir,
                       double duration) {
    std::string kept_lines;
    process::Options options;
    options.stdout_mode = process::Output::discard;
    options.stderr_mode = process::Output::capture;
    options.on_stderr_line = [&](std::string_view line) {
        kept_lines.append(line).push_back('\n');
        if (duration <= 0) return;
        if (auto seconds = transcode::_progress_seconds(line)) {
            write_progress(media_id, std::nullopt, static_cast<std::int64_t>(*seconds));
        }
    };
    options.stall_timeout = transcode::_ffmpeg_stall_limit();
    options.counts_as_progress = transcode::_ffmpeg_progress_judge();
    int status = 0;
    {
        transcode::RegisteredProc child(command, options, deletion_stop_token(media_id));
        try {
            status = child->communicate().exit_code;
        } catch (const process::StallExpired& stalled) {
            throw IndexingError(error_codes::EXTRACT_FAILED, "Frame extraction failed: " + transcode::_stall_text(stalled));
        }
    }
    throw_if_deleted(media_id);
    if (status != 0) {
        // Its statistics follow the cause: a full disk is said as such, not as its last lines.
        if (kept_lines.find("No space left") != std::string::npos) {
            throw IndexingError(error_codes::DISK_FULL, "Frame extraction failed: " + os_error_text(ENOSPC, raw_dir));
        }
        const std::string said = transcode::ffmpeg_failure_text(kept_lines);
        throw IndexingError(error_codes::EXTRACT_FAILED,
                            "Frame extraction failed: " +
                                (said.empty() ? "ffmpeg ended with status " + std::to_string(status) : said));
    }
    return kept_lines;
}

// The video's picture stream as ffprobe sees it. A file without one (sound only, or a song's
// cover art) has no frames to give. A file ffprobe cannot read is left to ffmpeg, whose words
// then say why.
std::optional<transcode::PictureStream> picture_stream(std::int64_t media_id, const std::string& file_path) {
    transcode::VideoProbe probe;
    try {
        probe = transcode::probe_video(file_path);
    } catch (const OsError&) {
        throw;  // ffprobe missing, or a file nobody may read
    } catch (const std::exception& e) {
        log().info("media_id={}: {}", media_id, e.what());
        return std::nullopt;
    }
    if (!probe.picture) {
        throw IndexingError(error_codes::NO_FRAMES, "The file holds no video picture, only sound or other data");
    }
    return probe.picture;
}

// What a failed run left in the raw directory, and the directories themselves once empty: the
// next run starts from nothing either way.
void discard_raw_frames(const std::string& raw_dir, const std::string& frames_dir) noexcept {
    try {
        for (const auto& name : list_names(raw_dir, is_raw_frame)) ::unlink((raw_dir + "/" + name).c_str());
    } catch (...) {
        // What stays is overwritten by the next run ("-y").
    }
    ::rmdir(raw_dir.c_str());
    ::rmdir(frames_dir.c_str());  // only when nothing else is in it
}

// The raw frames of the whole video; for a clip too short for one frame a second, its first
// picture. Throws when ffmpeg fails, or decodes no picture at all.
std::vector<std::string> extract_raw_frames(std::int64_t media_id, const std::string& file_path,
                                            const std::string& frames_dir, double duration) {
    const std::string raw_dir = frames_dir + "/_raw";
    try {
        const auto picture = picture_stream(media_id, file_path);
        make_directories(raw_dir);
        run_ffmpeg(media_id, extraction_command(file_path, raw_dir, picture, false), raw_dir, duration);
        auto raw_frames = list_names(raw_dir, is_raw_frame);
        if (!raw_frames.empty()) return raw_frames;
        // One a second gives none for a clip under half a second.
        const std::string said =
            transcode::ffmpeg_failure_text(run_ffmpeg(media_id, extraction_command(file_path, raw_dir, picture, true),
                                                      raw_dir, 0.0));
        raw_frames = list_names(raw_dir, is_raw_frame);
        if (!raw_frames.empty()) return raw_frames;
        throw IndexingError(error_codes::EXTRACT_FAILED,
                            "Frame extraction failed: no picture of the video could be decoded" +
                                (said.empty() ? std::string() : " (" + said + ")"));
    } catch (...) {
        discard_raw_frames(raw_dir, frames_dir);
        throw;
    }
}

}  // namespace

std::string video_stem(const std::string& file_path) {
    const std::string name = paths::base_name(file_path);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) return name.substr(0, dot);
    return name;
}

std::vector<FrameRecord> _extract_with_progress(std::int64_t media_id, const std::string& file_path,
                                                const std::string& frames_dir, bool use_scene) {
    make_directories(frames_dir);
    // Read once the directory exists: a re-index that finds no directory to mark stale is sure
    // that this run sees the choice it was asked under.
    const double threshold = scene_change_threshold(media_id);
    const std::string stem = video_stem(file_path);
    const double duration = transcode::_get_duration(file_path);
    const auto total_seconds = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(duration)) + 1);
    write_progress(media_id, total_seconds, 0);

    const std::string raw_dir = frames_dir + "/_raw";
    const auto raw_frames = extract_raw_frames(media_id, file_path, frames_dir, duration);
    write_progress(media_id, std::nullopt, total_seconds);

    std::vector<FrameRecord> kept;
    std::vector<float> reference;
    // While no frame has passed the brightness test, the one nearest the middle of its range
    // waits in the raw directory: a video that is all night sky or all snow still keeps a frame.
    struct StandIn {
        std::string raw_path;
        std::size_t second = 0;
        double distance = 0.0;
    };
    std::optional<StandIn> stand_in;
    const double middle = (MIN_BRIGHTNESS + MAX_BRIGHTNESS) / 2;
    for (std::size_t second = 0; second < raw_frames.size(); ++second) {
        throw_if_deleted(media_id);
        const std::string raw_path = raw_dir + "/" + raw_frames[second];
        auto thumbnail = frame_thumbnail(raw_path);
        const double brightness = thumbnail_brightness(thumbnail);
        if (brightness < MIN_BRIGHTNESS || brightness > MAX_BRIGHTNESS) {
            const double distance = std::abs(brightness - middle);
            if (kept.empty() && (!stand_in || distance < stand_in->distance)) {
                if (stand_in) remove_if_present(stand_in->raw_path);
                stand_in = StandIn{raw_path, second, distance};
            } else {
                remove_if_present(raw_path);
            }
            continue;
        }
        // Measured against the last kept frame, so a slow drift is caught once it adds up.
        if (use_scene && !reference.empty() && thumbnail_mse(reference, thumbnail) < threshold) {
            remove_if_present(raw_path);
            continue;
        }
        if (stand_in) {
            remove_if_present(stand_in->raw_path);
            stand_in.reset();
        }
        const std::string kept_path = frames_dir + "/" + kept_name(stem, second);
        rename_replacing(raw_path, kept_path);
        kept.push_back({static_cast<double>(second), kept_path});
        reference = std::move(thumbnail);
        if (kept.size() % 10 == 0) write_progress(media_id, std::nullopt, static_cast<std::int64_t>(kept.size()));
    }
    if (stand_in) {
        const std::string kept_path = frames_dir + "/" + kept_name(stem, stand_in->second);
        rename_replacing(stand_in->raw_path, kept_path);
        kept.push_back({static_cast<double>(stand_in->second), kept_path});
        log().info("media_id={}: every frame is too dark or too bright; keeping the one at {}s", media_id,
                   stand_in->second);
    }
    ::rmdir(raw_dir.c_str());  // left in place when something unexpected is in it
    write_progress(media_id, static_cast<std::int64_t>(kept.size()), static_cast<std::int64_t>(kept.size()));
    log().info("Extracted {} frames from media_id={} ({:.1f}s, scene_filter={})", kept.size(), media_id, duration,
               use_scene ? "True" : "False");
    return kept;
}

std::vector<FrameRecord> _scan_existing_frames(const std::string& frames_dir) {
    if (!is_directory(frames_dir)) return {};
    std::vector<std::pair<std::int64_t, std::string>> found;
    for (const auto& name : list_names(frames_dir, is_jpg)) {
        const std::string stem = name.substr(0, name.size() - 4);
        const auto marker = stem.rfind("_t");
        const std::string second = marker == std::string::npos ? stem : stem.substr(marker + 2);
        if (second.empty() || second.size() > 15 ||
            !std::all_of(second.begin(), second.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        found.emplace_back(std::stoll(second), frames_dir + "/" + name);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FrameRecord> frames;
    frames.reserve(found.size());
    for (auto& [second, path] : found) frames.push_back({static_cast<double>(second), std::move(path)});
    return frames;
}

}  // namespace larkmoor::indexer
