#pragma once
// Child processes without a shell: the program and its arguments as a list, standard output and
// standard error read as text (whole, or line by line as they arrive), an optional time limit
// after which the child is stopped, and a handle that never lets a child outlive it.
//
// Exit codes follow one convention everywhere: a child that exits gives its status (0..255);
// a child ended by a signal gives minus the signal number (-15 for SIGTERM, -9 for SIGKILL).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::process {

using Command = std::vector<std::string>;
using Duration = std::chrono::milliseconds;
// Receives one line without its ending; "\n", "\r\n" and a lone "\r" each end a line, so
// progress lines that rewrite themselves with "\r" arrive one at a time.
using LineHandler = std::function<void(std::string_view line)>;

// Where one of the child's output streams goes.
enum class Output {
    capture,  // read by Child::communicate (and run): whole text, or lines to a handler; a
              // child whose captured output nobody reads stalls once the pipe is full
    discard,  // /dev/null
    inherit,  // our own stream
};

struct Options {
    // Directory the child starts in; a relative program path is looked up from there.
    std::optional<std::filesystem::path> cwd;
    // Variables added to (or replacing those of) our own environment. The program itself is
    // still looked up in our PATH.
    std::map<std::string, std::string> env;
    // Standard input is /dev/null unless the child should share ours.
    bool inherit_stdin = false;
    // Linux: the child is killed when the thread that started it ends, the process included
    // (even by SIGKILL), so that no long run outlives the program and competes with the next
    // start for its files. Elsewhere it has no effect.
    bool end_with_parent = false;
    Output stdout_mode = Output::capture;
    Output stderr_mode = Output::capture;
    // With Output::capture and a handler, the stream's lines go to the handler as they arrive
    // (on the thread that reads) and its text in Result stays empty.
    LineHandler on_stdout_line;
    LineHandler on_stderr_line;
    // Limit on reading the output to its end and the child's exit (run, Child::communicate),
    // counted from the start of that call; past it the child is stopped and TimeoutExpired thrown.
    std::optional<Duration> timeout;
    // Limit on a child that makes no progress (Child::communicate): when no output counting as
    // progress arrives for this long, the child is stopped and StallExpired thrown. Every piece
    // of output counts, unless `counts_as_progress` judges the lines of a stream with a handler.
    std::optional<Duration> stall_timeout;
    std::function<bool(std::string_view line)> counts_as_progress;
    // How long a child may take to end after SIGTERM before it gets SIGKILL.
    Duration kill_grace{2000};
};

struct Result {
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// The time limit passed; the child has been stopped and reaped. Carries what it wrote until then.
class TimeoutExpired : public std::runtime_error {
public:
    TimeoutExpired(Command command, Duration timeout, std::string stdout_text, std::string stderr_text);

    const Command& command() const noexcept { return command_; }
    Duration timeout() const noexcept { return timeout_; }
    const std::string& stdout_text() const noexcept { return stdout_text_; }
    const std::string& stderr_text() const noexcept { return stderr_text_; }

private:
    Command command_;
    Duration timeout_;
    std::string stdout_text_;
    std::string stderr_text_;
};

// The child made no progress for Options::stall_timeout; it has been stopped and reaped.
class StallExpired : public std::runtime_error {
public:
    StallExpired(Command command, Duration stall_timeout, std::string stderr_text);

    Duration stall_timeout() const noexcept { return stall_timeout_; }
    const std::string& stderr_text() const noexcept { return stderr_text_; }

private:
    Command command_;
    Duration stall_timeout_;
    std::string stderr_text_;
};

// A started child. Destroying (or assigning over) a handle whose child still runs stops it:
// SIGTERM, then SIGKILL after the grace period, then reaps it.
// terminate(), kill(), poll(), running(), wait() and wait_for() may be called from any thread,
// also while another thread waits or reads; communicate() from one thread at a time.
class Child {
public:
    // Starts `command` (its first element is looked up in PATH unless it holds a slash).
    // Throws OsError: ENOENT when the program or cwd does not exist, EACCES when it cannot be
    // executed, others as the system reports them; std::invalid_argument for an empty command.
    static Child start(const Command& command, const Options& options = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const;
    const Command& command() const noexcept { return command_; }

    // The exit code if the child has ended (reaping it), nothing while it runs.
    std::optional<int> poll();
    bool running() { return !poll().has_value(); }
    // Blocks until the child ends; returns its exit code.
    int wait();
    // The exit code, or nothing if the child still runs after `timeout`.
    std::optional<int> wait_for(Duration timeout);

    // SIGTERM (on Windows: TerminateProcess) and SIGKILL; both do nothing once the child ended.
    void terminate();
    void kill();
    // terminate(), up to `grace` for the child to end, then kill(); returns the exit code.
    int stop(std::optional<Duration> grace = std::nullopt);

    // Reads the captured streams to their end (to the line handlers, or whole), waits for the
    // child and returns the result. Honours Options::timeout (TimeoutExpired past it) and
    // Options::stall_timeout (StallExpired).
    // The streams end when every writer has closed them: a grandchild left holding them keeps
    // this reading (up to the time limit) after the child itself has exited.
    Result communicate();

private:
    struct State;  // per platform
    struct StateDeleter {
        void operator()(State* state) const noexcept;
    };
    using Clock = std::chrono::steady_clock;
    using OnOutput = std::function<void(bool is_stderr, std::string_view data)>;

    Child(Command command, Options options, std::unique_ptr<State, StateDeleter> state);

    // Feeds captured output to `on_output` until both streams end (true) or `deadline` (false).
    bool read_output(std::optional<Clock::time_point> deadline, const OnOutput& on_output);
    // Stops a child that ran out of time, reading what it still writes on its way out.
    void stop_while_reading(const OnOutput& on_output);
    void close_output() noexcept;
    // Closes the pipes and stops a still-running child; swallows failures.
    void release() noexcept;

    Command command_;
    Options options_;
    std::unique_ptr<State, StateDeleter> state_;
};

// Starts `command`, reads its output and waits for it: Child::start(...).communicate().
Result run(const Command& command, const Options& options = {});

// Starts `command` with its output discarded and returns once it has started; it is waited for on
// a thread of its own (a desktop opener may stay until the program it started ends, and nobody
// waits for that). Throws as Child::start does.
void start_and_forget(const Command& command);

// The executable file `program` names: itself if it holds a path separator, else the first
// match in PATH (on Windows also trying PATHEXT's extensions). Nothing when there is none.
std::optional<std::filesystem::path> which(const std::string& program);

// The command as one readable line for messages and logs (arguments with spaces or quotes quoted).
std::string format_command(const Command& command);

}  // namespace larkmoor::process
