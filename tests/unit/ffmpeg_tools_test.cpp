// The FFmpeg tools: where they are found, what ffprobe says about real files (and how a failing
// ffprobe is taken), the progress time of ffmpeg's lines, the registry of children, and the
// start-up check.
#include "app/ffmpeg_check.h"
#include "platform/exit_handlers.h"
#include "video/transcode.h"

#include "unit/video_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <stop_token>

namespace larkmoor::transcode {
namespace {

namespace fs = std::filesystem;
using test_support::make_clip;
using test_support::ModuleLogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_script;
using test_support::write_text;

std::string on_path(const std::string& program) {
    // The tests take their expected path from this lookup; an absent tool gives empty text, which
    // the caller can assert on.
    auto found = process::which(program);
    return found ? found->string() : "";
}

TEST(FfmpegLocation, BundleThenPathThenBareName) {
    TempDir bundle;
    const std::string system_ffmpeg = on_path("ffmpeg");
    ASSERT_FALSE(system_ffmpeg.empty());

    // An empty bundle directory falls through to PATH.
    EXPECT_EQ(_locate_tool("ffmpeg", bundle.path()), system_ffmpeg);
    // No bundle at all gives the same answer as an empty one.
    EXPECT_EQ(_locate_tool("ffmpeg", std::nullopt), system_ffmpeg);

    // In the bundle any existing file counts (no check that it runs), the Windows name first.
    write_text(bundle / "ffmpeg", "");
    EXPECT_EQ(_locate_tool("ffmpeg", bundle.path()), (bundle / "ffmpeg").string());
    write_text(bundle / "ffmpeg.exe", "");
    EXPECT_EQ(_locate_tool("ffmpeg", bundle.path()), (bundle / "ffmpeg.exe").string());
    // Tools are looked up one by one: a bundle that holds ffmpeg but no ffprobe still leaves
    // ffprobe to PATH.
    EXPECT_EQ(_locate_tool("ffprobe", bundle.path()), on_path("ffprobe"));

    TempDir empty;
    // Comes last, because on_path above needs the real PATH. With an empty directory as PATH, the
    // bare name is the only answer left.
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(_locate_tool("ffmpeg", std::nullopt), "ffmpeg");
    EXPECT_EQ(_ffprobe_path(), "ffprobe");  // without a configured bundle: PATH, then the name
}

TEST(FfmpegLocation, NothingIsRemembered) {
    // The same call is made before, during and after a change of PATH. An answer kept from the
    // first call would fail the second check, and one kept from the second would fail the third.
    TempDir tools;
    write_script(tools / "ffprobe", "exit 0\n");
    EXPECT_EQ(_ffprobe_path(), on_path("ffprobe"));
    {
        ScopedEnv path("PATH", tools.path().string());
        EXPECT_EQ(_ffprobe_path(), (tools / "ffprobe").string());
    }
    EXPECT_EQ(_ffprobe_path(), on_path("ffprobe"));
}

// One clip to encode and what probing it must give. Empty audio_args make a clip without an audio
// stream, for which the expected codec is empty text; Codecs is filled in the order video, audio,
// pixel format.
struct ClipCase {
    const char* name;
    const char* file;
    std::vector<std::string> video_args;
    std::vector<std::string> audio_args;
    Codecs expected;
    bool needs_proxy;
};

TEST(ProbeCodecs, RealClips) {
    TempDir dir;
    const std::vector<ClipCase> cases = {
        {"h264 with aac", "a.mp4", test_support::kH264, {"-c:a", "aac"}, {"h264", "aac", "yuv420p"}, false},
        {"h264 without audio", "b.mp4", test_support::kH264, {}, {"h264", "", "yuv420p"}, false},
        {"h264 with opus", "c.mkv", test_support::kH264, {"-c:a", "libopus"}, {"h264", "opus", "yuv420p"}, false},
        {"hevc", "d.mp4", {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error"},
         {"-c:a", "aac"}, {"hevc", "aac", "yuv420p"}, true},
        {"mpeg-4 visual", "e.avi", {"-c:v", "mpeg4"}, {}, {"mpeg4", "", "yuv420p"}, true},
        {"h264 in 10 bits", "f.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"}, {},
         {"h264", "", "yuv420p10le"}, true},
        {"h264 with ac-3", "g.mkv", test_support::kH264, {"-c:a", "ac3"}, {"h264", "ac3", "yuv420p"}, true},
    };
    ModuleLogCapture log("utils.transcode");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.file;
        make_clip(file, c.video_args, c.audio_args);
        const Codecs codecs = probe_codecs(file.string());
        EXPECT_EQ(codecs.video, c.expected.video);
        EXPECT_EQ(codecs.audio, c.expected.audio);
        EXPECT_EQ(codecs.pix_fmt, c.expected.pix_fmt);
        // Gets just the path, so it probes the file again by itself. In these rows a video codec
        // other than h264, 10-bit pixels or AC-3 audio is each enough to ask for a proxy.
        EXPECT_EQ(needs_transcode(file.string()), c.needs_proxy);
    }
    // Nothing may be logged on success, not even for the clips that have no audio stream to
    // report.
    EXPECT_TRUE(log.lines().empty());
}

TEST(ProbeCodecs, FileFfprobeCannotReadGivesNothingWithoutAWarning) {
    TempDir dir;
    // 4096 equal bytes form no container, so ffprobe starts and then rejects the file; the missing
    // file takes the same path.
    write_text(dir / "garbage.mp4", std::string(4096, '\x5a'));
    ModuleLogCapture log("utils.transcode");
    for (const fs::path& file : {dir / "garbage.mp4", dir / "missing.mp4"}) {
        SCOPED_TRACE(file.string());
        const Codecs codecs = probe_codecs(file.string());
        EXPECT_EQ(codecs.video, "");
        EXPECT_EQ(codecs.audio, "");
        EXPECT_EQ(codecs.pix_fmt, "");
        // Without a known video codec the answer is no, so an unreadable file is not put forward
        // for conversion.
        EXPECT_FALSE(needs_transcode(file.string()));
        EXPECT_EQ(_get_duration(file.string()), 0.0);
    }
    EXPECT_TRUE(log.lines().empty());  // ffprobe ran; its complaint is not a failure to run it
}

TEST(ProbeCodecs, DurationOfARealClip) {
    TempDir dir;
    make_clip(dir / "two.mp4", test_support::kH264, {"-c:a", "aac"}, 2);
    // AAC is stored in whole frames, so the length of the container can miss 2 s by a little.
    EXPECT_NEAR(_get_duration((dir / "two.mp4").string()), 2.0, 0.1);
}

TEST(ProbeCodecs, MissingFfprobeWarnsAndGivesNothing) {
    TempDir dir;
    // Made while the real PATH is in place; from the ScopedEnv below on, no tool can be found.
    make_clip(dir / "a.mp4", test_support::kH264);
    const std::string file = (dir / "a.mp4").string();
    TempDir no_tools;
    ScopedEnv path("PATH", no_tools.path().string());
    ModuleLogCapture log("utils.transcode");

    const Codecs codecs = probe_codecs(file);
    EXPECT_EQ(codecs.video, "");
    EXPECT_EQ(codecs.audio, "");
    EXPECT_EQ(codecs.pix_fmt, "");
    // Probing takes three runs of ffprobe, yet a failure to start it is told once per probe. The
    // end of the message is left open, since it gives the reason in the system's words.
    const auto warnings = log.starting_with("warning ffprobe failed for " + file + ": ");
    EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(needs_transcode(file));
    EXPECT_EQ(_get_duration(file), 0.0);
    EXPECT_EQ(log.lines().size(), 2u);  // the second probe warned too; the duration did not
}

TEST(ProbeCodecs, OneFailedRunOutOfThreeDiscardsTheOthers) {
    // This ffprobe answers once and then is gone.
    TempDir tools;
    // The script prints its answer and then deletes itself through $0, so the first query succeeds
    // and the next one cannot start. rm needs its full path because PATH holds nothing but the
    // tools directory.
    write_script(tools / "ffprobe", "echo h264\n/bin/rm \"$0\"\n");
    ScopedEnv path("PATH", tools.path().string());
    ModuleLogCapture log("utils.transcode");
    const Codecs codecs = probe_codecs("/videos/a.mp4");
    // The first run did answer h264, but a partial result is not handed out: all three fields come
    // back empty.
    EXPECT_EQ(codecs.video, "");
    EXPECT_EQ(codecs.audio, "");
    EXPECT_EQ(codecs.pix_fmt, "");
    EXPECT_EQ(log.starting_with("warning ffprobe failed for /videos/a.mp4: ").size(), 1u);
}

// An ffprobe whose answers come from the environment, to reach every branch of the decisions.
class ScriptedFfprobe : public ::testing::Test {
protected:
    ScriptedFfprobe() {
        // The stub tells the queries apart by their arguments, and the first matching pattern
        // wins. The answers serve as the format of printf, so a backslash escape kept as text in
        // the variable becomes a real CR or LF in the output. A variable that is not set prints
        // nothing.
        write_script(tools_ / "ffprobe",
                     "case \"$*\" in\n"
                     "  *v:0*codec_name*) printf \"$FAKE_VIDEO\" ;;\n"
                     "  *a:0*codec_name*) printf \"$FAKE_AUDIO\" ;;\n"
                     "  *pix_fmt*) printf \"$FAKE_PIX\" ;;\n"
                     "  *format=duration*) printf \"$FAKE_DURATION\" ;;\n"
                     "esac\n"
                     "exit 1\n");  // the status is not looked at
    }

    // Must stay above path_, whose initialiser reads this directory. Destruction runs the other
    // way round, so PATH is restored before the directory goes.
    TempDir tools_;
    ScopedEnv path_{"PATH", tools_.path().string()};
};

TEST_F(ScriptedFfprobe, WhichVideosNeedAProxy) {
    struct Case {
        const char* video;
        const char* audio;
        const char* pix_fmt;
        bool needs_proxy;
    };
    const Case cases[] = {
        {"h264", "aac", "yuv420p", false},
        {" AVC1\\r\\n", "", "yuvj420p", false},     // trimmed and lower-cased
        {"H264", "PCM_S16LE", "YUV420P", false},
        {"h264", "mp3", "yuv444p", false},          // only bit depth counts, not subsampling
        {"h264", "vorbis", "yuv420p", false},
        {"h264", "flac", "yuv420p", false},
        {"", "ac3", "yuv420p10le", false},          // no video stream: nothing to convert
        {"hevc", "aac", "yuv420p", true},
        {"vp9", "opus", "yuv420p", true},
        {"h264", "ac3", "yuv420p", true},
        {"h264", "dts", "yuv420p", true},
        {"h264", "aac", "yuv420p10le", true},
        {"h264", "aac", "yuv410p", true},           // any "10" at all
        {"h264", "", "gbrp10be", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.video) + " / " + c.audio + " / " + c.pix_fmt);
        // The three variables last for one row and are restored at its end, so no row sees the
        // answers of another.
        ScopedEnv video("FAKE_VIDEO", c.video);
        ScopedEnv audio("FAKE_AUDIO", c.audio);
        ScopedEnv pix("FAKE_PIX", c.pix_fmt);
        // No such file exists; the decision rests on the stub's answers alone.
        EXPECT_EQ(needs_transcode("/videos/x.mov"), c.needs_proxy);
    }
    // The blanks, the newline and the capitals are already gone in what probe_codecs returns, so
    // its callers can compare with lower-case names directly.
    ScopedEnv video("FAKE_VIDEO", "  HEVC \\n");
    EXPECT_EQ(probe_codecs("/videos/x.mov").video, "hevc");
}

TEST_F(ScriptedFfprobe, DurationTextsThatAreNoNumberGiveZero) {
    // After trimming, the whole text has to be one number: "3.0 s" gives 0 and not 3, and two
    // lines give 0 and not the first value. "nan" would parse as a double but also counts as no
    // number, while the exponent form "1e1" is accepted as 10.
    const std::pair<const char*, double> cases[] = {
        {"12.5\\n", 12.5}, {"  7 \\n", 7.0}, {"0.040000", 0.04}, {"1e1", 10.0},
        {"N/A", 0.0},      {"", 0.0},        {"3.0 s", 0.0},     {"12.5\\n13.0", 0.0}, {"nan", 0.0},
    };
    for (const auto& [text, seconds] : cases) {
        ScopedEnv duration("FAKE_DURATION", text);
        EXPECT_DOUBLE_EQ(_get_duration("/videos/x.mov"), seconds) << text;
    }
}

TEST(ProgressSeconds, TimeOfAnFfmpegLine) {
    // Hours, minutes and seconds are summed: 01:02:03.25 is 3600 + 120 + 3.25 = 3723.25. Hours may
    // have more than two digits, so 123 of them give 442800. The key is also found inside
    // "out_time=". A negative time, two fields instead of three, or a second decimal point gives
    // no value rather than zero.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"frame=   10 fps=0.0 q=-1.0 size=       0kB time=00:00:01.50 bitrate=   0.0kbits/s speed=2.9x", 1.5},
        {"time=01:02:03.25", 3723.25},
        {"time=00:00:05", 5.0},
        {"time=123:00:00.00", 442800.0},
        {"out_time=00:00:02.00", 2.0},
        {"size=N/A time=N/A bitrate=N/A", std::nullopt},
        {"time=-00:00:00.04", std::nullopt},
        {"time=00:01", std::nullopt},
        {"time=00:00:1.2.3", std::nullopt},
        {"Stream #0:0: Video: h264", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, seconds] : cases) {
        const auto got = _progress_seconds(line);
        // Has to stop the test on a mismatch, because the value is dereferenced below.
        ASSERT_EQ(got.has_value(), seconds.has_value()) << line;
        if (seconds) {
            EXPECT_DOUBLE_EQ(*got, *seconds) << line;
        }
    }
}

TEST(FfmpegRegistry, TerminatesWhatStillRunsAndLeavesFinishedChildren) {
    process::Options quiet;
    quiet.stdout_mode = process::Output::discard;
    quiet.stderr_mode = process::Output::discard;
    auto finished = _register_proc(
        std::make_shared<process::Child>(process::Child::start({_ffmpeg_path(), "-version"}, quiet)));
    // Waited for, so this child has surely ended before the registry is told to terminate what it
    // holds.
    ASSERT_EQ(finished->wait(), 0);
    // -re reads the source at its own speed, so these 60 seconds of test picture take about a
    // minute and ffmpeg is still at work when it is told to stop. The null output writes no file.
    auto endless = std::make_shared<process::Child>(process::Child::start(
        {_ffmpeg_path(), "-hide_banner", "-re", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=60", "-f",
         "null", "-"},
        quiet));
    // Registering hands back the same pointer, which lets a caller wrap it around the start of the
    // child, as done for the finished one.
    EXPECT_EQ(_register_proc(endless), endless);

    _terminate_all_ffmpeg();
    // ffmpeg ends on SIGTERM with its own status; a run to the end of the source would give 0.
    const int status = endless->wait();
    // 255 is ffmpeg's own status after catching the signal; -15 is how Child reports a death by
    // signal 15, which happens if ffmpeg had not yet set up its handler.
    EXPECT_TRUE(status == 255 || status == -15) << status;
    // The status of a child that had already ended must survive the call.
    EXPECT_EQ(finished->poll(), 0);
    _terminate_all_ffmpeg();  // all ended: nothing left to do, nothing thrown
}

TEST(FfmpegRegistry, ALongRunIsRegisteredWhileItsHandleLivesAndStoppedWhenItsCallerFails) {
    // Counts are compared with this start value and not with zero, so entries left by earlier
    // tests do not matter.
    const auto before = _registered_proc_count();
    process::Options options;
    options.stdout_mode = process::Output::discard;
    // Kept outside the try block, because the handle is already destroyed when the process is
    // looked for.
    int pid = 0;
    try {
        // Writes into a pipe nobody reads once its caller has gone.
        RegisteredProc run({"sh", "-c", "while :; do echo busy >&2; done"}, options);
        pid = run->pid();
        EXPECT_EQ(_registered_proc_count(), before + 1);
        // Unwinding destroys the handle, and that alone has to end the run: the shell loop never
        // finishes by itself.
        throw std::runtime_error("the caller gives up");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(_registered_proc_count(), before);
    // Signal 0 sends nothing and just asks whether the process exists. A child that has ended but
    // was not waited for still exists to the kernel, so this also shows that the handle collected
    // it.
    EXPECT_NE(::kill(pid, 0), 0) << "still running";

    // A requested stop ends the run from the requesting thread, also one requested before it began.
    std::stop_source stop;
    RegisteredProc stoppable({"sleep", "30"}, options, stop.get_token());
    stop.request_stop();
    // A sleep that ran its full time would give 0; the negative signal number shows it was
    // stopped.
    EXPECT_EQ(stoppable->wait(), -SIGTERM);
    // The token is already stopped here and no further request will come, so the run must notice
    // that when it starts.
    RegisteredProc too_late({"sleep", "30"}, options, stop.get_token());
    EXPECT_EQ(too_late->wait(), -SIGTERM);
}

TEST(FfmpegProgressJudge, OnlyATimeBeyondTheFurthestSoFarIsProgress) {
    // The judge remembers the furthest time it has seen, so one judge must get all lines in this
    // order. After 1.00 a repeated 1.00 and an earlier 0.50 are no progress, and 2.00 is again. A
    // line without a time field counts as progress, but one whose time is N/A does not.
    auto judge = _ffmpeg_progress_judge();
    const std::pair<const char*, bool> lines[] = {
        {"Input #0, avi, from 'a.avi':", true},
        {"frame=    0 fps=0.0 size=N/A time=N/A bitrate=N/A", false},
        {"frame=    1 fps=0.0 time=00:00:01.00 bitrate=N/A", true},
        {"frame=    1 fps=0.0 time=00:00:01.00 bitrate=N/A", false},
        {"frame=    1 fps=0.0 time=00:00:00.50 bitrate=N/A", false},
        {"[mjpeg @ 0x1] warning", true},
        {"frame=    2 fps=0.0 time=00:00:02.00 bitrate=N/A", true},
    };
    for (const auto& [line, progress] : lines) EXPECT_EQ(judge(line), progress) << line;
}

}  // namespace
}  // namespace larkmoor::transcode

namespace larkmoor::app_core {
namespace {

using test_support::ModuleLogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_script;
using test_support::write_text;

TEST(CheckFfmpeg, LogsPathAndVersionOfEachTool) {
    ModuleLogCapture log("app_core");
    // Reports ffmpeg first and ffprobe second, one log line each; the indexes below depend on
    // that.
    _check_ffmpeg();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // Searching backwards from position 0 makes this a test of the beginning, so the version that
    // follows can be whatever is installed.
    EXPECT_EQ(lines[0].rfind("info ffmpeg path=" + process::which("ffmpeg")->string() + "  ffmpeg version ", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("info ffprobe path=" + process::which("ffprobe")->string() + "  ffprobe version ", 0), 0u)
        << lines[1];
    // Real ffmpeg prints several lines for its version, of which just the first may reach the log.
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

TEST(CheckFfmpeg, MissingToolsAreWarnings) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    ModuleLogCapture log("app_core");
    // A missing tool must not keep the program from starting. The path in the warnings is the bare
    // name, which is what the search falls back to.
    EXPECT_NO_THROW(_check_ffmpeg());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning ffmpeg NOT FOUND at path=ffmpeg",
                                                     "warning ffprobe NOT FOUND at path=ffprobe"}));
}

TEST(CheckFfmpeg, AnyStatusCountsAsAnAnswerButAToolThatCannotRunDoesNot) {
    TempDir tools;
    // Says nothing and fails: still an answer.
    write_script(tools / "ffmpeg", "exit 3\n");
    // A file that is not executable: PATH does not offer it, and starting it by name is refused.
    write_text(tools / "ffprobe", "#!/bin/sh\necho ffprobe version 0\n");
    // Takes away every execute bit. Linux then refuses to start the file even for root, so the
    // outcome does not depend on who runs the tests.
    std::filesystem::permissions(tools / "ffprobe", std::filesystem::perms::owner_read);
    ScopedEnv path("PATH", tools.path().string());
    ModuleLogCapture log("app_core");
    _check_ffmpeg();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "info ffmpeg path=" + (tools / "ffmpeg").string() + "  (no output)");
    // The reason after the prefix is the system's own text and is not compared.
    EXPECT_EQ(lines[1].rfind("warning ffprobe check failed path=ffprobe: ", 0), 0u) << lines[1];
}

TEST(CheckFfmpeg, FirstLineOfTheVersionText) {
    TempDir tools;
    // The first line ends in CR LF, and the CR must not reach the log either. The other stub fails
    // and also writes to stderr; neither changes what is reported for it.
    write_script(tools / "ffmpeg", "printf 'tool 1.0\\r\\nbuilt today\\n'\n");
    write_script(tools / "ffprobe", "echo probe 2.0; echo more >&2; exit 1\n");
    ScopedEnv path("PATH", tools.path().string());
    ModuleLogCapture log("app_core");
    _check_ffmpeg();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info ffmpeg path=" + (tools / "ffmpeg").string() + "  tool 1.0",
                                                     "info ffprobe path=" + (tools / "ffprobe").string() + "  probe 2.0"}));
}

// Exit handlers run once per process, so this runs in a process of its own.
TEST(CheckFfmpegDeathTest, ArrangesForRunningFfmpegToEndWithTheProcess) {
    // The block runs in a child process, where a failed expectation would not reach this test, so
    // the verdict travels as the exit status. _check_ffmpeg has to come first, as it arranges for
    // the handler that run_exit_handlers then calls. _Exit leaves at once with the chosen status,
    // without running exit handlers again.
    EXPECT_EXIT(
        {
            _check_ffmpeg();
            process::Options quiet;
            quiet.stdout_mode = process::Output::discard;
            quiet.stderr_mode = process::Output::discard;
            auto endless = transcode::_register_proc(std::make_shared<process::Child>(process::Child::start(
                {transcode::_ffmpeg_path(), "-hide_banner", "-re", "-f", "lavfi", "-i",
                 "testsrc=size=64x48:rate=5:duration=60", "-f", "null", "-"},
                quiet)));
            run_exit_handlers();
            const int status = endless->wait();  // 0 only if it ran to the end of its source
            std::_Exit(status == 255 || status == -15 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace larkmoor::app_core
