// Video indexing of a 10-minute 1080p test video, beside the ffmpeg extraction run alone (the
// same command the indexer runs) in the same run:
//   - ffmpeg alone: decode the whole video, write one JPEG per second, with the display filters
//     (deinterlacing, square pixels) against fps=1 alone;
//   - the scene filter alone over those JPEGs: thumbnails, brightness and difference tests, in
//     frames per second;
//   - the whole pipeline through the indexing worker with ViT-B/32-shaped models: probe,
//     extraction, filter, embedding in batches of 16, storing, with each stage's share.
// The video is made once with ffmpeg's testsrc2 source and kept in <build>/bench-media.
//
// usage: video_bench [SECONDS]   (default 600)
#include "bench_home.h"
#include "video_bench_media.h"

#include "app/core_configuration.h"
#include "core/config.h"
#include "dao/media_file_dao.h"
#include "embed/embedding_service.h"
#include "embed/preprocess.h"
#include "db/schema.h"
#include "indexer/frame_extraction.h"
#include "indexer/frame_thumbnail.h"
#include "indexer/indexer.h"
#include "platform/process.h"
#include "video/display_filters.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace larkmoor;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path test_video(int seconds) {
    const fs::path dir = bench::build_dir() / "bench-media";
    const fs::path video = dir / ("testsrc2_1080p_" + std::to_string(seconds) + "s.mp4");
    if (fs::exists(video)) return video;
    fs::create_directories(dir);
    const fs::path partial = video.string() + ".partial.mp4";
    std::fprintf(stderr, "making %s (once)\n", video.c_str());
    auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=s=1920x1080:r=25:d=" + std::to_string(seconds), "-c:v", "libx264", "-preset",
                           "ultrafast", "-pix_fmt", "yuv420p", partial.string()});
    if (r.exit_code != 0) throw std::runtime_error("could not make the test video: " + r.stderr_text);
    fs::rename(partial, video);
    return video;
}

// The extraction command as the indexer runs it (with `filters` fps=1 and the display filters),
// or with fps=1 alone.
double time_ffmpeg_alone(const fs::path& video, const fs::path& raw_dir, const std::string& filters) {
    fs::create_directories(raw_dir);
    process::Options options;
    options.stdout_mode = process::Output::discard;
    const auto start = Clock::now();
    auto r = process::run({"ffmpeg", "-y", "-i", video.string(), "-map", "0:V:0", "-vf", filters, "-q:v", "3",
                           (raw_dir / "frame_%06d.jpg").string()},
                          options);
    const double elapsed = seconds_since(start);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed");
    return elapsed;
}

struct FilterRun {
    double seconds = 0;
    std::size_t frames = 0;
    std::size_t kept = 0;
};

FilterRun time_filter(const fs::path& raw_dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(raw_dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    FilterRun run;
    run.frames = names.size();
    std::vector<float> reference;
    const auto start = Clock::now();
    for (const auto& name : names) {
        auto thumb = indexer::frame_thumbnail(name);
        const double b = indexer::thumbnail_brightness(thumb);
        if (b < 10.0 || b > 245.0) continue;
        if (!reference.empty() && indexer::thumbnail_mse(reference, thumb) < 500.0) continue;
        reference = std::move(thumb);
        ++run.kept;
    }
    run.seconds = seconds_since(start);
    return run;
}

// Seconds between the first log line mentioning `from` and the first mentioning `to`.
double log_gap(const std::string& log, const std::string& from, const std::string& to) {
    const double a = bench::log_line_seconds(log, from), b = bench::log_line_seconds(log, to);
    return a < 0 || b < 0 ? -1 : b - a;
}

}  // namespace

int main(int argc, char** argv) {
    const auto counts = bench::count_arguments(argc, argv);
    const int seconds = counts.empty() ? 600 : static_cast<int>(counts[0]);
    const fs::path video = test_video(seconds);
    bench::TempFolder work("larkmoor-video-bench");

    const double plain_seconds = time_ffmpeg_alone(video, work.path() / "plain", "fps=1");
    const double ffmpeg_seconds =
        time_ffmpeg_alone(video, work.path() / "raw", "fps=1," + transcode::display_filters());
    const FilterRun filter = time_filter(work.path() / "raw");

    bench::use_home(work.path() / "home", bench::model_cache(bench::Models::vit_b32));
    ::setenv("EMBED_THREADS", "2", 1);
    config::core_configure();
    db::_run_schema();
    const auto id = bench::register_video(video);
    const auto start = Clock::now();
    indexer::enqueue_media(id);
    indexer::_wait_until_idle(std::chrono::hours(2));
    const double index_seconds = seconds_since(start);
    const auto done = dao::get_media_file_by_id(id);

    // Embedding alone: the same media indexed again finds its kept frames and only embeds and
    // stores them, against the model alone on the same frames (decoded beforehand) in batches of
    // 16, both at the worker's priority and taking turns.
    const auto frames = indexer::_scan_existing_frames(indexer::_frames_dir_for(id));
    std::vector<fs::path> frame_paths;
    for (const auto& f : frames) frame_paths.emplace_back(f.frame_path);
    std::vector<std::vector<float>> batches;
    for (std::size_t s = 0; s < frame_paths.size(); s += 16) {
        batches.push_back(embedding_service::_preprocess_images(
            std::vector<fs::path>(frame_paths.begin() + static_cast<std::ptrdiff_t>(s),
                                  frame_paths.begin() + static_cast<std::ptrdiff_t>(std::min(frame_paths.size(), s + 16))),
            preprocess::Decode::reduced));
    }
    std::vector<double> reindex_runs, inference_runs;
    for (int round = 0; round < 3; ++round) {
        dao::update_media_status(id, "pending");
        const auto again = Clock::now();
        indexer::enqueue_media(id);
        indexer::_wait_until_idle(std::chrono::hours(2));
        reindex_runs.push_back(seconds_since(again));
        bench::at_worker_priority([&] {
            const auto alone = Clock::now();
            for (auto& batch : batches) embedding_service::embed_tensors(batch, batch.size() / preprocess::kTensorSize);
            inference_runs.push_back(seconds_since(alone));
        });
    }
    std::sort(reindex_runs.begin(), reindex_runs.end());
    std::sort(inference_runs.begin(), inference_runs.end());
    const double reindex_seconds = reindex_runs[1], inference_seconds = inference_runs[1];

    std::ifstream log_in(config::get().log_path);
    const std::string log((std::istreambuf_iterator<char>(log_in)), {});
    const double extraction = log_gap(log, "extracting frames from", "Extracted ");
    const double embedding = log_gap(log, ": embedding ", "Indexed video");

    std::printf("video: %d s of 1920x1080 at 25 fps (%s)\n", seconds, video.filename().c_str());
    std::printf("ffmpeg extraction alone:     %7.1f s  (%zu frames written)\n", ffmpeg_seconds, filter.frames);
    std::printf("  display filters' cost:     %7.3f x the run with fps=1 alone (%.1f s)\n",
                ffmpeg_seconds / plain_seconds, plain_seconds);
    std::printf("scene filter alone:          %7.2f s  = %.0f frames/s, %.2f ms/frame, %zu kept\n", filter.seconds,
                filter.frames / filter.seconds, 1000.0 * filter.seconds / filter.frames, filter.kept);
    std::printf("filter cost vs ffmpeg:       %7.3f x the extraction run\n", filter.seconds / ffmpeg_seconds);
    std::printf("whole video indexed:         %7.1f s  status=%s frames=%lld\n", index_seconds, done->status.c_str(),
                static_cast<long long>(done->frames_indexed));
    std::printf("  extraction + filter stage: %7.0f s  (%.2f x ffmpeg alone)\n", extraction, extraction / ffmpeg_seconds);
    std::printf("  embedding + storing stage: %7.0f s  (%.0f ms/frame)\n", embedding,
                done->frames_indexed ? 1000.0 * embedding / static_cast<double>(done->frames_indexed) : 0.0);
    std::printf("whole indexing vs ffmpeg alone: %.2f x\n", index_seconds / ffmpeg_seconds);
    std::printf("kept frames embedded again (frames found), median of 3: %.2f s = %.1f frames/s\n", reindex_seconds,
                static_cast<double>(frames.size()) / reindex_seconds);
    std::printf("model alone on the same frames, batches of 16:        %.2f s = %.1f frames/s\n", inference_seconds,
                static_cast<double>(frames.size()) / inference_seconds);
    std::printf("frames during video indexing / pure inference: %.3f (goal >= 0.8)\n", inference_seconds / reindex_seconds);
    std::fflush(stdout);
    std::_Exit(0);  // the idle worker may still be winding down
}
