// The platform-neutral half of the child-process layer: reading output to its end under a time
// limit, stopping, and the RAII rules. Starting, signalling, waiting and the pipes themselves
// live in process_posix.cpp and process_win.cpp.
#include "platform/process.h"

#include "core/logging.h"
#include "platform/line_splitter.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

namespace larkmoor::process {
namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("platform.process"); }

// Shared by the exception text and the log line, so both read the same.
std::string describe_timeout(const Command& command, Duration timeout) {
    return "Command '" + format_command(command) + "' timed out after " + std::to_string(timeout.count()) + " ms";
}

// One captured stream: whole text, or lines to the caller's handler.
class OutputSink {
public:
    // An empty handler leaves splitter_ unset, and that alone decides whether feed() splits lines
    // or collects text.
    explicit OutputSink(const LineHandler& on_line) {
        if (on_line) splitter_.emplace(on_line);
    }
    void feed(std::string_view data) {
        if (splitter_)
            splitter_->feed(data);
        else
            text_.append(data);
    }
    // Must follow the last feed(), since the splitter may still hold a line whose ending never
    // came.
    void finish() {
        if (splitter_) splitter_->finish();
    }
    // Moves the text out, so it can be taken once; with a handler it is empty.
    std::string take_text() { return std::move(text_); }

private:
    std::optional<LineSplitter> splitter_;
    std::string text_;
};

}  // namespace

// The base class is initialised first, so the message is built before `command` is moved from.
TimeoutExpired::TimeoutExpired(Command command, Duration timeout, std::string stdout_text, std::string stderr_text)
    : std::runtime_error(describe_timeout(command, timeout)),
      command_(std::move(command)),
      timeout_(timeout),
      stdout_text_(std::move(stdout_text)),
      stderr_text_(std::move(stderr_text)) {}

StallExpired::StallExpired(Command command, Duration stall_timeout, std::string stderr_text)
    : std::runtime_error("Command '" + format_command(command) + "' made no progress for " +
                         std::to_string(stall_timeout.count()) + " ms"),
      command_(std::move(command)),
      stall_timeout_(stall_timeout),
      stderr_text_(std::move(stderr_text)) {}

Child::Child(Command command, Options options, std::unique_ptr<State, StateDeleter> state)
    : command_(std::move(command)), options_(std::move(options)), state_(std::move(state)) {}

// The moved-from handle is left with a null state_, which makes its release() do nothing.
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The old child must be stopped while command_, options_ and state_ still describe it.
        // This can block for the grace period.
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
    // Last, because pid(), running() and stop() above still work on the state.
    state_.reset();
}

int Child::stop(std::optional<Duration> grace) {
    terminate();
    // Returns as soon as the child ends: with a grace of 2000 ms, one that exits after 300 ms
    // costs 300 ms and is not killed.
    if (auto code = wait_for(grace.value_or(options_.kill_grace))) return *code;
    kill();
    return wait();
}

// Works in two phases under the same limits: read until both streams end, then wait for the exit.
// Leaving the loop without an exit code means that a limit was passed, and the child is then
// stopped before the matching exception is thrown.
Result Child::communicate() {
    const auto started = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options_.timeout) deadline = started + *options_.timeout;
    const std::optional<Duration> stall = options_.stall_timeout;
    auto last_progress = started;

    // Lines go through the progress judge before the caller's handler sees them.
    const auto judged = [&](const LineHandler& handler) -> LineHandler {
        if (!handler || !stall) return handler;
        // `handler` is copied because the parameter is gone once this lambda returns;
        // last_progress stays a reference, so each judged line moves the one shared clock.
        return [&, handler](std::string_view line) {
            if (!options_.counts_as_progress || options_.counts_as_progress(line)) last_progress = Clock::now();
            handler(line);
        };
    };
    OutputSink out(judged(options_.on_stdout_line));
    OutputSink err(judged(options_.on_stderr_line));
    const OnOutput on_output = [&](bool is_stderr, std::string_view data) {
        const bool has_handler = is_stderr ? bool(options_.on_stderr_line) : bool(options_.on_stdout_line);
        // A stream with a handler is timed line by line in `judged` instead; here each piece of
        // raw output counts.
        if (!has_handler) last_progress = Clock::now();
        (is_stderr ? err : out).feed(data);
    };
    // The nearer of the time limit and the end of the allowed silence.
    const auto next_deadline = [&]() -> std::optional<Clock::time_point> {
        std::optional<Clock::time_point> next = deadline;
        // With a timeout of 10 s and a stall limit of 3 s, progress at 4 s gives 7 s, while
        // progress at 8 s gives 10 s, since 11 s lies past the timeout.
        if (stall && (!next || last_progress + *stall < *next)) next = last_progress + *stall;
        return next;
    };
    const auto stalled = [&] { return stall && Clock::now() >= last_progress + *stall; };
    const auto timed_out = [&] { return deadline && Clock::now() >= *deadline; };

    std::optional<int> exit_code;
    bool streams_ended = false;
    while (!timed_out() && !stalled()) {
        if (!streams_ended) {
            // The deadline passed in is fixed for that call, but output may move last_progress
            // meanwhile. A false result therefore only leads back to the loop condition, which
            // checks the limits afresh.
            streams_ended = read_output(next_deadline(), on_output);
            continue;
        }
        const auto next = next_deadline();
        // No limit is set, so blocking without end is what the caller asked for.
        if (!next) {
            exit_code = wait();
            break;
        }
        // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait that spins, and the
        // lower bound covers a deadline that has just passed. The stall limit still runs here,
        // although no more output can arrive to extend it.
        if ((exit_code = wait_for(std::max(std::chrono::ceil<Duration>(*next - Clock::now()), Duration::zero())))) break;
    }
    if (!exit_code) {
        // Judged once, before stopping takes more time; the timeout wins if both limits have
        // passed. If it is false, the loop ended on a stall, so `stall` holds a value below.
        const bool ran_out_of_time = timed_out();
        if (ran_out_of_time) {
            logger()->warn("{}; stopping it", describe_timeout(command_, *options_.timeout));
        } else {
            logger()->warn("Command '{}' made no progress for {} ms; stopping it", format_command(command_),
                           stall->count());
        }
        // Handlers may still be called in here, and captured text keeps growing, so finish() has
        // to come afterwards.
        stop_while_reading(on_output);
        out.finish();
        err.finish();
        if (ran_out_of_time) throw TimeoutExpired(command_, *options_.timeout, out.take_text(), err.take_text());
        throw StallExpired(command_, *stall, err.take_text());
    }
    out.finish();
    err.finish();
    return Result{*exit_code, out.take_text(), err.take_text()};
}

// Reading and waiting share one grace period, so the child does not get it twice. If the streams
// stay open until it ends, the wait is skipped and kill() follows at once.
void Child::stop_while_reading(const OnOutput& on_output) {
    terminate();
    // Keep reading while it ends: a child that writes on its way out must not block on a full pipe.
    const auto grace_end = Clock::now() + options_.kill_grace;
    if (read_output(grace_end, on_output)) {
        wait_for(std::max(std::chrono::ceil<Duration>(grace_end - Clock::now()), Duration::zero()));
    }
    kill();
    // Collects the exit even when the child had already ended by itself; the pipes close
    // afterwards, though a grandchild may still hold their other ends.
    wait();
    close_output();
}

// The temporary handle lives until communicate() returns or throws, so an exception from a line
// handler also stops the child.
Result run(const Command& command, const Options& options) { return Child::start(command, options).communicate(); }

void start_and_forget(const Command& command) {
    Options options;
    // Nobody reads this child's output, and a captured stream would block it once the pipe filled.
    options.stdout_mode = Output::discard;
    options.stderr_mode = Output::discard;
    // Started on the caller's thread so that start errors reach the caller. The thread then owns
    // the handle, because dropping it earlier would stop the child.
    auto child = std::make_shared<Child>(Child::start(command, options));
    std::thread([child] {
        try {
            child->wait();
        } catch (...) {
            // nothing left to do for a child that cannot be waited for
        }
    }).detach();
}

// Meant for reading, not for a shell: characters such as "$" or "*" are not quoted.
std::string format_command(const Command& command) {
    std::string line;
    for (const auto& argument : command) {
        if (!line.empty()) line += ' ';
        // An empty argument is quoted too, or it would vanish: cp, "a b" and an empty text give cp
        // "a b" "".
        const bool plain = !argument.empty() && argument.find_first_of(" \t\n\r\"'\\") == std::string::npos;
        if (plain) {
            line += argument;
            continue;
        }
        line += '"';
        for (char c : argument) {
            // Inside quotes, a quote or backslash gets a backslash in front, so a"b is shown as
            // "a\"b".
            if (c == '"' || c == '\\') line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

}  // namespace larkmoor::process
