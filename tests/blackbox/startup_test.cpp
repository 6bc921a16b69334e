// The built program, started as a user would start it.
#include "platform/process.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>
#include <regex>

using namespace larkmoor;
using larkmoor::test_support::RunningApp;
using larkmoor::test_support::TempDir;

namespace {

// Runs the program in one of two ways. Starts that should end by themselves go through
// run_program, which hands back the exit code and both output streams. Starts that should serve
// use RunningApp, which is waited for, queried, stopped and then judged by its log. Every start
// that gets past option parsing has a temporary HOME, so tests share no data unless they reuse a
// directory on purpose.
process::Result run_program(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    process::Options options;
    options.env = std::move(env);
    // The limit is for a start that should have failed but goes on serving, which would otherwise
    // never return.
    options.timeout = std::chrono::seconds(60);
    std::vector<std::string> command = {LARKMOOR_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return process::run(command, options);
}

// Counts occurrences rather than lines: two on one line count twice, and overlapping ones count
// too, so "aa" in "aaa" gives 2.
int count_lines_with(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(Startup, CommandLine) {
    auto help = run_program({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.stdout_text.find("Quorvane"), std::string::npos);
    EXPECT_NE(help.stdout_text.find("--no-window"), std::string::npos);

    auto bad = run_program({"--frobnicate"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.stderr_text.find("usage:"), std::string::npos);

    TempDir home;
    // A start without options ends with 1 here and must say why, while an unknown option ends with
    // 2.
    auto desktop = run_program({}, {{"HOME", home.path().string()}});
    EXPECT_EQ(desktop.exit_code, 1);
    EXPECT_FALSE(desktop.stderr_text.empty());
}

TEST(Startup, TwoStartsOnOneDataDirectory) {
    TempDir home;
    // Both rounds use the same home, so the log and the launch count carry over from the first to
    // the second.
    for (int start = 1; start <= 2; ++start) {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready()) << app.log_text();
        auto c = app.client();
        auto index = c.Get("/");
        ASSERT_TRUE(index);
        EXPECT_EQ(index->status, 200);
        EXPECT_NE(index->body.find("<html"), std::string::npos);
        auto missing = c.Get("/api/nothing-here");
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404);
        EXPECT_EQ(nlohmann::json::parse(missing->body)["message"], "Not found");
        // Stopping first means the log is read after the program has ended, and 0 shows an orderly
        // exit.
        EXPECT_EQ(app.stop(), 0);

        const std::string log = app.log_text();
        // The log holds both runs and each start applies the schema once, so the count is 1 after
        // the first round and 2 after the second.
        EXPECT_EQ(count_lines_with(log, "[INFO] [app_core] Schema applied from "), start);
        // The closing newline keeps a count of 1 from matching 10.
        EXPECT_NE(log.find("[INFO] [app_core] Launch count: " + std::to_string(start) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Starting Quorvane (headless) on port " + std::to_string(app.port()) + " (debug=False)"),
                  std::string::npos);
    }
    // Every line of the log has the one format.
    std::ifstream in(home / ".larkmoor/larkmoor.log");
    std::string line;
    const std::regex format(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] \[[a-z_.]+\] .*)");
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // The whole line must match, so a message that ran on to a second line would fail for lack
        // of a prefix.
        EXPECT_TRUE(std::regex_match(line, format)) << line;
    }
    // A log that could not be opened would run the loop zero times and pass unnoticed; this needs
    // at least seven lines.
    EXPECT_GT(lines, 6);
    for (const char* dir : {"frames", "proxies", "thumbs"}) EXPECT_TRUE(std::filesystem::is_directory(home / ".larkmoor" / dir));
}

TEST(Startup, ConfigurationFailuresStopStartUp) {
    TempDir home;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"MAX_CONTENT_LENGTH", "abc"},
                                                                                       {"PORT", "sixty"}}) {
        auto r = run_program({"--no-window"}, {{"HOME", home.path().string()}, {name, value}});
        EXPECT_NE(r.exit_code, 0) << name;
        // The message must name the variable at fault, so the user knows which setting to correct.
        EXPECT_NE(r.stderr_text.find(name), std::string::npos) << r.stderr_text;
    }
}

TEST(Startup, PortInUseEndsTheProcess) {
    TempDir home;
    RunningApp first(home.path());
    ASSERT_TRUE(first.wait_ready());
    TempDir other_home;
    // The second start has its own home, so the port is the only thing the two share.
    auto r = run_program({"--no-window"}, {{"HOME", other_home.path().string()}, {"PORT", std::to_string(first.port())}});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(first.stop(), 0);
}

TEST(Startup, DotenvAndEnvironmentAndDatabaseUrl) {
    TempDir home;
    TempDir cwd;
    const int port = app_core::find_free_port();
    std::ofstream(cwd / ".env") << "PORT=" << port << "\nLOG_LEVEL=error\nDATABASE_URL=sqlite:///" << (cwd / "other.db").string()
                                << "\n";
    // The port is the same in both places, so only LOG_LEVEL tests which source wins: at "error"
    // the INFO line checked below would be missing.
    RunningApp app(home.path(), {{"LOG_LEVEL", "info"}, {"PORT", std::to_string(port)}}, cwd.path());
    ASSERT_TRUE(app.wait_ready());
    EXPECT_EQ(app.stop(), 0);
    // The environment's LOG_LEVEL won over the file's; the file's DATABASE_URL applied.
    EXPECT_NE(app.log_text().find("[INFO] [app_core] Launch count: 1"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(cwd / "other.db"));
}
