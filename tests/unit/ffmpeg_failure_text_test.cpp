// The one line of a failed ffmpeg run that a person reads: found among the noise ffmpeg writes,
// tidied, and cut on a word.
#include "video/ffmpeg_failure_text.h"

#include <gtest/gtest.h>

#include <string>

namespace larkmoor::transcode {
namespace {

// What ffmpeg 5 writes before it starts working, failed run or not.
const std::string kBanner =
    "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
    "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
    "  configuration: --prefix=/usr --extra-version=0+deb12u1 --toolchain=hardened --enable-gpl\n"
    "  libavutil      57. 28.100 / 57. 28.100\n"
    "Input #0, avi, from 'x.avi':\n"
    "  Duration: 00:00:04.00, start: 0.000000, bitrate: 4271 kb/s\n"
    "  Stream #0:0: Video: mjpeg (Baseline) (MJPG / 0x47504A4D), yuvj420p(pc), 321x241, 25 fps\n"
    "Stream mapping:\n"
    "  Stream #0:0 -> #0:0 (mjpeg (native) -> h264 (libx264))\n"
    "Press [q] to stop, [?] for help\n"
    "[swscaler @ 0x55fb27b1ec00] deprecated pixel format used, make sure you did set range correctly\n"
    "[libx264 @ 0x55fb27a80180] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2\n"
    "[libx264 @ 0x55fb27a80180] 264 - core 164 r3095 baee400 - H.264/MPEG-4 AVC codec - options: cabac=1 "
    "ref=3 deblock=1:0:0 analyse=0x3:0x113 d_threads=0 nr=0 decimate=1 interlaced=0\n";

TEST(FfmpegFailureText, TheMeaningfulLineOfWhatFfmpegWrote) {
    const struct {
        std::string written;
        std::string expected;
    } cases[] = {
        // The cause, not the summaries that follow it; the component keeps its name only.
        {kBanner +
             "[mp4 @ 0x55fb27a7f100] Could not find tag for codec pcm_s16le in stream #1, codec not currently "
             "supported in container\n"
             "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n"
             "Error initializing output stream 0:0 -- \n"
             "Conversion failed!\n",
         "mp4: Could not find tag for codec pcm_s16le in stream #1, codec not currently supported in container"},
        // Progress reports and statistics are no cause, however they end.
        {kBanner + "frame=   12 fps=0.0 q=-1.0 size=       0kB time=00:00:00.40 bitrate=   0.0kbits/s\r"
                   "[libx264 @ 0x5600] frame I:1     Avg QP:20.00  size:  1234\n"
                   "video:12kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB\n"
                   "[libx264 @ 0x5600] width not divisible by 2 (321x241)\n"
                   "Error while opening encoder for output stream #0:0 - maybe incorrect parameters such as "
                   "bit_rate, rate, width or height\n",
         "libx264: width not divisible by 2 (321x241)"},
        {"x.mkv: Invalid data found when processing input\n", "x.mkv: Invalid data found when processing input"},
        // Only a summary: that is said.
        {kBanner + "Conversion failed!\n", "Conversion failed!"},
        // Nothing that reads as an error: the last line that is not noise.
        {kBanner + "Killed   \t by   the system\n", "Killed by the system"},
        {kBanner, ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg_failure_text(c.written), c.expected) << c.written;
}

TEST(FfmpegFailureText, ALongLineIsCutAfterAWholeWord) {
    std::string line = "[hevc @ 0x1234] Error decoding:";
    for (int i = 0; i < 100; ++i) line += " word" + std::to_string(i);
    const std::string text = ffmpeg_failure_text(line + "\n");
    EXPECT_EQ(text.rfind("hevc: Error decoding: word0 word1", 0), 0u) << text;
    ASSERT_TRUE(text.ends_with("…"));
    const std::string head = text.substr(0, text.size() - std::string("…").size());
    // A whole word ends the head: the tidied line goes on with a blank after it.
    const std::string tidied = "hevc: " + line.substr(std::string("[hevc @ 0x1234] ").size());
    ASSERT_EQ(tidied.rfind(head, 0), 0u);
    EXPECT_EQ(tidied[head.size()], ' ');
    EXPECT_LE(head.size() + 1, FFMPEG_FAILURE_TEXT_CHARS);

    // A shorter limit, and a word too long for it is cut inside.
    EXPECT_EQ(ffmpeg_failure_text("Invalid argument given\n", 12), "Invalid…");
    EXPECT_EQ(ffmpeg_failure_text("Invalidargumentgiven\n", 8), "Invalid…");
    // Characters, not bytes: no character is split.
    EXPECT_EQ(ffmpeg_failure_text("Fehler: ä ö ü ß é\n", 12), "Fehler: ä ö…");
}

}  // namespace
}  // namespace larkmoor::transcode
