// The playback proxy: encoder choice, audio handling, the ffmpeg command, progress and failures.
// Real ffmpeg on generated clips for the whole road; stand-in tools where exact output matters.
#include "video/transcode.h"

#include "core/os_error.h"
#include "unit/video_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace larkmoor::transcode {
namespace {

namespace fs = std::filesystem;
using test_support::make_clip;
using test_support::ModuleLogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_script;
using test_support::write_text;

std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Checks progress reports: strictly increasing within 1..99, then 100 once.
void expect_progress_shape(const std::vector<int>& reported) {
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 100);
    for (std::size_t i = 0; i + 1 < reported.size(); ++i) {
        EXPECT_GE(reported[i], 1);
        EXPECT_LE(reported[i], 99);
        if (i > 0) {
            EXPECT_GT(reported[i], reported[i - 1]);
        }
    }
}

TEST(EncoderChoice, CandidatesOfThisSystemEndWithSoftware) {
    const auto candidates = _hw_encoder_candidates();
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], (EncoderCandidate{"h264_nvenc", {"-preset", "p4", "-rc", "vbr", "-cq", "23"}}));
    EXPECT_EQ(candidates[1], (EncoderCandidate{"h264_vaapi", {"-vf", "format=nv12,hwupload", "-qp", "23"}}));
    EXPECT_EQ(candidates[2], (EncoderCandidate{"libx264", {"-preset", "ultrafast", "-crf", "23"}}));
}

TEST(EncoderChoice, ProbeRunsTheRealEncoder) {
    EXPECT_TRUE(_probe_encoder("libx264"));
    EXPECT_FALSE(_probe_encoder("no_such_encoder"));
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_FALSE(_probe_encoder("libx264"));  // no ffmpeg at all
}

// Stand-in ffmpeg and ffprobe. The ffmpeg accepts the encoders named in FAKE_ENCODERS when
// probed; a conversion records its arguments, writes FAKE_STDERR to standard error and exits
// with FAKE_STATUS. The ffprobe reports FAKE_DURATION and FAKE_AUDIO, and h264/yuv420p.
class ScriptedTools : public ::testing::Test {
protected:
    ScriptedTools() {
        write_script(tools_ / "ffmpeg",
                     "case \"$*\" in\n"
                     "  *nullsrc*) case \" $FAKE_ENCODERS \" in *\" $7 \"*) exit 0 ;; esac; exit 1 ;;\n"
                     "esac\n"
                     "for a in \"$@\"; do echo \"$a\"; done > \"$FAKE_ARGS_FILE\"\n"
                     "printf \"$FAKE_STDERR\" >&2\n"
                     "exit \"$FAKE_STATUS\"\n");
        write_script(tools_ / "ffprobe",
                     "case \"$*\" in\n"
                     "  *v:0*codec_name*) echo h264 ;;\n"
                     "  *a:0*codec_name*) printf \"$FAKE_AUDIO\" ;;\n"
                     "  *pix_fmt*) echo yuv420p ;;\n"
                     "  *format=duration*) printf \"$FAKE_DURATION\" ;;\n"
                     "esac\n");
    }

    fs::path args_file() const { return tools_ / "args.txt"; }
    std::string ffmpeg() const { return (tools_ / "ffmpeg").string(); }

    TempDir tools_;
    ScopedEnv path_{"PATH", tools_.path().string()};
    ScopedEnv args_{"FAKE_ARGS_FILE", args_file().string()};
    ScopedEnv encoders_{"FAKE_ENCODERS", "libx264"};
    ScopedEnv status_{"FAKE_STATUS", "0"};
    ScopedEnv stderr_{"FAKE_STDERR", ""};
    ScopedEnv audio_{"FAKE_AUDIO", "aac"};
    ScopedEnv duration_{"FAKE_DURATION", "10.0"};
};

TEST_F(ScriptedTools, FirstWorkingEncoderWinsAndIsNotRemembered) {
    ModuleLogCapture log("utils.transcode");
    {
        ScopedEnv encoders("FAKE_ENCODERS", "libx264 h264_vaapi");
        EXPECT_EQ(_pick_encoder(), (EncoderCandidate{"h264_vaapi", {"-vf", "format=nv12,hwupload", "-qp", "23"}}));
    }
    EXPECT_EQ(_pick_encoder().first, "libx264");
    {
        ScopedEnv encoders("FAKE_ENCODERS", "");
        EXPECT_EQ(_pick_encoder(), (EncoderCandidate{"libx264", {"-preset", "ultrafast", "-crf", "23"}}));
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info Selected video encoder: h264_vaapi",
                                                     "info Selected video encoder: libx264"}));
}

TEST_F(ScriptedTools, AudioIsCopiedOnlyWhenTheBrowserPlaysIt) {
    const std::vector<std::string> copy = {"-c:a", "copy"};
    const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "96k"};
    const struct {
        const char* reported;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"opus", copy, "info Audio codec=opus is browser-compatible, copying stream"},
        {"PCM_S16LE\\n", copy, "info Audio codec=pcm_s16le is browser-compatible, copying stream"},
        {"ac3", aac, "info Audio codec=ac3 needs re-encode, using aac 96k"},
        {"", aac, "info Audio codec=(unknown) needs re-encode, using aac 96k"},
    };
    for (const auto& c : cases) {
        ModuleLogCapture log("utils.transcode");
        ScopedEnv audio("FAKE_AUDIO", c.reported);
        EXPECT_EQ(_audio_args("/videos/in.mkv"), c.args) << c.reported;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
    }
}

TEST_F(ScriptedTools, CommandAndProgressFromTheLinesFfmpegWrites) {
    // Lines end with "\r" while ffmpeg redraws its status; time may repeat or step back.
    ScopedEnv encoders("FAKE_ENCODERS", "h264_nvenc");
    ScopedEnv audio("FAKE_AUDIO", "ac3");
    ScopedEnv stderr_text("FAKE_STDERR",
                          "Input #0, matroska\\n"
                          "frame=1 time=00:00:00.05 bitrate=N/A\\r"  // 0.5 %: nothing yet
                          "frame=2 time=00:00:00.50 bitrate=N/A\\r"  // 5
                          "frame=3 time=00:00:00.59 bitrate=N/A\\r"  // still 5
                          "frame=4 time=00:00:02.00 bitrate=N/A\\r\\n"
                          "frame=5 time=00:00:01.00 bitrate=N/A\\r"
                          "size=N/A time=N/A\\r"
                          "frame=6 time=00:00:09.999 bitrate=N/A\\r"
                          "frame=7 time=00:00:12.00 bitrate=N/A\\n");
    ModuleLogCapture log("utils.transcode");
    std::vector<int> reported;
    const std::string out = transcode_to_h264("/videos/in put.mkv", "/proxies/7.mp4",
                                              [&](int percent) { reported.push_back(percent); });
    EXPECT_EQ(out, "/proxies/7.mp4");
    EXPECT_EQ(reported, (std::vector<int>{5, 20, 99, 100}));
    EXPECT_EQ(read_lines(args_file()),
              (std::vector<std::string>{"-y", "-i", "/videos/in put.mkv", "-c:v", "h264_nvenc", "-preset", "p4", "-rc",
                                        "vbr", "-cq", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k",
                                        "-movflags", "+faststart", "/proxies/7.mp4"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info Selected video encoder: h264_nvenc",
                               "info Audio codec=ac3 needs re-encode, using aac 96k",
                               "info Transcoding /videos/in put.mkv -> /proxies/7.mp4  [encoder=h264_nvenc]",
                               "info Transcode complete: /proxies/7.mp4  [encoder=h264_nvenc]",
                           }));
}

TEST_F(ScriptedTools, WithoutAKnownDurationOnlyTheEndIsReported) {
    ScopedEnv stderr_text("FAKE_STDERR", "time=00:00:01.00\\rtime=00:00:02.00\\n");
    for (const char* duration : {"N/A", "", "0"}) {
        ScopedEnv d("FAKE_DURATION", duration);
        std::vector<int> reported;
        transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4", [&](int percent) { reported.push_back(percent); });
        EXPECT_EQ(reported, std::vector<int>{100}) << duration;
    }
    EXPECT_NO_THROW(transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4"));  // no callback at all
}

TEST_F(ScriptedTools, FailureCarriesTheLast500CharactersOfStandardError) {
    // 60 numbered lines of 20 characters with their line ends; progress before the failure.
    std::string written = "time=00:00:05.00\\r";
    std::string expected_all = "time=00:00:05.00\n";
    for (int i = 0; i < 60; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "error line %03d .....", i);
        written += std::string(line) + "\\n";
        expected_all += std::string(line) + "\n";
    }
    ScopedEnv stderr_text("FAKE_STDERR", written);
    ScopedEnv status("FAKE_STATUS", "3");
    ModuleLogCapture log("utils.transcode");
    std::vector<int> reported;
    try {
        transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4", [&](int percent) { reported.push_back(percent); });
        FAIL() << "no error";
    } catch (const TranscodeError& e) {
        EXPECT_EQ(std::string(e.what()), "ffmpeg failed (code 3): " + expected_all.substr(expected_all.size() - 500));
    }
    EXPECT_EQ(reported, std::vector<int>{50});  // what ran before the failure, and no 100
    EXPECT_TRUE(log.starting_with("info Transcode complete").empty());
}

TEST_F(ScriptedTools, ShortStandardErrorIsReportedWhole) {
    ScopedEnv stderr_text("FAKE_STDERR", "in.mkv: Invalid data found when processing input\\n");
    ScopedEnv status("FAKE_STATUS", "1");
    EXPECT_THROW(
        {
            try {
                transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4");
            } catch (const TranscodeError& e) {
                EXPECT_STREQ(e.what(), "ffmpeg failed (code 1): in.mkv: Invalid data found when processing input\n");
                throw;
            }
        },
        TranscodeError);
}

TEST(ProxyTranscode, ClipTheBrowserCannotPlayBecomesH264WithAac) {
    TempDir dir;
    const fs::path in = dir / "in.mkv";
    const fs::path out = dir / "out.mp4";
    make_clip(in, {"-c:v", "mpeg4"}, {"-c:a", "ac3"}, 3);
    ASSERT_TRUE(needs_transcode(in.string()));

    ModuleLogCapture log("utils.transcode");
    std::vector<int> reported;
    EXPECT_EQ(transcode_to_h264(in.string(), out.string(), [&](int percent) { reported.push_back(percent); }),
              out.string());
    expect_progress_shape(reported);

    const Codecs codecs = probe_codecs(out.string());
    EXPECT_EQ(codecs.video, "h264");
    EXPECT_EQ(codecs.audio, "aac");
    EXPECT_EQ(codecs.pix_fmt, "yuv420p");
    EXPECT_FALSE(needs_transcode(out.string()));
    EXPECT_NEAR(_get_duration(out.string()), 3.0, 0.2);

    const auto selected = log.starting_with("info Selected video encoder: ");
    ASSERT_EQ(selected.size(), 1u) << ::testing::PrintToString(log.lines());
    const std::string encoder = selected[0].substr(std::string("info Selected video encoder: ").size());
    EXPECT_EQ(log.starting_with("info Transcoding " + in.string() + " -> " + out.string() + "  [encoder=" + encoder +
                                "]")
                  .size(),
              1u);
    EXPECT_EQ(log.starting_with("info Transcode complete: " + out.string() + "  [encoder=" + encoder + "]").size(), 1u);
}

TEST(ProxyTranscode, OpusAudioIsCopied) {
    TempDir dir;
    const fs::path in = dir / "in.mkv";
    const fs::path out = dir / "out.mp4";
    make_clip(in, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"}, {"-c:a", "libopus"});
    ModuleLogCapture log("utils.transcode");
    transcode_to_h264(in.string(), out.string());
    EXPECT_EQ(log.starting_with("info Audio codec=opus is browser-compatible, copying stream").size(), 1u);
    const Codecs codecs = probe_codecs(out.string());
    EXPECT_EQ(codecs.video, "h264");
    EXPECT_EQ(codecs.audio, "opus");
    EXPECT_EQ(codecs.pix_fmt, "yuv420p");
}

TEST(ProxyTranscode, InputFfmpegCannotReadFailsWithoutProgress) {
    TempDir dir;
    write_text(dir / "garbage.avi", std::string(8192, '\x33'));
    const fs::path out = dir / "out.mp4";
    std::vector<int> reported;
    try {
        transcode_to_h264((dir / "garbage.avi").string(), out.string(),
                          [&](int percent) { reported.push_back(percent); });
        FAIL() << "no error";
    } catch (const TranscodeError& e) {
        const std::string message = e.what();
        const std::string prefix = "ffmpeg failed (code ";
        ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
        const auto tail_start = message.find("): ");
        ASSERT_NE(tail_start, std::string::npos);
        EXPECT_NE(message.substr(prefix.size(), tail_start - prefix.size()), "0");
        const std::string tail = message.substr(tail_start + 3);
        EXPECT_FALSE(tail.empty());
        EXPECT_LE(tail.size(), 500u);
    }
    EXPECT_TRUE(reported.empty());
}

TEST(ProxyTranscode, MissingFfmpegCannotStart) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    ModuleLogCapture log("utils.transcode");
    try {
        transcode_to_h264("/videos/a.mkv", (empty / "a.mp4").string(), [](int) { FAIL() << "progress"; });
        FAIL() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    EXPECT_TRUE(log.starting_with("info Selected video encoder").empty());
}

}  // namespace
}  // namespace larkmoor::transcode
