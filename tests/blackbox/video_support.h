#pragma once
// Shared by the black-box tests that index videos: clips made with ffmpeg's test sources.
#include "blackbox/library_support.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace larkmoor::test_support {

// Makes a video with ffmpeg: `inputs` are lavfi source descriptions, `args` the rest.
inline void make_video(const fs::path& out, const std::vector<std::string>& inputs,
                       const std::vector<std::string>& args) {
    process::Command command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    for (const auto& input : inputs) command.insert(command.end(), {"-f", "lavfi", "-i", input});
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(out.string());
    fs::create_directories(out.parent_path());
    process::Options options;
    options.timeout = std::chrono::seconds(300);
    auto result = process::run(command, options);
    ASSERT_EQ(result.exit_code, 0) << process::format_command(command) << "\n" << result.stderr_text;
}

// The ffmpeg on PATH, for stand-in tools that hand most runs on to it.
inline std::string real_ffmpeg() {
    const auto found = process::which("ffmpeg");
    return found ? found->string() : "ffmpeg";
}

}  // namespace larkmoor::test_support
