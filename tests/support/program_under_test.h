#pragma once
// The program the black-box tests drive: the Linux build, or the Windows build under Wine (when
// the test binary is built for it). Under Wine, paths handed to the program are its Z: drive's
// names for the same files, and its home is set through a small launcher, because Wine fixes
// USERPROFILE for programs it starts from Linux.
#include "platform/process.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifndef LARKMOOR_UNDER_WINE
#define LARKMOOR_UNDER_WINE 0
#endif

namespace larkmoor::test_support {

inline constexpr bool kUnderWine = LARKMOOR_UNDER_WINE != 0;

// `path` as the program names it.
inline std::string program_path(const std::filesystem::path& path) {
    if constexpr (!kUnderWine) {
        return path.string();
    } else {
        std::string name = "Z:" + std::filesystem::absolute(path).string();
        for (char& c : name) c = c == '/' ? '\\' : c;
        return name;
    }
}

// A path the program reported, as this machine names it.
inline std::filesystem::path local_path(const std::string& reported) {
    if constexpr (!kUnderWine) {
        return reported;
    } else {
        std::string name = reported.rfind("Z:", 0) == 0 ? reported.substr(2) : reported;
        for (char& c : name) c = c == '\\' ? '/' : c;
        return name;
    }
}

#if LARKMOOR_UNDER_WINE
// Wine's settings for the program: its own prefix in the build tree, quiet, UTF-8, and the test
// tree's stand-ins for system DLLs that Wine lacks.
inline void add_wine_environment(std::map<std::string, std::string>& env) {
    env["WINEPREFIX"] = LARKMOOR_WINE_PREFIX;
    env["WINEDEBUG"] = "-all";
    env["LANG"] = "C.UTF-8";
    env["WINEPATH"] = program_path(LARKMOOR_WINE_STUBS);
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";  // no Mono or Gecko installer prompts
}

// The command that starts the program with `home` as its profile.
inline process::Command program_command(const std::filesystem::path& home, const std::vector<std::string>& args) {
    process::Command command{"wine", LARKMOOR_WINE_LAUNCHER, program_path(home), program_path(LARKMOOR_BINARY)};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The Linux process that runs the program itself (the launcher's child), found by the marker
// variable the launcher passes on; 0 when it is not running.
inline int program_process(const std::string& marker) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline_in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(cmdline_in)), {});
        if (cmdline.find("larkmoor.exe") == std::string::npos || cmdline.find("launcher") != std::string::npos) continue;
        std::ifstream environ_in(entry.path() / "environ", std::ios::binary);
        const std::string environ((std::istreambuf_iterator<char>(environ_in)), {});
        if (environ.find(marker) != std::string::npos) return std::stoi(id);
    }
    return 0;
}
#endif

}  // namespace larkmoor::test_support
