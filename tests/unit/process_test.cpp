// The child-process layer against real programs (sh, printf, sleep, env, ls...): exit codes,
// separate streams, line splitting, large outputs, time limits, stopping from other threads,
// start failures, PATH lookup, environment and working directory.
#include "core/os_error.h"
#include "platform/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace larkmoor;
using namespace std::chrono_literals;
using larkmoor::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Only there to turn a hang into a failure; never reached when things work.
constexpr process::Duration kHangGuard = 120s;

// Options come by value so that a missing time limit can be filled in without touching the
// caller's copy. A limit the test set itself is kept, and a hung script ends in TimeoutExpired.
process::Result sh(const std::string& script, process::Options options = {}) {
    if (!options.timeout) options.timeout = kHangGuard;
    return process::run({"sh", "-c", script}, options);
}

// True once no process with `pid` exists and it is no child of ours left to reap.
bool gone(int pid) {
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the pid exists. A dead but unreaped child
    // still exists in that sense, so ESRCH also rules out a zombie.
    const bool no_process = ::kill(pid, 0) != 0 && errno == ESRCH;
    errno = 0;
    // ECHILD means there is nothing left to wait for. WNOHANG keeps the check from blocking when
    // the child is in fact still running.
    const bool no_child = ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
    return no_process && no_child;
}

// Scripts signal "I got this far" by creating a file; tests wait for it instead of sleeping.
void await_file(const fs::path& path) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!fs::exists(path)) {
        // A fatal assertion returns from this helper only, which is why it returns void; the
        // calling test carries on after the recorded failure.
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never appeared: " << path;
        std::this_thread::sleep_for(10ms);
    }
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // permissions may take write access away. It also means no writer is open when a test executes
    // the script.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and still yields a last line that lacks one; empty text gives no
    // lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets an environment variable for the length of a scope, then puts back the earlier value or its
// absence. Only the name's pointer is stored, so the name must outlive the object; the tests pass
// string literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // survive a change to the environment.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // An unset variable and one set to an empty string are different states, and the optional
        // keeps them apart.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at a moment of its own.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(Process, ReportsExitStatusOrMinusTheSignal) {
    struct Case {
        std::string script;
        int exit_code;
    };
    // In the last two scripts $$ is the shell's own pid, so the shell dies by the signal. Exit
    // statuses run from 0 to 255, so a negative code cannot be mistaken for one.
    const std::vector<Case> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -SIGTERM}, {"kill -KILL $$", -SIGKILL},
    };
    for (const auto& c : cases) EXPECT_EQ(sh(c.script).exit_code, c.exit_code) << c.script;
}

TEST(Process, KeepsStreamsApartAndPassesArgumentsUntouched) {
    const auto both = sh("printf out; printf err >&2; printf more");
    // The write to stderr falls between two writes to stdout, yet each text holds only its own
    // stream, joined in order.
    EXPECT_EQ(both.stdout_text, "outmore");
    EXPECT_EQ(both.stderr_text, "err");

    // No shell in between: quotes, globs, variables and empty arguments arrive as written.
    const auto args = process::run({"printf", "[%s]", "a b", "$HOME", "*", "", "'q'", "tab\there"});
    // printf reuses its format for each further argument, so every argument gets its own brackets
    // and the empty one shows up as [].
    EXPECT_EQ(args.stdout_text, "[a b][$HOME][*][]['q'][tab\there]");
    EXPECT_EQ(args.exit_code, 0);
}

TEST(Process, LineHandlersSplitAtNewlinesAndLoneCarriageReturns) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A newline, a lone carriage return and the pair of them each end one line. Text after the
    // last line end still counts as a line, blank lines are delivered as empty strings, and no
    // output means no call at all.
    const std::vector<Case> cases = {
        {"a\rb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"trailing text", {"trailing text"}},
        {"\n\nx\n\n", {"", "", "x", ""}},
        {"frame=1\rframe=2\r\nDone\n", {"frame=1", "frame=2", "Done"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out_lines;
        std::vector<std::string> err_lines;
        process::Options options;
        options.on_stdout_line = [&](std::string_view line) { out_lines.emplace_back(line); };
        options.on_stderr_line = [&](std::string_view line) { err_lines.emplace_back(line); };
        options.timeout = kHangGuard;
        // The same text on both streams, the stderr copy in upper case to tell them apart.
        const auto result = process::run({"sh", "-c", "printf %s \"$1\"; printf %s \"$1\" | tr a-z A-Z >&2", "sh", c.text},
                                         options);
        // Mirrors what tr does to the stderr copy: only letters change, so frame=1 is expected as
        // FRAME=1.
        std::vector<std::string> upper = c.lines;
        for (auto& line : upper) std::transform(line.begin(), line.end(), line.begin(), ::toupper);
        EXPECT_EQ(out_lines, c.lines) << testing::PrintToString(c.text);
        EXPECT_EQ(err_lines, upper) << testing::PrintToString(c.text);
        EXPECT_EQ(result.stdout_text, "");  // lines went to the handlers, not into the text
        EXPECT_EQ(result.stderr_text, "");
    }
}

TEST(Process, CarriageReturnAndNewlineInSeparateWritesAreOneLineEnd) {
    std::vector<std::string> lines;
    process::Options options;
    options.on_stderr_line = [&](std::string_view line) { lines.emplace_back(line); };
    // The pause lets the reader see the carriage return on its own and deliver "a" before the
    // newline arrives. That newline then has to be swallowed; treated as a line end of its own, it
    // would add an empty line between "a" and "b".
    const auto result = sh("printf 'a\\r' >&2; sleep 0.2; printf '\\nb\\n' >&2; printf whole", options);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(result.stdout_text, "whole");  // a stream without a handler is still collected
}

TEST(Process, ReadsMegabytesOnBothStreamsWithoutDeadlock) {
    // Each script fills one stream far beyond a pipe's buffer before touching the other, so a
    // reader that drains one stream to its end first blocks forever.
    const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' ";
    // The letter appended to mib completes the tr command, turning 1048576 zero bytes into that
    // letter. Running both orders catches a reader that favours either stream.
    for (const std::string& script : {mib + "e >&2; " + mib + "o", mib + "o; " + mib + "e >&2"}) {
        const auto result = sh(script);
        EXPECT_EQ(result.exit_code, 0) << script;
        EXPECT_EQ(result.stdout_text, std::string(1 << 20, 'o')) << script;
        EXPECT_EQ(result.stderr_text, std::string(1 << 20, 'e')) << script;
    }

    std::size_t out_lines = 0;
    std::size_t err_lines = 0;
    process::Options options;
    // A torn or merged line adds a million instead of one, so a single bad line pushes the total
    // past the 250000 or 300000 expected below.
    options.on_stdout_line = [&](std::string_view line) { out_lines += line == "out" ? 1 : 1000000; };
    options.on_stderr_line = [&](std::string_view line) { err_lines += line == "err" ? 1 : 1000000; };
    // About 1.2 MB of "err" lines must be drained before the first "out" line is written. The
    // shell reports the status of the last command in a pipeline, which is head, so yes being cut
    // off does not spoil the exit code.
    const auto lines = sh("yes err | head -n 300000 >&2; yes out | head -n 250000", options);
    EXPECT_EQ(lines.exit_code, 0);
    EXPECT_EQ(out_lines, 250000u);
    EXPECT_EQ(err_lines, 300000u);
}

TEST(Process, TimeLimitStopsTheChildAndReapsIt) {
    process::Options options;
    options.timeout = 100ms;
    auto child = process::Child::start({"sleep", "30"}, options);
    // Noted now so that gone() can look for the process after it has been reaped.
    const int pid = child.pid();
    try {
        child.communicate();
        FAIL() << "no TimeoutExpired";
    } catch (const process::TimeoutExpired& e) {
        EXPECT_EQ(e.command(), (process::Command{"sleep", "30"}));
        EXPECT_EQ(e.timeout(), 100ms);
        EXPECT_NE(std::string(e.what()).find("sleep 30"), std::string::npos) << e.what();
    }
    // The handle stays usable after the exception and still knows how the child ended. SIGTERM was
    // enough for sleep, so no SIGKILL shows here.
    EXPECT_EQ(child.poll(), -SIGTERM);
    EXPECT_TRUE(gone(pid));

    EXPECT_THROW(process::run({"sleep", "30"}, options), process::TimeoutExpired);

    // Output that never pauses must not keep the limit from being noticed: a reader slower than
    // the writer always finds the pipe full.
    std::size_t lines = 0;
    options.on_stdout_line = [&](std::string_view) {
        ++lines;
        std::this_thread::sleep_for(50us);
    };
    EXPECT_THROW(process::run({"yes", std::string(200, 'y')}, options), process::TimeoutExpired);
    // Shows that the limit struck while output was being handled, not before any had been read.
    EXPECT_GT(lines, 0u);
}

TEST(Process, TimeLimitKillsAChildThatIgnoresTermAndKeepsWhatItWrote) {
    TempDir dir;
    process::Options options;
    options.timeout = 50ms;
    // The time between SIGTERM and the SIGKILL that follows if the child is still alive.
    options.kill_grace = 100ms;
    // An ignored signal stays ignored across exec, so sleep itself shrugs off SIGTERM.
    auto child = process::Child::start(
        {"sh", "-c", "trap '' TERM; echo started; echo warning >&2; touch \"$1\"; exec sleep 30", "sh",
         (dir / "ready").string()},
        options);
    const int pid = child.pid();
    // The file is created after the trap is set and both lines are written. Without this wait
    // SIGTERM could reach the shell before the trap, giving -SIGTERM and perhaps no output.
    await_file(dir / "ready");
    try {
        child.communicate();
        FAIL() << "no TimeoutExpired";
    } catch (const process::TimeoutExpired& e) {
        // What was read before the kill travels in the exception, since communicate() returns no
        // Result in this case.
        EXPECT_EQ(e.stdout_text(), "started\n");
        EXPECT_EQ(e.stderr_text(), "warning\n");
    }
    EXPECT_EQ(child.poll(), -SIGKILL);
    EXPECT_TRUE(gone(pid));
}

TEST(Process, StallLimitStopsAChildThatMakesNoProgress) {
    process::Options options;
    options.stall_timeout = 300ms;
    // Set far beyond the stall limit, so that only the stall limit can end these children.
    options.timeout = kHangGuard;

    // Quiet after one line: stopped once the silence outlasts the limit, with what it wrote.
    auto quiet = process::Child::start({"sh", "-c", "echo begun >&2; exec sleep 30"}, options);
    const int pid = quiet.pid();
    try {
        quiet.communicate();
        FAIL() << "no StallExpired";
    } catch (const process::StallExpired& e) {
        EXPECT_EQ(e.stall_timeout(), 300ms);
        EXPECT_EQ(e.stderr_text(), "begun\n");
    }
    EXPECT_EQ(quiet.poll(), -SIGTERM);
    EXPECT_TRUE(gone(pid));

    // Busy but going nowhere: lines the judge does not count leave the clock running.
    std::vector<std::string> seen;
    options.on_stderr_line = [&](std::string_view line) { seen.emplace_back(line); };
    // Only stderr writes lines here, and "same" is refused as progress. A line comes roughly every
    // 20 ms, well inside the 300 ms limit, so counting any output would keep the loop alive until
    // the hang guard.
    options.counts_as_progress = [](std::string_view line) { return line != "same"; };
    EXPECT_THROW(sh("while :; do echo same >&2; sleep 0.02; done", options), process::StallExpired);
    // Lines that do not count as progress still reach the line handler.
    EXPECT_GT(seen.size(), 1u);

    // Steady progress runs as long as it needs, far beyond the limit in total.
    seen.clear();
    // Thirty steps with 0.1 s between them take at least 3 s, longer than this limit, while each
    // single gap is a small fraction of it. Stopping here would mean the clock is not restarted by
    // progress.
    options.stall_timeout = 2s;
    const auto steady = sh("i=0; while [ $i -lt 30 ]; do echo step $i >&2; sleep 0.1; i=$((i+1)); done", options);
    EXPECT_EQ(steady.exit_code, 0);
    EXPECT_EQ(seen.size(), 30u);
}

TEST(Process, AReapedChildHoldsNoDescriptor) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
    const auto open_descriptors = [] {
        // The iterator holds a descriptor of its own while it counts. That applies to both
        // measurements, so it cancels out.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    process::Options options;  // no pipes, whose ends a handle rightly keeps until they are read
    options.stdout_mode = process::Output::discard;
    options.stderr_mode = process::Output::discard;
    const auto before = open_descriptors();
    std::vector<process::Child> kept;
    for (int i = 0; i < 40; ++i) {
        // The vector moves its handles as it grows, so this also relies on a moved-from Child
        // leaving the running process alone.
        kept.push_back(process::Child::start({"true"}, options));
        EXPECT_EQ(kept.back().wait(), 0);
    }
    // The handles live on; what they held for waiting went with the reaping.
    EXPECT_LE(open_descriptors(), before + 2);
}

// The fork path behind end_with_parent gives the child what posix_spawn gives it.
TEST(Process, ChildrenThatEndWithTheirParentStartLikeAnyOther) {
    TempDir dir;
    write_file(dir / "hello.sh", "#!/bin/sh\necho \"hello from $(pwd -P)\"; echo oops >&2; exit 3\n", fs::perms::owner_all);
    write_file(dir / "not-executable.sh", "#!/bin/sh\n", fs::perms::owner_read);
    process::Options options;
    options.end_with_parent = true;
    options.timeout = kHangGuard;
    options.cwd = dir.path();
    options.env = {{"LARKMOOR_PROCESS_T_NEW", "new"}};

    const auto hello = process::run({"./hello.sh"}, options);
    EXPECT_EQ(hello.exit_code, 3);
    // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
    // too.
    EXPECT_EQ(hello.stdout_text, "hello from " + fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(hello.stderr_text, "oops\n");
    // The shell expands the variable, which proves it reached the child. The rest shows null input
    // and no descriptors beyond the three standard ones and the one ls opens for the listing.
    EXPECT_EQ(process::run({"sh", "-c", "echo $LARKMOOR_PROCESS_T_NEW; readlink /proc/self/fd/0; ls /proc/self/fd"},
                           options)
                  .stdout_text,
              "new\n/dev/null\n0\n1\n2\n3\n");
    // Stays in force for the failing starts below, which therefore run with stdout discarded.
    options.stdout_mode = process::Output::discard;
    EXPECT_EQ(process::run({"echo", "gone"}, options).stdout_text, "");

    // A failed start must surface in the parent as an OsError with the right errno, on this path
    // as well.
    for (const auto& [program, error_number] : std::vector<std::pair<std::string, int>>{
             {"larkmoor-no-such-program-xyz", ENOENT}, {"./not-executable.sh", EACCES}}) {
        try {
            process::Child::start({program}, options);
            // Not fatal, so the second program is still tried.
            ADD_FAILURE() << "started " << program;
        } catch (const OsError& e) {
            EXPECT_EQ(e.error_number(), error_number) << program << ": " << e.what();
        }
    }
}

TEST(Process, AChildThatEndsWithItsParentDiesWithTheThreadThatStartedIt) {
    process::Options options;
    options.end_with_parent = true;
    std::optional<process::Child> child;
    // The starting thread ends right after the start while the test process lives on, so the
    // SIGKILL seen below follows the thread, not the process. The join also makes the handle safe
    // to read here.
    std::thread([&] { child.emplace(process::Child::start({"sleep", "30"}, options)); }).join();
    EXPECT_EQ(child->wait_for(kHangGuard), -SIGKILL);

    options.end_with_parent = false;
    std::optional<process::Child> ordinary;
    std::thread([&] { ordinary.emplace(process::Child::start({"sleep", "30"}, options)); }).join();
    // No value means still running after 200 ms, with its starting thread already gone. The handle
    // stops this child when the test ends.
    EXPECT_EQ(ordinary->wait_for(200ms), std::nullopt);
}

TEST(Process, HandleStopsItsChildWhenDestroyedOrReplaced) {
    int pid = 0;
    {
        auto child = process::Child::start({"sleep", "30"});
        pid = child.pid();
        EXPECT_TRUE(child.running());
    }
    // Leaving the block has to reap the child as well as stop it; a zombie would fail this check.
    EXPECT_TRUE(gone(pid));

    auto child = process::Child::start({"sleep", "30"});
    pid = child.pid();
    // Move assignment must deal with the old child before taking over the new one, or the old
    // sleep would run on with no handle.
    child = process::Child::start({"true"});
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(child.wait(), 0);

    // A child that ignores SIGTERM gets SIGKILL once the grace period is over.
    TempDir dir;
    auto stubborn = process::Child::start(
        {"sh", "-c", "trap '' TERM; touch \"$1\"; exec sleep 30", "sh", (dir / "ready").string()});
    await_file(dir / "ready");
    // The call returns the final status, so it covers the SIGTERM, the 100 ms of grace and the
    // SIGKILL.
    EXPECT_EQ(stubborn.stop(100ms), -SIGKILL);
    EXPECT_FALSE(stubborn.running());
}

TEST(Process, WaitForReturnsNothingWhileTheChildRuns) {
    auto child = process::Child::start({"sleep", "30"});
    // A zero wait only asks for the state, as poll() does below.
    EXPECT_EQ(child.wait_for(0ms), std::nullopt);
    EXPECT_EQ(child.wait_for(20ms), std::nullopt);
    EXPECT_EQ(child.poll(), std::nullopt);
    child.kill();
    EXPECT_EQ(child.wait_for(kHangGuard), -SIGKILL);
    child.terminate();  // after the end: nothing to do, no error
    // The status is remembered after reaping, so asking again gives the same answer instead of
    // failing on a child that no longer exists.
    EXPECT_EQ(child.wait(), -SIGKILL);
}

TEST(Process, TerminateFromAnotherThreadEndsAReadOrAWait) {
    // One thread reads the output while another terminates the child once it is under way.
    std::promise<void> under_way;
    process::Options options;
    options.timeout = kHangGuard;
    options.on_stdout_line = [&](std::string_view line) {
        // A promise can be fulfilled only once and a second call would throw; the script prints
        // "ready" a single time.
        if (line == "ready") under_way.set_value();
    };
    auto reading = process::Child::start({"sh", "-c", "echo ready; exec sleep 30"}, options);
    std::thread stopper([&] {
        // "ready" is reported from within communicate(), so the signal is sent while the other
        // thread is truly reading.
        under_way.get_future().wait();
        reading.terminate();
    });
    const auto result = reading.communicate();
    stopper.join();
    EXPECT_EQ(result.exit_code, -SIGTERM);

    auto waiting = process::Child::start({"sleep", "30"});
    // The async policy forces a separate thread; a deferred call would not start until get().
    // Whether terminate() comes before or after wait() begins is left open, and both orders must
    // end in -SIGTERM.
    std::future<int> waited = std::async(std::launch::async, [&] { return waiting.wait(); });
    waiting.terminate();
    EXPECT_EQ(waited.get(), -SIGTERM);

    // Racing a wait against terminate around a child's end never errs nor signals a stranger.
    for (int i = 0; i < 50; ++i) {
        auto brief = process::Child::start({"true"});
        std::thread racer([&] { brief.terminate(); });
        const int code = brief.wait();
        racer.join();
        // Either the program finished first or the signal did; anything else means the race
        // disturbed the status.
        EXPECT_TRUE(code == 0 || code == -SIGTERM) << code;
        brief.terminate();
        brief.kill();
    }
}

TEST(Process, StartFailuresAreOsErrorsWithTheirErrno) {
    TempDir dir;
    // Readable and writable but without an execute bit, so the failure is EACCES, not ENOENT.
    write_file(dir / "not-executable.sh", "#!/bin/sh\necho hi\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(dir / "a-directory");
    struct Case {
        process::Command command;
        int error_number;
    };
    // Even root may not exec a file without any execute bit.
    const std::vector<Case> cases = {
        {{"larkmoor-no-such-program-xyz"}, ENOENT},
        {{"/nonexistent/dir/program"}, ENOENT},
        {{(dir / "not-executable.sh").string()}, EACCES},
        {{(dir / "a-directory").string()}, EACCES},
    };
    for (const auto& c : cases) {
        try {
            process::Child::start(c.command);
            ADD_FAILURE() << "started " << c.command[0];
        } catch (const OsError& e) {
            EXPECT_EQ(e.error_number(), c.error_number) << c.command[0] << ": " << e.what();
            // The message must name the program, as the errno text alone would not say what failed
            // to start.
            EXPECT_NE(std::string(e.what()).find(c.command[0]), std::string::npos) << e.what();
        }
    }

    process::Options missing_dir;
    missing_dir.cwd = dir / "no-such-dir";
    try {
        process::run({"true"}, missing_dir);
        ADD_FAILURE() << "ran in a missing directory";
    } catch (const OsError& e) {
        // ENOENT alone could equally mean a missing program, so the next check demands the
        // directory's name in the message.
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("no-such-dir"), std::string::npos) << e.what();
    }
    // With no program name there is nothing to hand to the system, so this is an argument error
    // and not an OsError.
    EXPECT_THROW(process::Child::start({}), std::invalid_argument);
}

TEST(Process, WhichFindsExecutableFilesOnly) {
    const auto found_sh = process::which("sh");
    ASSERT_TRUE(found_sh.has_value());
    EXPECT_EQ(found_sh->filename(), "sh");
    // A name containing a slash is taken as a path and comes back unchanged.
    EXPECT_EQ(process::which("/bin/sh"), fs::path("/bin/sh"));
    EXPECT_EQ(process::which("larkmoor-no-such-program-xyz"), std::nullopt);
    EXPECT_EQ(process::which(""), std::nullopt);

    TempDir first;
    TempDir second;
    write_file(first / "tool", "#!/bin/sh\n", fs::perms::owner_read);  // not executable: skipped
    write_file(second / "tool", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(first / "data", "plain\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(first / "subdir");
    // Directories carry execute bits too, so testing permissions alone would accept this one;
    // which() must also look at the file type.
    fs::permissions(first / "subdir", fs::perms::owner_all);
    // The directory with the unusable "tool" comes first, so the search has to go on past it.
    // Declared after both directories, this object restores PATH before they are removed.
    ScopedEnv path("PATH", first.path().string() + ":" + second.path().string());
    EXPECT_EQ(process::which("tool"), second / "tool");
    EXPECT_EQ(process::which("data"), std::nullopt);
    EXPECT_EQ(process::which("subdir"), std::nullopt);
}

TEST(Process, ExtraEnvironmentIsLaidOverOurs) {
    ScopedEnv inherited("LARKMOOR_PROCESS_T_INHERITED", "yes");
    ScopedEnv overridden("LARKMOOR_PROCESS_T_OVERRIDDEN", "parent");
    process::Options options;
    // The second value contains an equals sign itself; only the first one in an entry separates
    // name from value.
    options.env = {{"LARKMOOR_PROCESS_T_OVERRIDDEN", "child value"}, {"LARKMOOR_PROCESS_T_NEW", "new=value"}};
    const auto lines = lines_of(process::run({"env"}, options).stdout_text);
    // Counts whole lines, so a result of 1 also rules out a variable being passed twice, once from
    // us and once from the extras.
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("LARKMOOR_PROCESS_T_INHERITED=yes"), 1);
    EXPECT_EQ(count("LARKMOOR_PROCESS_T_OVERRIDDEN=child value"), 1);
    EXPECT_EQ(count("LARKMOOR_PROCESS_T_OVERRIDDEN=parent"), 0);
    EXPECT_EQ(count("LARKMOOR_PROCESS_T_NEW=new=value"), 1);

    // Without extras the child sees our environment as it is now.
    const auto plain = lines_of(process::run({"env"}).stdout_text);
    // The parent's value also shows that the earlier run's extras did not leak into our own
    // environment.
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "LARKMOOR_PROCESS_T_OVERRIDDEN=parent"), 1);
}

TEST(Process, WorkingDirectoryAlsoAnchorsARelativeProgram) {
    TempDir dir;
    write_file(dir / "hello.sh", "#!/bin/sh\necho \"hello from $(pwd -P)\"\n", fs::perms::owner_all);
    process::Options options;
    options.cwd = dir.path();
    const std::string canonical = fs::canonical(dir.path()).string();
    EXPECT_EQ(process::run({"pwd", "-P"}, options).stdout_text, canonical + "\n");
    // The name resolves against the child's directory; the script exists only there, not where the
    // tests run.
    EXPECT_EQ(process::run({"./hello.sh"}, options).stdout_text, "hello from " + canonical + "\n");
}

TEST(Process, ChildGetsNullInputAndNoDescriptorsOfOurs) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
    // A descriptor someone opened without O_CLOEXEC, at a number no child opens by itself.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 77 would pass into a child unless
    // the process layer closes it.
    ASSERT_EQ(::dup2(stray, 77), 77);
    ::close(stray);

    const auto input = process::run({"readlink", "/proc/self/fd/0"});
    EXPECT_EQ(input.stdout_text, "/dev/null\n");
    // cat ends only at end of input. With our own stdin passed on, it could wait there until the
    // hang guard.
    EXPECT_EQ(sh("cat; echo end").stdout_text, "end\n");  // reads end of input at once
    // ls holds 0..2 and the directory it lists, nothing else.
    EXPECT_EQ(process::run({"ls", "/proc/self/fd"}).stdout_text, "0\n1\n2\n3\n");
    ::close(77);
}

TEST(Process, DiscardedAndInheritedStreams) {
    TempDir dir;
    // Points a standard descriptor at a file and returns a duplicate of the original, which
    // restore() needs to undo it. The file's first descriptor can be closed at once, as the
    // redirected one keeps the file open.
    const auto redirect = [](int fd, const fs::path& file) {
        const int saved = ::dup(fd);
        const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(target, fd);
        ::close(target);
        return saved;
    };
    const auto restore = [](int fd, int saved) {
        ::dup2(saved, fd);
        ::close(saved);
    };
    const auto read_all = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    process::Options options;
    options.stdout_mode = process::Output::discard;
    options.stderr_mode = process::Output::inherit;
    // Text still buffered from earlier output would otherwise be flushed into the files once the
    // descriptors have moved.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = redirect(STDOUT_FILENO, dir / "our-stdout");
    const int saved_err = redirect(STDERR_FILENO, dir / "our-stderr");
    // No assertions run until both streams are back, so failure messages cannot land in the files
    // being examined.
    const auto result = sh("printf out; printf err >&2", options);
    restore(STDOUT_FILENO, saved_out);
    restore(STDERR_FILENO, saved_err);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "");
    // Discarded output must be missing here as well as from the result, whereas inherited stderr
    // goes to our descriptor and is not collected.
    EXPECT_EQ(read_all(dir / "our-stdout"), "");
    EXPECT_EQ(read_all(dir / "our-stderr"), "err");
}

TEST(Process, FormatCommandQuotesWhatNeedsIt) {
    // Plain words stay bare. A space or an empty argument calls for double quotes, and quotes
    // inside are escaped with a backslash, so the argument boundaries remain visible.
    EXPECT_EQ(process::format_command({"ffmpeg", "-i", "my file.mp4", "", "say \"hi\""}),
              R"(ffmpeg -i "my file.mp4" "" "say \"hi\"")");
}
