#pragma once
// Shared by the FFmpeg tests: tiny videos generated with the real ffmpeg from lavfi sources,
// captured log lines of a module, stand-in tools written as shell scripts, and a scoped PATH.
#include "core/logging.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "unit/embedding_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace larkmoor::test_support {

// Writes a short clip of the test pattern (128x96, 10 frames a second) with the given video
// encoding; with `audio_args` it also carries a sine tone encoded that way, without them no audio.
inline void make_clip(const std::filesystem::path& out, const std::vector<std::string>& video_args,
                      const std::vector<std::string>& audio_args = {}, int seconds = 1) {
    const std::string length = std::to_string(seconds);
    process::Command command{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                             "-f", "lavfi", "-i", "testsrc=size=128x96:rate=10:duration=" + length};
    if (!audio_args.empty()) {
        command.insert(command.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length});
    }
    command.insert(command.end(), video_args.begin(), video_args.end());
    if (audio_args.empty()) {
        command.push_back("-an");
    } else {
        command.insert(command.end(), audio_args.begin(), audio_args.end());
    }
    command.push_back(out.string());
    const auto result = process::run(command);
    ASSERT_EQ(result.exit_code, 0) << process::format_command(command) << "\n" << result.stderr_text;
}

inline const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

// Runs ffmpeg quietly with `args` (inputs, filters, encoders), writing `out`.
inline void make_with_ffmpeg(const std::filesystem::path& out, const std::vector<std::string>& args) {
    process::Command command{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(out.string());
    const auto made = process::run(command);
    ASSERT_EQ(made.exit_code, 0) << process::format_command(command) << "\n" << made.stderr_text;
}

// A lavfi test source as H.264, with `extra` arguments before the output.
inline std::vector<std::string> lavfi_h264(const std::string& source, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", source};
    args.insert(args.end(), kH264.begin(), kH264.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& file, const std::string& body) {
    write_text(file, "#!/bin/sh\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace larkmoor::test_support
