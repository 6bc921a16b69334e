#pragma once
// Process-wide logging: every module asks for its logger by its dotted module name
// ("app_core", "utils.indexer", "web.media", ...). Lines look like
//   [2024-05-01 13:04:05] [INFO] [app_core] message
// and go to standard output and, once configure_logging() has run, to the rotating log file.
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace larkmoor::logging {

// The logger of a module; created on first use, shared afterwards. Safe from any thread.
std::shared_ptr<spdlog::logger> get(const std::string& module);
// The same logger, kept alive until the process has ended: for background threads that may
// still be logging while the process exits.
spdlog::logger& lasting(const std::string& module);

// Sets the threshold from a level name (DEBUG, INFO, WARNING/WARN, ERROR, CRITICAL/FATAL,
// NOTSET; any letter case; anything else means INFO) and adds the rotating file sink.
void configure_logging(const std::filesystem::path& log_file, const std::string& level_name);

// Parses a level name as configure_logging does.
spdlog::level::level_enum parse_level(const std::string& level_name);

// Describes an exception and everything nested in it, one line each: the trace that follows a
// line logged together with a failure.
std::string describe_exception(const std::exception& e);

// Logs `message` at `level` and then the failure's trace.
void log_failure(spdlog::logger& logger, spdlog::level::level_enum level, const std::string& message,
                 const std::exception& e);

// The formatter of our log lines; exposed for sinks made elsewhere.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Flushes every sink; used before the process ends.
void flush_all();

}  // namespace larkmoor::logging
