#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace larkmoor::console {

void attach_to_parent() {
    // Streams that already lead somewhere (a file or pipe the caller set up) are kept.
    const bool has_output = ::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN;
    if (has_output || !::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}

}  // namespace larkmoor::console
