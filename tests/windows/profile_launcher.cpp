// Test-only: starts a program with USERPROFILE pointing at a test's own folder (Wine sets it from
// its prefix for processes started from Linux, but passes a parent's environment on to children),
// waits for it and returns its exit status. The tests signal the program itself, not this.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {
PROCESS_INFORMATION child;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fwprintf(stderr, L"usage: profile_launcher PROFILE PROGRAM [ARGS...]\n");
        return 2;
    }
    SetEnvironmentVariableW(L"USERPROFILE", argv[1]);
    // The command line after our own first argument, kept as it was written.
    wchar_t* line = GetCommandLineW();
    int skipped = 0;
    bool quoted = false;
    while (*line && skipped < 2) {
        if (*line == L'"') quoted = !quoted;
        else if (*line == L' ' && !quoted) {
            while (*line == L' ') ++line;
            ++skipped;
            continue;
        }
        ++line;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        fwprintf(stderr, L"profile_launcher: cannot start %ls (error %lu)\n", line, GetLastError());
        return 127;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}
