// The playback proxy: encoder choice, audio handling, the ffmpeg command, progress and failures.
// Real ffmpeg on generated clips for the whole road (sources that once got no copy among them);
// stand-in tools where exact output matters.
#include "video/transcode.h"

#include "core/os_error.h"
#include "video/display_filters.h"
#include "unit/video_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // The fatal assertion must come first, because back() on an empty vector is undefined. It
    // returns from this helper only; the calling test goes on after it.
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 100);
    // The bound i + 1 leaves out the final entry, which was checked above. A report of just 100
    // therefore passes, as a very short conversion may produce.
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
    // Fatal, because the indexing below needs three entries. Their order is the order of
    // preference: _pick_encoder takes the first candidate whose probe succeeds, so software has to
    // stay last.
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], (EncoderCandidate{"h264_nvenc", {"-preset", "p4", "-rc", "vbr", "-cq", "23"}}));
    EXPECT_EQ(candidates[1], (EncoderCandidate{"h264_vaapi", {"-vf", "format=nv12,hwupload", "-qp", "23"}}));
    EXPECT_EQ(candidates[2], (EncoderCandidate{"libx264", {"-preset", "faster", "-crf", "23"}}));
}

TEST(EncoderChoice, ProbeRunsTheRealEncoder) {
    EXPECT_TRUE(_probe_encoder("libx264"));
    EXPECT_FALSE(_probe_encoder("no_such_encoder"));
    // With an empty directory as the whole PATH, ffmpeg cannot be found. The probe has to turn
    // that into a plain false and not let a start error escape.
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
        // A command line that mentions nullsrc is a probe, and its seventh argument must be the
        // encoder name; reordering the probe command would make every scripted probe fail. The
        // spaces around both sides match whole names only. A probe exits before the recording
        // loop, so args.txt holds a conversion and not a probe. FAKE_STDERR is used as the printf
        // format, so the doubled backslashes in the tests become real line ends here, and a
        // percent sign in it would be read as a directive.
        write_script(tools_ / "ffmpeg",
                     "case \"$*\" in\n"
                     "  *nullsrc*) case \" $FAKE_ENCODERS \" in *\" $7 \"*) exit 0 ;; esac; exit 1 ;;\n"
                     "esac\n"
                     "for a in \"$@\"; do echo \"$a\"; done > \"$FAKE_ARGS_FILE\"\n"
                     "printf \"$FAKE_STDERR\" >&2\n"
                     "exit \"$FAKE_STATUS\"\n");
        // The patterns are tried from top to bottom and a question that matches none gets empty
        // output with status 0. That is how the bit rate stays unknown in these tests. The
        // replaceable answers use printf, so an empty variable gives no output at all, not even a
        // line end.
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

    // Has to be declared before the environment members: path_ and args_ are built from it, in
    // declaration order. Destruction runs the other way, so the variables are put back before the
    // directory goes.
    TempDir tools_;
    ScopedEnv path_{"PATH", tools_.path().string()};
    ScopedEnv args_{"FAKE_ARGS_FILE", args_file().string()};
    ScopedEnv encoders_{"FAKE_ENCODERS", "libx264"};
    ScopedEnv status_{"FAKE_STATUS", "0"};
    ScopedEnv stderr_{"FAKE_STDERR", ""};
    ScopedEnv audio_{"FAKE_AUDIO", "aac"};
    // Ten seconds make the arithmetic easy: each second in a time= field is worth 10 percent.
    ScopedEnv duration_{"FAKE_DURATION", "10.0"};
};

TEST_F(ScriptedTools, FirstWorkingEncoderWinsAndIsNotRemembered) {
    ModuleLogCapture log("utils.transcode");
    {
        // Both encoders pass the probe here and the hardware one wins by its place in the
        // candidate list, not by the order in this variable. When the block ends the fixture's
        // value is back, and the next call must probe again to see that.
        ScopedEnv encoders("FAKE_ENCODERS", "libx264 h264_vaapi");
        EXPECT_EQ(_pick_encoder(), (EncoderCandidate{"h264_vaapi", {"-vf", "format=nv12,hwupload", "-qp", "23"}}));
    }
    EXPECT_EQ(_pick_encoder().first, "libx264");
    {
        // When no probe succeeds the answer is still libx264 with its usual arguments, so callers
        // get a usable candidate in every case and need no check for an empty one.
        ScopedEnv encoders("FAKE_ENCODERS", "");
        EXPECT_EQ(_pick_encoder(), (EncoderCandidate{"libx264", {"-preset", "faster", "-crf", "23"}}));
    }
    // Three picks leave two lines: falling back after every probe failed is not logged as a
    // selection.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info Selected video encoder: h264_vaapi",
                                                     "info Selected video encoder: libx264"}));
}

TEST_F(ScriptedTools, OnlyAacAudioIsCopied) {
    const std::vector<std::string> copy = {"-c:a", "copy"};
    const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "96k"};
    // The first row sends upper case and a line end, so the codec name must be trimmed and
    // lowercased before it is compared and logged. The last row stands for a source whose audio
    // codec ffprobe does not name; it takes the re-encode road and is logged as (unknown).
    const struct {
        const char* reported;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"AAC\\n", copy, "info Audio codec=aac is browser-compatible, copying stream"},
        // The MP4 copy cannot hold PCM, and not every web view plays the others in it.
        {"pcm_s16le", aac, "info Audio codec=pcm_s16le needs re-encode, using aac 96k"},
        {"opus", aac, "info Audio codec=opus needs re-encode, using aac 96k"},
        {"ac3", aac, "info Audio codec=ac3 needs re-encode, using aac 96k"},
        {"", aac, "info Audio codec=(unknown) needs re-encode, using aac 96k"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row keeps earlier messages out, so comparing the whole list
        // also proves that exactly one line was written.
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
    // The space in the input path is deliberate: arguments are recorded one to a line, so a path
    // split on its way to ffmpeg would appear as two entries below.
    const std::string out = transcode_to_h264("/videos/in put.mkv", "/proxies/7.mp4",
                                              [&](int percent) { reported.push_back(percent); });
    EXPECT_EQ(out, "/proxies/7.mp4");
    // Against 10 s, 0.05 s is below 1 percent and is dropped, 0.59 s rounds down to the 5 already
    // sent, and the step back to 1.00 s would be 10 after 20. 9.999 s gives 99. The 12 s past the
    // probed end adds nothing, because 100 is kept for a successful exit.
    EXPECT_EQ(reported, (std::vector<int>{5, 20, 99, 100}));
    // The thread count depends on the machine, so the expected command takes it from the same
    // function.
    const std::string threads = std::to_string(_copy_threads());
    // Order matters to ffmpeg: options before -i belong to the input, those after it to the
    // output, so the first -threads is for decoding. The capital V in 0:V:0 skips attached
    // pictures, and the question mark in 0:a:0? lets a source without sound through. The
    // +faststart flag puts the index at the front of the MP4, so playback can begin before the
    // whole file has arrived.
    EXPECT_EQ(read_lines(args_file()),
              (std::vector<std::string>{"-y", "-hide_banner", "-threads", threads, "-i", "/videos/in put.mkv", "-map",
                                        "0:V:0", "-map", "0:a:0?", "-sn", "-dn", "-map_metadata", "-1",
                                        "-map_chapters", "-1", "-filter_threads", threads, "-vf",
                                        display_filters({1920, true}) + ",format=yuv420p", "-c:v", "h264_nvenc",
                                        "-preset", "p4", "-rc", "vbr", "-cq", "23", "-pix_fmt", "yuv420p", "-c:a",
                                        "aac", "-b:a", "96k", "-movflags", "+faststart", "/proxies/7.mp4"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info Selected video encoder: h264_nvenc",
                               "info Audio codec=ac3 needs re-encode, using aac 96k",
                               "info Transcoding /videos/in put.mkv -> /proxies/7.mp4  [encoder=h264_nvenc]",
                               "info Transcode complete: /proxies/7.mp4  [encoder=h264_nvenc]",
                           }));
}

TEST_F(ScriptedTools, WithoutAKnownDurationOnlyTheEndIsReported) {
    ScopedEnv stderr_text("FAKE_STDERR", "time=00:00:01.00\\rtime=00:00:02.00\\n");
    // An answer that is no number, no answer, and a zero that must never become a divisor. The
    // time lines above are still read in each case, but there is nothing to take a percentage of.
    for (const char* duration : {"N/A", "", "0"}) {
        ScopedEnv d("FAKE_DURATION", duration);
        std::vector<int> reported;
        transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4", [&](int percent) { reported.push_back(percent); });
        EXPECT_EQ(reported, std::vector<int>{100}) << duration;
    }
    // The fixture's 10.0 applies again here, so there are percentages to deliver; the missing
    // callback must be checked before it is called.
    EXPECT_NO_THROW(transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4"));  // no callback at all
}

TEST_F(ScriptedTools, FailureSaysTheLineThatMatters) {
    // Progress, then the cause among ffmpeg's notes, then its summaries.
    ScopedEnv stderr_text("FAKE_STDERR",
                          "time=00:00:05.00\\r"
                          "Input #0, avi, from 'a.avi':\\n"
                          "  Stream #0:1: Audio: pcm_s16le, 44100 Hz, mono, s16, 705 kb/s\\n"
                          "[mp4 @ 0x55fb27a7f100] Could not find tag for codec pcm_s16le in stream #1, codec not "
                          "currently supported in container\\n"
                          "Conversion failed!\\n");
    ScopedEnv status("FAKE_STATUS", "3");
    ModuleLogCapture log("utils.transcode");
    std::vector<int> reported;
    try {
        transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4", [&](int percent) { reported.push_back(percent); });
        FAIL() << "no error";
    } catch (const TranscodeError& e) {
        // The chosen line is neither the first nor the last: the stream description and the
        // closing summary are passed over. The bracketed prefix is cut down to its name, since the
        // address in it differs from run to run.
        EXPECT_STREQ(e.what(),
                     "ffmpeg failed (code 3): mp4: Could not find tag for codec pcm_s16le in stream #1, codec not "
                     "currently supported in container");
    }
    EXPECT_EQ(reported, std::vector<int>{50});  // what ran before the failure, and no 100
    EXPECT_TRUE(log.starting_with("info Transcode complete").empty());

    // Nothing but noise: the status alone.
    ScopedEnv noise("FAKE_STDERR", "frame=1 time=00:00:01.00 bitrate=N/A\\r");
    try {
        transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4");
        FAIL() << "no error";
    } catch (const TranscodeError& e) {
        EXPECT_STREQ(e.what(), "ffmpeg failed (code 3)");
    }
}

TEST_F(ScriptedTools, SoftwareEncoderHoldsTheBitRateNearTheOriginals) {
    // The stand-in ffprobe says nothing of the bit rate: the floor holds.
    transcode_to_h264("/videos/a.mkv", "/proxies/a.mp4");
    const auto args = read_lines(args_file());
    const auto at = std::find(args.begin(), args.end(), "-maxrate");
    // Fatal, because the iterator is dereferenced and stepped forward below.
    ASSERT_NE(at, args.end());
    EXPECT_EQ(*(at + 1), std::to_string(_copy_max_video_rate(0)));
    EXPECT_EQ(*(at + 2), "-bufsize");
    // The buffer is two seconds' worth at the maximum rate: 1,600,000 for the floor of 800,000.
    EXPECT_EQ(*(at + 3), std::to_string(2 * _copy_max_video_rate(0)));

    // Zero stands for an unknown source rate. For 4,000,000 the limit is 1.3 times the source,
    // 5,200,000; the same share of 100,000 would be 130,000, so the floor of 800,000 takes over.
    EXPECT_EQ(_copy_max_video_rate(0), 800'000);
    EXPECT_EQ(_copy_max_video_rate(4'000'000), 5'200'000);
    EXPECT_EQ(_copy_max_video_rate(100'000), 800'000);
    // Only the range can be checked, since the value may differ between machines. Zero must not
    // appear, as ffmpeg reads -threads 0 as a request to choose for itself.
    EXPECT_GE(_copy_threads(), 1);
    EXPECT_LE(_copy_threads(), 4);
}

TEST_F(ScriptedTools, HardwareUploadTakesOurFiltersFirst) {
    // The candidate brings a -vf of its own. ffmpeg uses a single simple filter chain for an
    // output stream, so a second -vf would displace the first; the two have to be joined. The
    // upload comes last because the filters before it work on frames in ordinary memory.
    const auto command = _copy_command("/v/a.mkv", "/p/a.mp4", {"h264_vaapi", {"-vf", "format=nv12,hwupload", "-qp", "23"}},
                                       {"-c:a", "copy"}, 0);
    const auto vf = std::find(command.begin(), command.end(), "-vf");
    ASSERT_NE(vf, command.end());
    EXPECT_EQ(*(vf + 1), display_filters({1920, true}) + ",format=nv12,hwupload");
    EXPECT_EQ(std::count(command.begin(), command.end(), "-vf"), 1);
    EXPECT_EQ(std::count(command.begin(), command.end(), "-pix_fmt"), 0);  // the upload sets the format
    EXPECT_EQ(std::count(command.begin(), command.end(), "-maxrate"), 0);
}

TEST(ProxyTranscode, ClipTheBrowserCannotPlayBecomesH264WithAac) {
    TempDir dir;
    const fs::path in = dir / "in.mkv";
    const fs::path out = dir / "out.mp4";
    make_clip(in, {"-c:v", "mpeg4"}, {"-c:a", "ac3"}, 3);
    // Checks the premise: if this clip could play as it is, the conversion below would prove
    // little.
    ASSERT_TRUE(needs_transcode(in.string()));

    ModuleLogCapture log("utils.transcode");
    std::vector<int> reported;
    EXPECT_EQ(transcode_to_h264(in.string(), out.string(), [&](int percent) { reported.push_back(percent); }),
              out.string());
    // Real ffmpeg decides how often it prints its status, so only the shape of the reports can be
    // tested, not the numbers.
    expect_progress_shape(reported);

    const Codecs codecs = probe_codecs(out.string());
    EXPECT_EQ(codecs.video, "h264");
    EXPECT_EQ(codecs.audio, "aac");
    EXPECT_EQ(codecs.pix_fmt, "yuv420p");
    // The copy must satisfy the same rule that condemned the source, or it would be judged to need
    // a copy itself.
    EXPECT_FALSE(needs_transcode(out.string()));
    // The tolerance leaves room for whole video and audio frames, which rarely end exactly on the
    // second.
    EXPECT_NEAR(_get_duration(out.string()), 3.0, 0.2);

    // Which encoder works depends on the machine, so its name is read from the log, and the start
    // and end messages must then repeat that same name.
    const auto selected = log.starting_with("info Selected video encoder: ");
    ASSERT_EQ(selected.size(), 1u) << ::testing::PrintToString(log.lines());
    const std::string encoder = selected[0].substr(std::string("info Selected video encoder: ").size());
    EXPECT_EQ(log.starting_with("info Transcoding " + in.string() + " -> " + out.string() + "  [encoder=" + encoder +
                                "]")
                  .size(),
              1u);
    EXPECT_EQ(log.starting_with("info Transcode complete: " + out.string() + "  [encoder=" + encoder + "]").size(), 1u);
}

// Runs ffmpeg on lavfi sources; fails the test when it cannot.
void make_source(const fs::path& out, const std::string& picture, const std::vector<std::string>& args, bool audio) {
    process::Command command{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", picture};
    // The tone has to be added before the caller's arguments: ffmpeg applies options to the next
    // file named, so codec options must follow the last input to reach the output.
    if (audio) command.insert(command.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"});
    command.insert(command.end(), args.begin(), args.end());
    if (!audio) command.push_back("-an");
    command.push_back(out.string());
    const auto result = process::run(command);
    ASSERT_EQ(result.exit_code, 0) << process::format_command(command) << "\n" << result.stderr_text;
}

std::string probe(const fs::path& file, const char* stream, const char* entry) {
    const auto result = process::run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entry, "-of",
                                      "default=noprint_wrappers=1:nokey=1", file.string()});
    // ffprobe prints one line for each matching stream. Only the line ends at the back are
    // removed, so two streams stay two lines and fail a comparison with a single name; no matching
    // stream gives an empty string.
    std::string text = result.stdout_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Sources that once got no copy at all (odd sides that 4:2:0 cannot hold, PCM audio that MP4
// cannot hold, a cover picture taken for the video) or a copy that looked wrong (non-square
// pixels, more than 1080p): each gets one that plays, even-sided, square, at most 1920 wide.
TEST(ProxyTranscode, EverySourceGetsACopyThatPlays) {
    TempDir dir;
    const auto picture = [](const char* size, double seconds = 1) {
        return "testsrc2=size=" + std::string(size) + ":rate=10:duration=" + std::to_string(seconds);
    };
    // A clip the web view cannot play, with its cover picture as the first video stream.
    make_source(dir / "plain.mp4", picture("128x96"), {"-c:v", "mpeg4", "-c:a", "aac"}, true);
    make_source(dir / "cover.png", "color=c=red:size=64x64:duration=1", {"-frames:v", "1"}, false);
    {
        // Mapping input 1 first makes the picture the first video stream. The general -c copy is
        // then overridden for that stream by -c:v:0 png, and the disposition marks it as a cover,
        // which players do not treat as the film.
        const process::Command command{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                       "-i", (dir / "plain.mp4").string(), "-i", (dir / "cover.png").string(),
                                       "-map", "1", "-map", "0", "-c", "copy", "-c:v:0", "png",
                                       "-disposition:v:0", "attached_pic", (dir / "cover.mp4").string()};
        const auto made = process::run(command);
        ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    }
    const struct {
        const char* name;
        std::string picture;
        std::vector<std::string> args;
        bool audio;
        // Odd sides go down to the next even number, 7x5 to 6x4. A width above 1920 scales both
        // sides, 2000x100 by 0.96 to 1920x96. Pixels of 2:1 are spread out, 100 stored columns
        // becoming 200.
        const char* size;  // of the copy
    } cases[] = {
        {"odd.webm", picture("321x241"), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"},
         true, "320x240"},
        {"odd_av1.mkv", picture("639x359", 0.5), {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime"}, false,
         "638x358"},
        {"tiny.mkv", picture("7x5"), {"-c:v", "ffv1"}, false, "6x4"},
        {"camera.avi", picture("160x120"), {"-c:v", "mjpeg", "-c:a", "pcm_s16le"}, true, "160x120"},
        {"prores.mov", picture("160x120"), {"-c:v", "prores_ks", "-c:a", "pcm_s16le"}, true, "160x120"},
        // 2:1 pixels shown twice as wide as stored.
        {"anamorphic.avi", picture("100x80") + ",setsar=2/1", {"-c:v", "mpeg4"}, false, "200x80"},
        {"wide.mkv", picture("2000x100", 0.5), {"-c:v", "mpeg4"}, false, "1920x96"},
        {"cover.mp4", "", {}, true, "128x96"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / c.name;
        // An empty picture marks the cover clip, which was already built above and must not be
        // overwritten.
        if (!c.picture.empty()) make_source(in, c.picture, c.args, c.audio);
        ASSERT_EQ(playback_copy_need(in.string()), CopyNeed::required);
        // The suffix is added to the full name, so the copy of cover.mp4 cannot land on its own
        // source.
        const fs::path out = dir / (std::string(c.name) + ".copy.mp4");
        ASSERT_NO_THROW(transcode_to_h264(in.string(), out.string()));
        EXPECT_EQ(probe(out, "v", "stream=codec_name"), "h264");  // one video stream, no picture beside it
        EXPECT_EQ(probe(out, "v:0", "stream=pix_fmt"), "yuv420p");
        const std::string w = probe(out, "v:0", "stream=width"), h = probe(out, "v:0", "stream=height");
        EXPECT_EQ(w + "x" + h, c.size);
        const std::string sar = probe(out, "v:0", "stream=sample_aspect_ratio");
        // ffprobe may give 1:1, or N/A or 0:1 when the stream states no ratio; players show all
        // three as square.
        EXPECT_TRUE(sar == "1:1" || sar == "N/A" || sar == "0:1") << sar;
        EXPECT_EQ(probe(out, "a", "stream=codec_name"), c.audio ? "aac" : "");
        // Stricter than not being required: a copy that was still merely wanted would fail here
        // too.
        EXPECT_EQ(playback_copy_need(out.string()), CopyNeed::none);
    }
}

TEST(ProxyTranscode, AnInterlacedOriginalThatPlaysIsOnlyWantedCopied) {
    TempDir dir;
    const fs::path in = dir / "interlaced.mp4";
    make_source(in, "testsrc2=size=128x96:rate=25:duration=1",
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params",
                 "interlaced=1:tff=1"},
                false);
    // needs_transcode gives a yes or no about playing at all, so it stays false here; only
    // playback_copy_need has the middle grade between none and required.
    EXPECT_FALSE(needs_transcode(in.string()));
    EXPECT_EQ(playback_copy_need(in.string()), CopyNeed::wanted);
    const fs::path plain = dir / "plain.mp4";
    // The control: same picture, size and encoder without the interlacing options, so those alone
    // account for the different answer.
    make_source(plain, "testsrc2=size=128x96:rate=25:duration=1", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, false);
    EXPECT_EQ(playback_copy_need(plain.string()), CopyNeed::none);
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
        // The separator exists only when a cause follows the code, so finding it proves that a
        // line of ffmpeg's output was picked.
        const auto tail_start = message.find("): ");
        ASSERT_NE(tail_start, std::string::npos);
        // The exact status is ffmpeg's own affair; the test asks only that it is not 0.
        EXPECT_NE(message.substr(prefix.size(), tail_start - prefix.size()), "0");
        const std::string tail = message.substr(tail_start + 3);
        EXPECT_FALSE(tail.empty());
        EXPECT_LE(tail.size(), 400u);  // one line, cut on a word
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
        // A program that cannot be started is reported as OsError with the system's number, while
        // TranscodeError is for an ffmpeg that ran and failed.
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    // No probe can succeed without ffmpeg, so no encoder may be announced as selected.
    EXPECT_TRUE(log.starting_with("info Selected video encoder").empty());
}

}  // namespace
}  // namespace larkmoor::transcode
