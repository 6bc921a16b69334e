/*
 * Tries to load each Visual C++ runtime DLL in turn and returns an installation message at the
 * first that fails.
 */
#include "platform/runtime_prerequisites.h"

#include <windows.h>

namespace larkmoor::runtime_prerequisites {

std::optional<std::string> missing_for_inference() {
    for (const wchar_t* name : {L"msvcp140.dll", L"vcruntime140.dll", L"vcruntime140_1.dll"}) {
        // This search covers the application directory, System32 and directories added by the
        // process, but not the current directory or PATH.
        HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (!module) {
            return std::string(
                "The Microsoft Visual C++ Redistributable (x64) is not installed; the models need it. "
                "Install it from https://aka.ms/vs/17/release/vc_redist.x64.exe and start Larkmoor again.");
        }
        ::FreeLibrary(module);
    }
    return std::nullopt;
}

}  // namespace larkmoor::runtime_prerequisites
