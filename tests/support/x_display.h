#pragma once
// A private X display for window tests: Xvfb on a free display number with the openbox window
// manager (which applies size hints and turns a close request into WM_DELETE_WINDOW), and the
// small X tools (wmctrl, xdotool, import) run against it.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace larkmoor::test_support {

struct ManagedWindow {
    std::string id;  // hexadecimal, as wmctrl prints it
    int pid = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::string title;
};

class XDisplay {
public:
    XDisplay() {
        for (int n = 90; n < 400; ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                continue;
            }
            name_ = ":" + std::to_string(n);
            process::Options quiet;
            quiet.stdout_mode = process::Output::discard;
            quiet.stderr_mode = process::Output::discard;
            server_ = std::make_unique<process::Child>(
                process::Child::start({"Xvfb", name_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, quiet));
            // Two test programs may pick the same number at once: the display is ours only when
            // the lock file Xvfb makes names our server (the other one gives up and ends).
            const auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const auto lock = "/tmp/.X" + std::to_string(n) + "-lock";
            auto ours = [&] { return std::filesystem::exists(socket) && lock_owner(lock) == server_->pid(); };
            for (int i = 0; i < 200 && server_->running() && !ours(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!server_->running() || !ours()) {  // lost a race for the number: take the next
                server_->stop(std::chrono::milliseconds(1000));
                server_.reset();
                continue;
            }
            quiet.env = {{"DISPLAY", name_}};
            manager_ = std::make_unique<process::Child>(process::Child::start({"openbox", "--sm-disable"}, quiet));
            // openbox owns the screen once it answers as the window manager.
            for (int i = 0; i < 100 && run({"wmctrl", "-m"}).exit_code != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        }
        throw std::runtime_error("no free X display number");
    }

    ~XDisplay() {
        if (manager_) manager_->stop(std::chrono::milliseconds(1000));
        if (server_) server_->stop(std::chrono::milliseconds(1000));
    }

    const std::string& name() const { return name_; }

    process::Result run(const process::Command& command) const {
        process::Options options;
        options.env = {{"DISPLAY", name_}};
        options.timeout = std::chrono::seconds(30);
        return process::run(command, options);
    }

    // The managed top-level windows of process `pid`.
    std::vector<ManagedWindow> windows_of(int pid) const {
        std::vector<ManagedWindow> found;
        std::istringstream lines(run({"wmctrl", "-lpG"}).stdout_text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            ManagedWindow w;
            std::string desktop, host;
            fields >> w.id >> desktop >> w.pid >> w.x >> w.y >> w.width >> w.height >> host;
            std::getline(fields, w.title);
            if (!w.title.empty() && w.title.front() == ' ') w.title.erase(0, 1);
            if (w.pid == pid) found.push_back(w);
        }
        return found;
    }

    // The window of `pid` whose title starts with `prefix`, once there is one.
    std::optional<ManagedWindow> wait_for_window(int pid, const std::string& prefix,
                                                 std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& w : windows_of(pid)) {
                if (w.title.rfind(prefix, 0) == 0) return w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    // Asks the window manager to close the window, as its close button does.
    void close(const ManagedWindow& w) const { run({"wmctrl", "-i", "-c", w.id}); }

    void screenshot(const std::filesystem::path& file) const {
        std::filesystem::create_directories(file.parent_path());
        auto r = run({"import", "-display", name_, "-window", "root", file.string()});
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    }

private:
    // The process id an X server wrote into its lock file, or 0.
    static int lock_owner(const std::string& lock) {
        std::ifstream in(lock);
        int pid = 0;
        in >> pid;
        return in ? pid : 0;
    }

    std::string name_;
    std::unique_ptr<process::Child> server_;
    std::unique_ptr<process::Child> manager_;
};

}  // namespace larkmoor::test_support
