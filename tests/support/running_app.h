#pragma once
// Starts the built program as a child process in headless mode on a free port, with its home
// directory in a temporary folder, and waits until it answers HTTP. Its clients show the access
// token the program keeps in that home.
#include "app/app_core.h"
#include "platform/process.h"
#include "support/access_token.h"
#include "support/program_under_test.h"
#include "support/temp_dir.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#ifndef LARKMOOR_BINARY
#error "LARKMOOR_BINARY must be defined"
#endif

namespace larkmoor::test_support {

class RunningApp {
public:
    // `home` may be shared between starts; `env` adds variables.
    RunningApp(const std::filesystem::path& home, std::map<std::string, std::string> env = {},
               std::optional<std::filesystem::path> cwd = std::nullopt)
        : home_(home) {
        port_ = app_core::find_free_port();
        env["HOME"] = home.string();
        if (!env.count("PORT")) env["PORT"] = std::to_string(port_);
        else port_ = std::stoi(env["PORT"]);
        process::Options options;
        options.cwd = cwd;
        options.stdout_mode = process::Output::discard;
        options.stderr_mode = process::Output::discard;
#if LARKMOOR_UNDER_WINE
        marker_ = "LARKMOOR_TEST_INSTANCE=" + std::to_string(port_) + "-" + std::to_string(::getpid());
        env["LARKMOOR_TEST_INSTANCE"] = marker_.substr(marker_.find('=') + 1);
        add_wine_environment(env);
        options.env = std::move(env);
        child_ = std::make_unique<process::Child>(process::Child::start(program_command(home, {"--no-window"}), options));
#else
        options.env = std::move(env);
        child_ = std::make_unique<process::Child>(process::Child::start({LARKMOOR_BINARY, "--no-window"}, options));
#endif
    }

#if LARKMOOR_UNDER_WINE
    // The launcher ends with its child, not the other way round: a test that stops early must
    // not leave the program running.
    ~RunningApp() {
        if (const int pid = program_process(marker_); pid > 0) ::kill(pid, SIGKILL);
    }
#endif

    // True once the server answers; false when the process ended or the wait ran out.
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!child_->running()) return false;
            httplib::Client c("127.0.0.1", port_);
            c.set_connection_timeout(1);
            if (auto r = c.Get("/api/settings/__ready_probe__")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A client that shows the access token (read anew each time: signing out other devices
    // replaces it). The readiness probe needs none: a 401 is an answer too.
    httplib::Client client() const { return authorised_client(port_, data_dir()); }

    // The token the program keeps for command-line clients, and the header line that shows it
    // in a raw request.
    std::string access_token() const { return stored_access_token(data_dir()); }
    std::string authorization_line() const { return "Authorization: Bearer " + access_token() + "\r\n"; }

    int port() const { return port_; }
    process::Child& child() { return *child_; }
    std::filesystem::path data_dir() const { return home_ / ".larkmoor"; }

    // The whole log, rotated parts first.
    std::string log_text() const {
        std::stringstream s;
        for (const char* name : {"larkmoor.log.2", "larkmoor.log.1", "larkmoor.log"}) {
            std::ifstream in(data_dir() / name);
            if (in) s << in.rdbuf();
        }
        return s.str();
    }

    // Ends the program with SIGTERM (under Wine: an interrupt, which Wine hands to the program as
    // Ctrl+C) and returns its exit code.
    int stop() {
#if LARKMOOR_UNDER_WINE
        if (const int pid = program_process(marker_); pid > 0) ::kill(pid, SIGINT);
#else
        child_->terminate();
#endif
        return child_->wait();
    }

private:
    std::filesystem::path home_;
    std::string marker_;
    int port_ = 0;
    std::unique_ptr<process::Child> child_;
};

// How long one GET of `path` took on a fresh connection with short time-outs, or nothing when it
// got no 200 answer.
inline std::optional<std::chrono::microseconds> timed_get(const RunningApp& app, const char* path = "/api/settings") {
    httplib::Client c = app.client();
    c.set_connection_timeout(3);
    c.set_read_timeout(3);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Get(path);
    if (!r || r->status != 200) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace larkmoor::test_support
