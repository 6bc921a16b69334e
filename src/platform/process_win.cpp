// Children on Windows: CreateProcessW without a console window, the three standard handles as the
// only ones passed on, and pipes read by peeking at both in turn (anonymous pipes cannot be polled).
// There are no signals: terminate() and kill() both end the child with TerminateProcess.
#ifdef _WIN32

#include "core/os_error.h"
#include "platform/process.h"
#include "platform/unique_handle.h"
#include "platform/wide_text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <thread>
#include <utility>

namespace larkmoor::process {
namespace {

// Win32 error codes that callers classify by their POSIX meaning keep it; others carry none.
[[noreturn]] void throw_last_error(const std::string& what) {
    // The code is read before anything else here, because building the message text could make
    // Win32 calls that replace it.
    const DWORD error = ::GetLastError();
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        // CreateProcessW reports ERROR_DIRECTORY for a working directory it cannot use, so that
        // counts as not found as well.
        case ERROR_DIRECTORY: throw_os_error(ENOENT, what);
        case ERROR_ACCESS_DENIED: throw_os_error(EACCES, what);
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH: throw_os_error(ENOEXEC, what);
        default: throw OsError(std::nullopt, "[WinError " + std::to_string(error) + "]: '" + what + "'");
    }
}


// A path built straight from a narrow string would be read in the active code page on Windows.
// Going through char8_t makes it UTF-8, and utf8_text is the way back.
std::filesystem::path utf8_path(const std::string& text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Every child belongs to one job that ends them all when this process ends, however it ends (the
// job's last handle is ours and closes with us). Null where the system refuses a job (then
// children are ended one by one, as elsewhere).
HANDLE children_job() {
    // Made once, on the first call, and the outcome is kept: a refusal is not tried again. The
    // handle is not inheritable, so no child can keep the job alive after us, and it must not be
    // closed earlier, since that would end every child in it.
    static HANDLE job = [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (!created) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ::CloseHandle(created);
            return HANDLE(nullptr);
        }
        return created;
    }();
    return job;
}

// Used only to compare environment names; the block itself keeps the spelling each name came with.
std::wstring upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); });
    return text;
}

// One argument as CommandLineToArgvW (and the C runtime) will read it back.
std::wstring quote_argument(const std::wstring& argument) {
    // Plain text such as C:\dir passes unchanged, since backslashes are special only before a
    // quote. An empty argument must be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            quoted.append(backslashes * 2, L'\\');  // before the closing quote
            break;
        }
        if (*it == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(*it);
    }
    quoted.push_back(L'"');
    return quoted;
}

// Our environment with `extra` laid over it (names compare without regard to case), as the
// double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
    // The two lists serve different steps: the upper-case names filter our own entries, and the
    // finished strings are appended after them. With "Path" in extra, our "PATH=..." is left out
    // and only the new entry remains.
    std::vector<std::wstring> overrides;
    std::vector<std::wstring> names;
    for (const auto& [name, value] : extra) {
        names.push_back(upper(wide_text::from_utf8(name)));
        overrides.push_back(wide_text::from_utf8(name) + L"=" + wide_text::from_utf8(value));
    }
    std::wstring block;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
            const std::wstring text(entry);
            // Entries such as "=C:=C:\dir" start with '=': their name runs to the second '='.
            const std::size_t equals = text.find(L'=', 1);
            const std::wstring name = upper(text.substr(0, equals));
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            block += text;
            block.push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(strings);
    }
    for (const auto& entry : overrides) {
        block += entry;
        block.push_back(L'\0');
    }
    // Each entry already ends in a NUL, so this one closes the block. The result is therefore not
    // empty, which lets start() use an empty string to mean "pass our environment on unchanged".
    block.push_back(L'\0');
    return block;
}

// An inheritable handle for one of the child's standard streams.
UniqueHandle open_null(bool for_writing) {
    // Inheritable from the start, because the handle list given to CreateProcessW accepts only
    // inheritable handles.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle handle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!handle) throw_last_error("NUL");
    return handle;
}

// Hands the child a duplicate of our own stream. The copy can be inheritable and be closed after
// the spawn without touching the original, and stdout and stderr get distinct handles even when
// ours are the same one.
UniqueHandle inherit_own(DWORD which, bool for_writing) {
    const HANDLE own = ::GetStdHandle(which);
    if (!own || own == INVALID_HANDLE_VALUE) return open_null(for_writing);  // a GUI process may have none
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        throw_last_error("DuplicateHandle");
    }
    return UniqueHandle(copy);
}

struct Pipe {
    UniqueHandle read;   // ours, not inherited
    UniqueHandle write;  // the child's, inheritable
};

Pipe make_pipe() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // CreatePipe applies one set of attributes to both ends, so both start out inheritable and the
    // read end is taken back below. Both are owned before that step, so a failure there does not
    // lose them.
    if (!::CreatePipe(&read, &write, &inheritable, 0)) throw_last_error("CreatePipe");
    Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
    if (!::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) throw_last_error("SetHandleInformation");
    return pipe;
}

// Limits inheritance to the listed handles, so handles other threads made inheritable stay ours.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        // The call above has no buffer to fill, so it fails as expected and only stores the size
        // needed. Its result is ignored for that reason; the second call is the one that counts.
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw_last_error("InitializeProcThreadAttributeList");
        initialised_ = true;
        // The list stores a pointer to the handle array, not a copy, so handles_ must not change
        // or move after this.
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            throw_last_error("UpdateProcThreadAttribute");
        }
    }
    ~HandleList() {
        if (initialised_) ::DeleteProcThreadAttributeList(list_);
    }
    // A copy would hold a list_ that still points into the buffer of the first object.
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // must outlive the list
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialised_ = false;
};

// Negative timeouts become 0, a plain check. The top is one below INFINITE, 4294967294 ms or about
// 49.7 days, so that a very long timeout cannot turn into an endless wait.
DWORD wait_milliseconds(std::chrono::milliseconds timeout) {
    const auto clamped = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
    return static_cast<DWORD>(clamped);
}

}  // namespace

// What we hold of a running child. No lock or reaping is needed as on POSIX: while the process
// handle is open, Windows keeps the exit code readable and does not give the pid to another
// process.
struct Child::State {
    UniqueHandle process;
    DWORD pid = 0;
    // Empty when the stream is not captured, has reached its end, or was dropped by
    // close_output(). read_output() runs for as long as one of the two is set.
    UniqueHandle stdout_pipe;
    UniqueHandle stderr_pipe;

    // Waits up to wait_ms and gives nothing if the child is still running. The wait has to come
    // before GetExitCodeProcess, which reports 259 for a running process and could not be told
    // from a child that really exited with 259.
    std::optional<int> exit_code_if_ended(DWORD wait_ms) {
        const DWORD rc = ::WaitForSingleObject(process.get(), wait_ms);
        if (rc == WAIT_TIMEOUT) return std::nullopt;
        if (rc != WAIT_OBJECT_0) throw_last_error("WaitForSingleObject");
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.get(), &code)) throw_last_error("GetExitCodeProcess");
        // Codes above INT_MAX come out negative: 0xC0000005, an access violation, is returned as
        // -1073741819.
        return static_cast<int>(code);
    }

    // Does nothing for a child that has already ended. Otherwise the child's exit code will be 1.
    // TerminateProcess only begins the ending, so a caller that needs the child gone must still
    // wait for it.
    void end() {
        if (exit_code_if_ended(0)) return;
        if (::TerminateProcess(process.get(), 1)) return;
        // Fails with access denied when the child ended meanwhile: nothing left to do then.
        const DWORD error = ::GetLastError();
        // This check makes Win32 calls that may replace the error code, so the one from
        // TerminateProcess was saved first and is put back for throw_last_error.
        if (exit_code_if_ended(0)) return;
        ::SetLastError(error);
        throw_last_error("TerminateProcess");
    }
};

// Defined here because State is complete only in this file; the header can then own it through a
// pointer without knowing its contents.
void Child::StateDeleter::operator()(State* state) const noexcept { delete state; }

// Checks and resolves everything first, then builds the command line, handles and environment, and
// creates the process last. Failures before CreateProcessW thus leave no child behind.
Child Child::start(const Command& command, const Options& options) {
    if (command.empty()) throw std::invalid_argument("process::Child::start: empty command");
    if (options.cwd && !std::filesystem::is_directory(utf8_path(options.cwd->string()))) {
        throw_os_error(ENOENT, options.cwd->string());
    }

    // Resolved here so a missing program is ENOENT and PATHEXT applies; a relative path counts
    // from the child's directory, as on POSIX.
    std::string program = command[0];
    const std::filesystem::path program_path = utf8_path(program);
    // With cwd D:\work, bin\tool becomes D:\work\bin\tool. A bare name such as tool has no parent
    // path and is left for the PATH search.
    if (program_path.has_parent_path() && program_path.is_relative() && options.cwd) {
        program = utf8_text(utf8_path(options.cwd->string()) / program_path);
    }
    // The search uses the PATH of this process; one set in options.env reaches the child but does
    // not affect which program is found.
    const auto resolved = which(program);
    if (!resolved) throw_os_error(ENOENT, command[0]);

    // The first word is command[0] as the caller wrote it, while the resolved path goes in
    // separately as the application name. The string stays non-const because CreateProcessW may
    // write into its buffer.
    std::wstring command_line;
    for (const auto& argument : command) {
        if (!command_line.empty()) command_line.push_back(L' ');
        command_line += quote_argument(wide_text::from_utf8(argument));
    }

    UniqueHandle child_stdin = options.inherit_stdin ? inherit_own(STD_INPUT_HANDLE, false) : open_null(false);
    // These locals hold our copies of the write ends, which must go when start() returns. While
    // any write handle stays open, the pipe does not break and read_output() would not see its
    // end.
    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;
    const auto route = [](Output mode, DWORD own, std::optional<Pipe>& pipe) {
        if (mode == Output::capture) {
            pipe = make_pipe();
            return UniqueHandle();
        }
        return mode == Output::discard ? open_null(true) : inherit_own(own, true);
    };
    UniqueHandle child_stdout = route(options.stdout_mode, STD_OUTPUT_HANDLE, out_pipe);
    UniqueHandle child_stderr = route(options.stderr_mode, STD_ERROR_HANDLE, err_pipe);
    const HANDLE stdout_handle = out_pipe ? out_pipe->write.get() : child_stdout.get();
    const HANDLE stderr_handle = err_pipe ? err_pipe->write.get() : child_stderr.get();
    // Must name the same three handles as the startup structure below, and must live until
    // CreateProcessW has returned, since that structure only points to it.
    const HandleList handle_list({child_stdin.get(), stdout_handle, stderr_handle});

    STARTUPINFOEXW startup{};
    // The size of the whole extended structure, as EXTENDED_STARTUPINFO_PRESENT requires; the
    // attribute list lies beyond the basic part.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_stdin.get();
    startup.StartupInfo.hStdOutput = stdout_handle;
    startup.StartupInfo.hStdError = stderr_handle;
    startup.lpAttributeList = handle_list.get();

    std::wstring environment;
    if (!options.env.empty()) environment = environment_block(options.env);
    const std::wstring application = resolved->wstring();
    const std::wstring cwd = options.cwd ? wide_text::from_path(*options.cwd) : std::wstring();

    // State and the copies are made now because allocating may throw, and after the spawn that
    // would leave a running child without an owner.
    std::unique_ptr<State, StateDeleter> state(new State);
    Command owned_command = command;
    Options owned_options = options;
    PROCESS_INFORMATION info{};
    // Started suspended, so that it is in our job before it can start children of its own.
    const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          environment.empty() ? nullptr : environment.data(), cwd.empty() ? nullptr : cwd.c_str(),
                          &startup.StartupInfo, &info)) {
        throw_last_error(command[0]);
    }
    // Processes the child starts join the same job by default, so they end with us too.
    if (HANDLE job = children_job()) ::AssignProcessToJobObject(job, info.hProcess);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    state->process = UniqueHandle(info.hProcess);
    state->pid = info.dwProcessId;
    if (out_pipe) state->stdout_pipe = std::move(out_pipe->read);
    if (err_pipe) state->stderr_pipe = std::move(err_pipe->read);
    return Child(std::move(owned_command), std::move(owned_options), std::move(state));
}

int Child::pid() const { return static_cast<int>(state_->pid); }

std::optional<int> Child::poll() { return state_->exit_code_if_ended(0); }

// An INFINITE wait cannot time out, so a return without an exception carries a code and the
// dereference holds.
int Child::wait() { return *state_->exit_code_if_ended(INFINITE); }

std::optional<int> Child::wait_for(Duration timeout) { return state_->exit_code_if_ended(wait_milliseconds(timeout)); }

void Child::terminate() { state_->end(); }

void Child::kill() { state_->end(); }

// Returns true once both pipes have ended, at once if nothing was captured, and false at the
// deadline with the pipes still open, so a later call can go on. Chunks are cut wherever the read
// ends, possibly inside a line or character, and the view is valid only during the callback. A
// pipe ends when its last writer closes it, which may be after the child itself has ended.
bool Child::read_output(std::optional<Clock::time_point> deadline, const OnOutput& on_output) {
    std::array<char, 64 * 1024> buffer{};
    while (state_->stdout_pipe || state_->stderr_pipe) {
        if (deadline && Clock::now() >= *deadline) return false;
        bool got_any = false;
        for (UniqueHandle* pipe : {&state_->stdout_pipe, &state_->stderr_pipe}) {
            if (!*pipe) continue;
            DWORD available = 0;
            DWORD got = 0;
            const bool peeked = ::PeekNamedPipe(pipe->get(), nullptr, 0, nullptr, &available, nullptr);
            // ReadFile on an empty pipe would block, and meanwhile the child could fill the other
            // pipe and stall. Reads are capped at the buffer: of 100000 waiting bytes, 65536 are
            // taken now and 34464 on a later round.
            if (peeked && available == 0) continue;
            // A broken pipe means the writers are gone and everything they wrote has been read.
            if (!peeked || !::ReadFile(pipe->get(), buffer.data(), std::min(available, static_cast<DWORD>(buffer.size())), &got,
                                       nullptr)) {
                // When the peek fails, ReadFile is not called, so the error seen here belongs to
                // whichever of the two failed.
                if (::GetLastError() != ERROR_BROKEN_PIPE) throw_last_error("ReadFile");
                pipe->reset();
                continue;
            }
            on_output(pipe == &state_->stderr_pipe, std::string_view(buffer.data(), got));
            got_any = true;
        }
        // Sleeps only when both pipes were quiet, so steady output is read at full speed. The
        // deadline may be overrun by about one such nap.
        if (!got_any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// After this read_output() returns true at once, and a child that goes on writing gets a broken
// pipe error.
void Child::close_output() noexcept {
    state_->stdout_pipe.reset();
    state_->stderr_pipe.reset();
}

std::optional<std::filesystem::path> which(const std::string& program) {
    if (program.empty()) return std::nullopt;
    const auto get_env = [](const wchar_t* name, const wchar_t* fallback) {
        // With no buffer the call returns the length including the NUL, and the second call
        // returns it without: 5, then 4 for C:\a. The resize drops the extra character. The
        // fallback is for a variable that is not set.
        const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (size == 0) return std::wstring(fallback);
        std::wstring value(size, L'\0');
        value.resize(::GetEnvironmentVariableW(name, value.data(), size));
        return value;
    };
    const auto split = [](const std::wstring& list) {
        std::vector<std::wstring> parts;
        std::size_t begin = 0;
        while (begin <= list.size()) {
            std::size_t end = list.find(L';', begin);
            if (end == std::wstring::npos) end = list.size();
            std::wstring part = list.substr(begin, end - begin);
            // Entries may be quoted in PATH, but the quotes are not part of the directory name.
            // "C:\My Tools";;D:\bin gives C:\My Tools and D:\bin, the empty entry being skipped.
            part.erase(std::remove(part.begin(), part.end(), L'"'), part.end());
            if (!part.empty()) parts.push_back(part);
            begin = end + 1;
        }
        return parts;
    };

    const std::filesystem::path name = utf8_path(program);
    std::vector<std::wstring> suffixes;
    if (name.has_extension()) suffixes.emplace_back();  // "ffmpeg.exe" as given first
    // A name without an extension is tried only with these endings, so a plain file called tool is
    // not a match. For tool.exe the order is tool.exe, then tool.exe.COM and so on.
    for (const auto& extension : split(get_env(L"PATHEXT", L".COM;.EXE;.BAT;.CMD"))) suffixes.push_back(extension);
    const auto find_in = [&](const std::filesystem::path& base) -> std::optional<std::filesystem::path> {
        for (const auto& suffix : suffixes) {
            std::filesystem::path candidate = base;
            // Appends the text instead of replacing an extension, so tool.v2 is tried as
            // tool.v2.EXE and not as tool.EXE.
            candidate += suffix;
            std::error_code error;
            // With the error_code form, a candidate that cannot be examined counts as not found
            // instead of throwing.
            if (std::filesystem::is_regular_file(candidate, error)) return candidate;
        }
        return std::nullopt;
    };

    // A name with a directory or drive is looked up only where it points, a relative one from our
    // current directory; start() has already put options.cwd in front where that applies.
    if (name.has_parent_path() || name.has_root_name()) return find_in(name);
    // Directory order wins over suffix order: all endings are tried in one directory before the
    // next. The current directory is not searched unless PATH lists it.
    for (const auto& dir : split(get_env(L"PATH", L""))) {
        if (auto found = find_in(std::filesystem::path(dir) / name)) return found;
    }
    return std::nullopt;
}

}  // namespace larkmoor::process

#endif  // _WIN32
