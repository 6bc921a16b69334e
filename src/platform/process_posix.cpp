// Children on POSIX systems: posix_spawnp with our pipes as the only descriptors passed on, a
// poll loop over both pipes, and reaping under a lock so a signal never reaches a recycled pid.
#ifndef _WIN32

#include "core/os_error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace larkmoor::process {
namespace {

[[noreturn]] void throw_errno(const std::string& what) { throw_os_error(errno, what); }

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A close-on-exec pipe whose ends stay clear of 0..2, which a process started without standard
// streams may have free: dup2 onto a descriptor's own number would keep it close-on-exec.
Pipe make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw_errno("pipe");
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd* end : {&pipe.read, &pipe.write}) {
        if (end->get() > 2) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) throw_errno("fcntl");
        *end = UniqueFd(moved);
    }
    return pipe;
}

class FileActions {
public:
    FileActions() { check(::posix_spawn_file_actions_init(&actions_)); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void open(int fd, const char* path, int flags) {
        check(::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
    }
    void dup2(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
    void chdir(const std::filesystem::path& dir) {
        check(::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
    }
    void close_from(int lowest) {
        // Descriptors other code opened without O_CLOEXEC must not reach the child either.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
#else
        (void)lowest;
#endif
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    static void check(int rc) {
        if (rc != 0) throw_os_error(rc);
    }
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        check(::posix_spawnattr_init(&attributes_));
        // Signal dispositions and masks we set for ourselves are not the child's business.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
            sigaddset(&defaults, signal);
        }
        check(::posix_spawnattr_setsigmask(&attributes_, &none));
        check(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        check(::posix_spawnattr_setflags(&attributes_, flags));
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    static void check(int rc) {
        if (rc != 0) throw_os_error(rc);
    }
    posix_spawnattr_t attributes_;
};

// Our environment with `extra` laid over it, as "NAME=value" strings.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (!extra.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// A descriptor that becomes readable when the process ends, so waiting needs no polling; none
// where pidfds are missing (old kernels, other systems).
UniqueFd open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));  // close-on-exec by definition
#else
    (void)pid;
#endif
    return {};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno("fcntl");
}

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

#ifdef __linux__
// Where one standard stream of a child started by spawn_ending_with_parent goes: a descriptor
// of ours to put in its place, /dev/null, or (neither) our own stream.
struct StreamPlan {
    int from_fd = -1;
    bool dev_null = false;
};

// Runs in the child between fork and exec: async-signal-safe calls only. Reports a failure as
// its errno on `report_fd` (close-on-exec, so success closes it unwritten).
[[noreturn]] void exec_in_child(pid_t parent, const char* program, char* const* argv, char* const* envp,
                                const std::array<StreamPlan, 3>& streams, const char* cwd, int report_fd) noexcept {
    int error = 0;
    const auto fail = [&](int number) {
        error = number;
        ssize_t ignored = ::write(report_fd, &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) fail(ESRCH);  // the parent ended before the request took hold
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
        ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        const StreamPlan& plan = streams[static_cast<std::size_t>(fd)];
        int source = plan.from_fd;
        if (plan.dev_null) {
            source = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (source < 0) fail(errno);
        }
        if (source >= 0 && ::dup2(source, fd) < 0) fail(errno);
        if (plan.dev_null && source > 2) ::close(source);
    }
    if (cwd && ::chdir(cwd) != 0) fail(errno);
    // Nothing of ours but the report reaches the child, and that closes at exec.
    if (report_fd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U);
    ::execve(program, argv, envp);
    fail(errno);
    ::_exit(127);
}

// fork and exec with the parent-death signal set in between, which posix_spawn cannot do.
pid_t spawn_ending_with_parent(const std::string& program, char* const* argv, char* const* envp,
                               const std::array<StreamPlan, 3>& streams, const std::optional<std::filesystem::path>& cwd) {
    std::array<int, 2> report{};
    if (::pipe2(report.data(), O_CLOEXEC) != 0) throw_errno("pipe");
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    const std::string cwd_text = cwd ? cwd->string() : std::string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        exec_in_child(parent, program.c_str(), argv, envp, streams, cwd ? cwd_text.c_str() : nullptr,
                      report_write.get());
    }
    report_write.reset();
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw_os_error(error, program);
    }
    return pid;
}
#endif

}  // namespace

struct Child::State {
    pid_t pid = -1;
    // Shared with the threads waiting on it, so that reaping may close it while one still polls.
    std::shared_ptr<const UniqueFd> pidfd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    // Guards reaping: while exit_code is empty the pid is still ours (at worst a zombie), so
    // signalling under this lock cannot hit another process.
    std::mutex mutex;
    std::optional<int> exit_code;

    std::optional<int> try_reap() {
        std::lock_guard lock(mutex);
        if (exit_code) return exit_code;
        int status = 0;
        pid_t rc;
        do {
            rc = ::waitpid(pid, &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) throw_errno("waitpid");  // ECHILD: someone else reaped it (SIGCHLD ignored?)
        if (rc == 0) return std::nullopt;
        exit_code = decode_wait_status(status);
        // The descriptor has served its purpose; a handle kept after the end must not hold it.
        pidfd.reset();
        return exit_code;
    }

    void send(int signal) {
        std::lock_guard lock(mutex);
        if (exit_code) return;
        if (::kill(pid, signal) != 0 && errno != ESRCH) throw_errno("kill");
    }

    // Blocks until the process has ended (without reaping) or `deadline` passes.
    void await_end(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::shared_ptr<const UniqueFd> fd;
        {
            std::lock_guard lock(mutex);
            if (exit_code) return;
            fd = pidfd;
        }
        if (fd && *fd) {
            pollfd entry{fd->get(), POLLIN, 0};
            if (::poll(&entry, 1, poll_timeout_ms(deadline)) < 0 && errno != EINTR) throw_errno("poll");
            return;
        }
        // No pidfd: look again after a short nap, never sleeping past the deadline.
        auto nap = std::chrono::milliseconds(poll_timeout_ms(deadline));
        if (!deadline || nap > std::chrono::milliseconds(20)) nap = std::chrono::milliseconds(20);
        std::this_thread::sleep_for(nap);
    }
};

void Child::StateDeleter::operator()(State* state) const noexcept { delete state; }

Child Child::start(const Command& command, const Options& options) {
    if (command.empty()) throw std::invalid_argument("process::Child::start: empty command");
    if (options.cwd) {
        // posix_spawn reports a missing directory as ENOENT too; name the right culprit.
        struct stat info {};
        if (::stat(options.cwd->c_str(), &info) != 0) throw_errno(options.cwd->string());
        if (!S_ISDIR(info.st_mode)) throw_os_error(ENOTDIR, options.cwd->string());
    }

    FileActions actions;
    if (!options.inherit_stdin) actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;
    const auto route = [&](Output mode, int fd, std::optional<Pipe>& pipe) {
        if (mode == Output::capture) {
            pipe = make_pipe();
            actions.dup2(pipe->write.get(), fd);
        } else if (mode == Output::discard) {
            actions.open(fd, "/dev/null", O_WRONLY);
        }
    };
    route(options.stdout_mode, STDOUT_FILENO, out_pipe);
    route(options.stderr_mode, STDERR_FILENO, err_pipe);
    if (options.cwd) actions.chdir(*options.cwd);
    actions.close_from(3);
    const SpawnAttributes attributes;

    std::vector<std::string> arguments = command;
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        environment = merged_environment(options.env);
        envp = pointers_to(environment);
    }

    // Everything that may fail is ready before the spawn: once it succeeds the Child owns the process.
    std::unique_ptr<State, StateDeleter> state(new State);
    Command owned_command = command;
    Options owned_options = options;
    pid_t pid = -1;
    char* const* environment_pointers = envp.empty() ? environ : envp.data();
#ifdef __linux__
    if (options.end_with_parent) {
        // The program is looked up here, before the fork, as posix_spawnp would.
        std::string program = command[0];
        if (program.find('/') == std::string::npos) {
            auto found = which(program);
            if (!found) throw_os_error(ENOENT, command[0]);
            program = found->string();
        }
        const auto plan = [](Output mode, const std::optional<Pipe>& pipe) {
            if (mode == Output::capture) return StreamPlan{pipe->write.get(), false};
            return StreamPlan{-1, mode == Output::discard};
        };
        const std::array<StreamPlan, 3> streams = {StreamPlan{-1, !options.inherit_stdin},
                                                   plan(options.stdout_mode, out_pipe),
                                                   plan(options.stderr_mode, err_pipe)};
        pid = spawn_ending_with_parent(program, argv.data(), environment_pointers, streams, options.cwd);
    } else
#endif
    {
        const int rc = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environment_pointers);
        if (rc != 0) throw_os_error(rc, command[0]);
    }

    state->pid = pid;
    state->pidfd = std::make_shared<UniqueFd>(open_pidfd(pid));
    if (out_pipe) state->stdout_fd = std::move(out_pipe->read);
    if (err_pipe) state->stderr_fd = std::move(err_pipe->read);
    Child child(std::move(owned_command), std::move(owned_options), std::move(state));
    // A failure from here on stops the child on the way out.
    for (const UniqueFd* fd : {&child.state_->stdout_fd, &child.state_->stderr_fd}) {
        if (*fd) set_nonblocking(fd->get());
    }
    return child;
}

int Child::pid() const { return state_->pid; }

std::optional<int> Child::poll() { return state_->try_reap(); }

int Child::wait() {
    while (true) {
        if (auto code = state_->try_reap()) return *code;
        state_->await_end(std::nullopt);
    }
}

std::optional<int> Child::wait_for(Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto code = state_->try_reap()) return code;
        if (Clock::now() >= deadline) return std::nullopt;
        state_->await_end(deadline);
    }
}

void Child::terminate() { state_->send(SIGTERM); }

void Child::kill() { state_->send(SIGKILL); }

bool Child::read_output(std::optional<Clock::time_point> deadline, const OnOutput& on_output) {
    std::array<char, 64 * 1024> buffer{};
    while (state_->stdout_fd || state_->stderr_fd) {
        // Checked on every round: a child that never stops writing must still run out of time.
        if (deadline && Clock::now() >= *deadline) return false;
        std::array<pollfd, 2> entries{};
        std::array<UniqueFd*, 2> fds{};
        nfds_t count = 0;
        for (UniqueFd* fd : {&state_->stdout_fd, &state_->stderr_fd}) {
            if (!*fd) continue;
            entries[count] = pollfd{fd->get(), POLLIN, 0};
            fds[count++] = fd;
        }
        const int ready = ::poll(entries.data(), count, poll_timeout_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (ready == 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i]->get(), buffer.data(), buffer.size());
            if (got > 0) {
                on_output(fds[i] == &state_->stderr_fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            } else if (got == 0) {
                fds[i]->reset();
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw_errno("read");
            }
        }
    }
    return true;
}

void Child::close_output() noexcept {
    state_->stdout_fd.reset();
    state_->stderr_fd.reset();
}

std::optional<std::filesystem::path> which(const std::string& program) {
    const auto executable = [](const std::filesystem::path& candidate) {
        struct stat info {};
        return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
    };
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (executable(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    const char* path_variable = std::getenv("PATH");
    const std::string search = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= search.size()) {
        std::size_t end = search.find(':', begin);
        if (end == std::string::npos) end = search.size();
        // An empty entry means the current directory, as for the shell.
        const std::string dir = end > begin ? search.substr(begin, end - begin) : ".";
        const auto candidate = std::filesystem::path(dir) / program;
        if (executable(candidate)) return candidate;
        begin = end + 1;
    }
    return std::nullopt;
}

}  // namespace larkmoor::process

#endif  // _WIN32
