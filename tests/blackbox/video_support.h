#pragma once
// Shared by the black-box tests that index videos: clips made with ffmpeg's test sources, and a
// look at the processes running on the machine.
#include "blackbox/library_support.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// Running processes whose command line mentions `needle`.
inline int processes_mentioning(const std::string& needle) {
    int found = 0;
    for (auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        std::ifstream stat_in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_in)), {});
        const bool zombie = stat.find(") Z ") != std::string::npos;
        if (!zombie && cmdline.find(needle) != std::string::npos) ++found;
    }
    return found;
}

}  // namespace larkmoor::test_support
