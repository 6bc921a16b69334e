// Playback copies, measured in one run:
//   - time from import to searchable for a 10-minute 720p HEVC clip (a video is searchable once its
//     frames are stored; its copy is built afterwards), against the order before, where the copy
//     came first: copy + frames + embedding. Both come from the same indexing in this run: when
//     the video became searchable, and how long its copy took after that.
//   - the size of a copy against its original for H.264, HEVC, VP9, AV1 and MJPEG sources made
//     with noise like a camera's (and a 90 s 1080p HEVC clip with LARKMOOR_BENCH_HEVC_90S=1);
//   - ffmpeg's peak memory while it builds the copy of an 8K source, against the command before
//     (no scaling, every thread), each measured in a child process of its own.
// Sources are made once with ffmpeg and kept in <build>/bench-media.
//
// usage: video_copy_bench [SECONDS]   (default 600: the length of the HEVC clip)
#include "bench_home.h"
#include "video_bench_media.h"

#include "app/core_configuration.h"
#include "core/config.h"
#include "dao/media_file_dao.h"
#include "db/schema.h"
#include "indexer/indexer.h"
#include "platform/process.h"
#include "video/transcode.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace larkmoor;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A source made once: lavfi pictures with temporal noise, and a tone.
fs::path source(const std::string& name, const std::string& size, int seconds, const std::vector<std::string>& codec) {
    const fs::path dir = bench::build_dir() / "bench-media";
    const fs::path file = dir / name;
    if (fs::exists(file)) return file;
    fs::create_directories(dir);
    const fs::path partial = dir / ("partial." + name);
    std::fprintf(stderr, "making %s (once)\n", file.c_str());
    process::Command command{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=s=" + size + ":r=25:d=" + std::to_string(seconds) + ",noise=alls=6:allf=t",
                             "-f", "lavfi", "-i", "sine=f=330:d=" + std::to_string(seconds)};
    command.insert(command.end(), codec.begin(), codec.end());
    command.push_back(partial.string());
    process::Options options;
    options.timeout = std::chrono::hours(3);
    const auto r = process::run(command, options);
    if (r.exit_code != 0) throw std::runtime_error("could not make " + name + ": " + r.stderr_text);
    fs::rename(partial, file);
    return file;
}

// The peak RSS of `work` run in a child process of its own, with the children it waits for
// (ffmpeg): what the copy costs, apart from what this process made before.
template <class Work>
long peak_rss_kib_of(Work&& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int status = 0;
        try {
            work();
        } catch (...) {
            status = 1;
        }
        std::_Exit(status);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the measured run failed");
    }
    return usage.ru_maxrss;
}

void searchable_first(int seconds) {
    const fs::path clip = source("hevc_720p_" + std::to_string(seconds) + "s.mp4", "1280x720", seconds,
                                 {"-c:v", "libx265", "-preset", "ultrafast", "-b:v", "3M", "-tag:v", "hvc1",
                                  "-x265-params", "log-level=error", "-c:a", "aac", "-b:a", "128k"});
    const auto id = bench::register_video(clip);
    const auto start = Clock::now();
    indexer::enqueue_media(id);
    double searchable = -1;
    while (true) {
        const auto now = dao::get_media_file_by_id(id);
        if (searchable < 0 && now->status == "indexed") searchable = seconds_since(start);
        if (now->status == "error") throw std::runtime_error("indexing failed: " + now->error_message.value_or(""));
        if (now->playback_status == "copy" || now->playback_status == "failed" || now->playback_status == "original") {
            if (searchable < 0) searchable = seconds_since(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double everything = seconds_since(start);
    indexer::_wait_until_idle(std::chrono::hours(2));
    const auto done = dao::get_media_file_by_id(id);

    // From searchable to the copy in place: the worker's copy step, probes included.
    const double copy = everything - searchable;
    const double before = searchable + copy;  // the copy first, then the same frames and embedding
    std::printf("%d s 1280x720 HEVC clip (%.1f MB), %lld frames kept, copy %s\n", seconds,
                static_cast<double>(fs::file_size(clip)) / 1e6, static_cast<long long>(done->frames_indexed),
                done->playback_status.value_or("?").c_str());
    std::printf("  import to searchable now:              %7.1f s\n", searchable);
    std::printf("  the copy's own step (worker, after):   %7.1f s\n", copy);
    std::printf("  import to searchable before (copy first): %4.1f s\n", before);
    std::printf("  searchable now / before: %.3f\n", searchable / before);
}

void copy_sizes() {
    struct Source {
        const char* kind;
        std::string name;
        std::string size;
        int seconds;
        std::vector<std::string> codec;
    };
    std::vector<Source> sources = {
        {"H.264 (phone, 16 Mbit/s)", "h264_1080p_10s.mov", "1920x1080", 10,
         {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "16M", "-pix_fmt", "yuv420p10le", "-c:a", "aac"}},
        {"HEVC (phone, 4 Mbit/s)", "hevc_1080p_10s.mp4", "1920x1080", 10,
         {"-c:v", "libx265", "-preset", "ultrafast", "-b:v", "4M", "-tag:v", "hvc1", "-x265-params", "log-level=error",
          "-c:a", "aac"}},
        {"VP9 (crf 32)", "vp9_1080p_10s.webm", "1920x1080", 10,
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-crf", "32", "-b:v", "0", "-c:a", "libopus"}},
        {"AV1 (crf 35)", "av1_1080p_10s.mkv", "1920x1080", 10,
         {"-c:v", "libsvtav1", "-preset", "10", "-crf", "35", "-c:a", "libopus"}},
        {"MJPEG (camera, q 3)", "mjpeg_720p_10s.avi", "1280x720", 10,
         {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", "-c:a", "pcm_s16le"}},
    };
    if (std::getenv("LARKMOOR_BENCH_HEVC_90S")) {
        sources.push_back({"HEVC 90 s (phone, 4 Mbit/s)", "hevc_1080p_90s.mp4", "1920x1080", 90,
                           {"-c:v", "libx265", "-preset", "ultrafast", "-b:v", "4M", "-tag:v", "hvc1", "-x265-params",
                            "log-level=error", "-c:a", "aac"}});
    }
    bench::TempFolder out("larkmoor-copy-sizes");
    std::printf("%-28s %10s %10s %7s %8s\n", "source", "original", "copy", "copy/o", "seconds");
    for (const auto& s : sources) {
        const fs::path in = source(s.name, s.size, s.seconds, s.codec);
        const fs::path copy = out.path() / (s.name + ".mp4");
        const auto start = Clock::now();
        transcode::transcode_to_h264(in.string(), copy.string());
        const double took = seconds_since(start);
        const double a = static_cast<double>(fs::file_size(in)), b = static_cast<double>(fs::file_size(copy));
        std::printf("%-28s %8.1f MB %8.1f MB %7.2f %8.1f\n", s.kind, a / 1e6, b / 1e6, b / a, took);
        std::fflush(stdout);
    }
}

void memory_for_8k() {
    const fs::path in = source("h264_8k_3s.mp4", "7680x4320", 3,
                               {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    bench::TempFolder out("larkmoor-copy-8k");
    const long now = peak_rss_kib_of([&] { transcode::transcode_to_h264(in.string(), (out.path() / "now.mp4").string()); });
    // The command before: no scaling, every thread ffmpeg wants.
    const long before = peak_rss_kib_of([&] {
        process::Options options;
        options.stdout_mode = process::Output::discard;
        const auto r = process::run({"ffmpeg", "-y", "-i", in.string(), "-c:v", "libx264", "-preset", "ultrafast", "-crf",
                                     "23", "-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags", "+faststart",
                                     (out.path() / "before.mp4").string()},
                                    options);
        if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed");
    });
    std::printf("8K (7680x4320 H.264) copy, ffmpeg peak RSS: now %.0f MB, before %.0f MB; now / before %.3f\n",
                now / 1024.0, before / 1024.0, static_cast<double>(now) / static_cast<double>(before));
}

}  // namespace

int main(int argc, char** argv) {
    const auto counts = bench::count_arguments(argc, argv);
    const int seconds = counts.empty() ? 600 : static_cast<int>(counts[0]);
    bench::TempFolder work("larkmoor-video-copy-bench");
    bench::use_home(work.path() / "home", bench::model_cache(bench::Models::vit_b32));
    ::setenv("EMBED_THREADS", "2", 1);
    config::core_configure();
    db::_run_schema();

    memory_for_8k();
    copy_sizes();
    searchable_first(seconds);
    std::fflush(stdout);
    std::_Exit(0);  // the idle worker may still be winding down
}
