// The platform-neutral half of the child-process layer: reading output to its end under a time
// limit, stopping, and the RAII rules. Starting, signalling, waiting and the pipes themselves
// live in process_posix.cpp and process_win.cpp.
#include "platform/process.h"

#include "core/logging.h"
#include "platform/line_splitter.h"

#include <algorithm>
#include <utility>

namespace larkmoor::process {
namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("platform.process"); }

std::string describe_timeout(const Command& command, Duration timeout) {
    return "Command '" + format_command(command) + "' timed out after " + std::to_string(timeout.count()) + " ms";
}

// One captured stream: whole text, or lines to the caller's handler.
class OutputSink {
public:
    explicit OutputSink(const LineHandler& on_line) {
        if (on_line) splitter_.emplace(on_line);
    }
    void feed(std::string_view data) {
        if (splitter_)
            splitter_->feed(data);
        else
            text_.append(data);
    }
    void finish() {
        if (splitter_) splitter_->finish();
    }
    std::string take_text() { return std::move(text_); }

private:
    std::optional<LineSplitter> splitter_;
    std::string text_;
};

}  // namespace

TimeoutExpired::TimeoutExpired(Command command, Duration timeout, std::string stdout_text, std::string stderr_text)
    : std::runtime_error(describe_timeout(command, timeout)),
      command_(std::move(command)),
      timeout_(timeout),
      stdout_text_(std::move(stdout_text)),
      stderr_text_(std::move(stderr_text)) {}

Child::Child(Command command, Options options, std::unique_ptr<State, StateDeleter> state)
    : command_(std::move(command)), options_(std::move(options)), state_(std::move(state)) {}

Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        command_ = std::move(other.command_);
        options_ = std::move(other.options_);
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
    if (!state_) return;
    // Closed pipes turn the child's writes into errors instead of blocking it while it ends.
    close_output();
    try {
        if (running()) {
            logger()->debug("Stopping child {} ({})", pid(), format_command(command_));
            stop();
        }
    } catch (const std::exception& e) {
        logging::log_failure(*logger(), spdlog::level::warn, "Could not stop child " + format_command(command_), e);
    }
    state_.reset();
}

int Child::stop(std::optional<Duration> grace) {
    terminate();
    if (auto code = wait_for(grace.value_or(options_.kill_grace))) return *code;
    kill();
    return wait();
}

Result Child::communicate() {
    const auto started = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options_.timeout) deadline = started + *options_.timeout;

    OutputSink out(options_.on_stdout_line);
    OutputSink err(options_.on_stderr_line);
    const OnOutput on_output = [&](bool is_stderr, std::string_view data) { (is_stderr ? err : out).feed(data); };

    std::optional<int> exit_code;
    if (read_output(deadline, on_output)) {
        if (!deadline) {
            exit_code = wait();
        } else {
            const auto left = std::chrono::ceil<Duration>(*deadline - Clock::now());
            exit_code = wait_for(std::max(left, Duration::zero()));
        }
    }
    if (!exit_code) {
        logger()->warn("{}; stopping it", describe_timeout(command_, *options_.timeout));
        terminate();
        // Keep reading while it ends: a child that writes on its way out must not block on a full pipe.
        const auto grace_end = Clock::now() + options_.kill_grace;
        if (read_output(grace_end, on_output)) {
            wait_for(std::max(std::chrono::ceil<Duration>(grace_end - Clock::now()), Duration::zero()));
        }
        kill();
        wait();
        close_output();
        out.finish();
        err.finish();
        throw TimeoutExpired(command_, *options_.timeout, out.take_text(), err.take_text());
    }
    out.finish();
    err.finish();
    return Result{*exit_code, out.take_text(), err.take_text()};
}

Result run(const Command& command, const Options& options) { return Child::start(command, options).communicate(); }

std::string format_command(const Command& command) {
    std::string line;
    for (const auto& argument : command) {
        if (!line.empty()) line += ' ';
        const bool plain = !argument.empty() && argument.find_first_of(" \t\n\r\"'\\") == std::string::npos;
        if (plain) {
            line += argument;
            continue;
        }
        line += '"';
        for (char c : argument) {
            if (c == '"' || c == '\\') line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

}  // namespace larkmoor::process
