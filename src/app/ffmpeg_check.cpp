/*
 * Runs ffmpeg and ffprobe with -version and logs what came back, so that the log shows which
 * binaries are in use. _check_ffmpeg first registers the exit handler, then hands each path to
 * check_tool, which turns a failure into a warning, so a missing ffmpeg does not keep ffprobe from
 * being looked at.
 */
#include "app/ffmpeg_check.h"

#include "core/logging.h"
#include "platform/exit_handlers.h"
#include "core/os_error.h"
#include "core/text.h"
#include "video/transcode.h"

#include <cerrno>
#include <mutex>

namespace larkmoor::app_core {
namespace {

spdlog::logger& logger() { return logging::lasting("app_core"); }

void check_tool(const std::string& name, const std::string& path) {
    try {
        process::Options options;
        options.timeout = process::Duration(10000);
        const auto result = process::run({path, "-version"}, options);
        const std::string out = text::trim(result.stdout_text);
        // When the output is a single line, find gives npos and substr takes all of it.
        const std::string first_line = text::trim(std::string_view(out).substr(0, out.find('\n')));
        logger().info("{} path={}  {}", name, path, first_line.empty() ? "(no output)" : first_line);
    } catch (const OsError& e) {
        if (e.error_number() == ENOENT) {
            logger().warn("{} NOT FOUND at path={}", name, path);
        } else {
            logger().warn("{} check failed path={}: {}", name, path, e.what());
        }
    } catch (const std::exception& e) {
        logger().warn("{} check failed path={}: {}", name, path, e.what());
    }
}

}  // namespace

void _check_ffmpeg() {
    try {
        static std::once_flag registered;
        // call_once keeps a repeated check from adding the handler twice.
        std::call_once(registered, [] { add_exit_handler(transcode::_terminate_all_ffmpeg); });
        check_tool("ffmpeg", transcode::_ffmpeg_path());
        check_tool("ffprobe", transcode::_ffprobe_path());
    } catch (...) {
        // Start-up goes on without the tools; indexing videos reports its own failures.
    }
}

}  // namespace larkmoor::app_core
