/*
 * Forwards each dialog request to the one installed provider, or throws when there is none.
 */
#include "platform/native_dialogs.h"

#include "platform/chosen_folders.h"

#include <atomic>

namespace larkmoor::native_dialogs {
namespace {

// Not owned: the provider must outlive any call still using it, as withdrawing it does not wait
// for them.
std::atomic<Provider*> g_provider{nullptr};

Provider& provider(const char* what) {
    // Loaded once, so the pointer tested is the one returned even if install() runs meanwhile.
    Provider* p = g_provider.load();
    if (!p) {
        throw Unavailable(std::string("The native ") + what +
                          " picker needs the desktop window, which is not open in this process; type the " +
                          (std::string(what) == "folder" ? "folder path" : "file paths") + " instead");
    }
    return *p;
}

}  // namespace

void install(Provider* p) { g_provider.store(p); }

std::optional<std::string> choose_folder() {
    auto chosen = provider("folder").choose_folder();
    if (chosen) chosen_folders::remember(*chosen);
    return chosen;
}

std::vector<std::string> choose_files(const std::string& filter) { return provider("file").choose_files(filter); }

}  // namespace larkmoor::native_dialogs
