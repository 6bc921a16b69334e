/* Test-only: starts a program with USERPROFILE pointing at a test's own folder (Wine sets it from
   its prefix for processes started from Linux, but passes a parent's environment on to children),
   waits for it and returns its exit status. Interrupt and terminate are passed on as Ctrl+C. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static PROCESS_INFORMATION child;

static BOOL WINAPI on_console_event(DWORD event) {
    (void)event;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fwprintf(stderr, L"usage: profile_launcher PROFILE PROGRAM [ARGS...]\n");
        return 2;
    }
    SetEnvironmentVariableW(L"USERPROFILE", argv[1]);
    /* The command line after our own first argument, kept as it was written. */
    wchar_t* line = GetCommandLineW();
    int skipped = 0;
    int quoted = 0;
    while (*line && skipped < 2) {
        if (*line == L'"') quoted = !quoted;
        else if (*line == L' ' && !quoted) {
            while (*line == L' ') ++line;
            ++skipped;
            continue;
        }
        ++line;
    }
    STARTUPINFOW startup = {sizeof startup};
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        fwprintf(stderr, L"profile_launcher: cannot start %ls (error %lu)\n", line, GetLastError());
        return 127;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    return (int)status;
}
