/*
 * Writes through real loggers into temporary files and reads the files back to check what a reader
 * of the log would see. The loggers combine the project's rotating sink with its line formatter,
 * and each is flushed before its file is read. Covered are the line layout, the trace written for
 * nested exceptions, rotation by size and the parsing of level names.
 */
#include "core/logging.h"
#include "core/rotating_file_sink.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace larkmoor;
using larkmoor::test_support::TempDir;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::shared_ptr<spdlog::logger> file_logger(const std::string& name, const std::filesystem::path& file,
                                            std::size_t max_bytes) {
    // The last argument is the number of older files kept beside the current one.
    auto sink = std::make_shared<logging::RotatingFileSink>(file, max_bytes, 2);
    sink->set_formatter(logging::make_line_formatter());
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    // An spdlog logger starts at level info, which would drop the debug line that the format test
    // expects.
    logger->set_level(spdlog::level::debug);
    return logger;
}

}  // namespace

TEST(Logging, LineFormatAndLevelNames) {
    TempDir dir;
    auto log = file_logger("utils.indexer", dir / "t.log", 1 << 20);
    log->debug("d {}", 1);
    log->info("Launch count: {}", 3);
    log->warn("w");
    log->error("e");
    log->critical("c");
    log->flush();
    std::istringstream lines(read_file(dir / "t.log"));
    std::vector<std::string> levels;
    std::string line;
    const std::regex format(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[([A-Z]+)\] \[utils\.indexer\] .+)");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        levels.push_back(m[1]);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}));
}

TEST(Logging, FailureIsFollowedByItsTrace) {
    TempDir dir;
    auto log = file_logger("web.media", dir / "t.log", 1 << 20);
    try {
        try {
            throw std::invalid_argument("inner cause");
        } catch (...) {
            // Throwing from inside the handler attaches the exception being handled to the new
            // one, which gives the trace a cause to report.
            std::throw_with_nested(std::runtime_error("outer failure"));
        }
    } catch (const std::exception& e) {
        logging::log_failure(*log, spdlog::level::err, "Unhandled exception: outer failure", e);
    }
    log->flush();
    const std::string text = read_file(dir / "t.log");
    EXPECT_NE(text.find("[ERROR] [web.media] Unhandled exception: outer failure\nTrace:\n"), std::string::npos) << text;
    // throw_with_nested throws a library type derived from runtime_error, whose name differs
    // between standard libraries. Only the end of that name is matched, up to the closing bracket.
    EXPECT_NE(text.find("runtime_error>: outer failure\n"), std::string::npos) << text;
    EXPECT_NE(text.find("caused by: std::invalid_argument: inner cause"), std::string::npos);
}

TEST(Logging, RotatesBeforeTheLimitAndKeepsTwoOlderFiles) {
    TempDir dir;
    const std::size_t limit = 4096;
    auto log = file_logger("app_core", dir / "larkmoor.log", limit);
    // A line takes about 90 bytes, so 400 of them make some 36,000, far more than three files
    // under 4096 can hold. Several rotations happen and the oldest lines are dropped.
    for (int i = 0; i < 400; ++i) log->info("line {} {}", i, std::string(40, 'x'));
    log->flush();
    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::exists(dir / "larkmoor.log"));
    EXPECT_TRUE(fs::exists(dir / "larkmoor.log.1"));
    EXPECT_TRUE(fs::exists(dir / "larkmoor.log.2"));
    EXPECT_FALSE(fs::exists(dir / "larkmoor.log.3"));
    for (const char* name : {"larkmoor.log", "larkmoor.log.1", "larkmoor.log.2"}) {
        EXPECT_LT(fs::file_size(dir / name), limit) << name;
    }
    // The newest line is in the current file, the one before it ended the previous file.
    EXPECT_NE(read_file(dir / "larkmoor.log").find("line 399 "), std::string::npos);

    // Appending across runs: a new sink on the same file continues it.
    auto size_before = fs::file_size(dir / "larkmoor.log");
    auto again = file_logger("app_core", dir / "larkmoor.log", limit);
    again->info("x");
    again->flush();
    // The added line may itself cause a rotation, which would move the old content to the ".1"
    // file. Adding both sizes makes the check hold either way.
    EXPECT_GT(fs::file_size(dir / "larkmoor.log") + fs::file_size(dir / "larkmoor.log.1"), size_before);
}

TEST(Logging, LevelNames) {
    struct Case {
        const char* name;
        spdlog::level::level_enum level;
    };
    // Case does not matter, "NOTSET" means debug, and an unknown or empty name falls back to info
    // instead of failing.
    for (const auto& c : std::vector<Case>{{"debug", spdlog::level::debug},
                                           {"INFO", spdlog::level::info},
                                           {"Warn", spdlog::level::warn},
                                           {"WARNING", spdlog::level::warn},
                                           {"error", spdlog::level::err},
                                           {"FATAL", spdlog::level::critical},
                                           {"critical", spdlog::level::critical},
                                           {"NOTSET", spdlog::level::debug},
                                           {"verbose", spdlog::level::info},
                                           {"", spdlog::level::info}}) {
        EXPECT_EQ(logging::parse_level(c.name), c.level) << c.name;
    }
}
