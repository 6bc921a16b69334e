#pragma once
// The application window's native dialogs, reachable from any thread. The desktop window offers
// them while it exists; without a window (headless mode) every call fails with a text meant for
// the user.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkmoor::native_dialogs {

// No window is there to open a dialog on.
class Unavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a window offers. Each call opens the dialog on the window's own loop and blocks the
// calling thread until the user closes it; it must not be called on that loop's thread.
class Provider {
public:
    virtual ~Provider() = default;
    // The chosen folder, or nothing when cancelled.
    virtual std::optional<std::string> choose_folder() = 0;
    // The chosen files (several may be chosen), empty when cancelled. `filter` reads
    // "Name (*.a;*.b)".
    virtual std::vector<std::string> choose_files(const std::string& filter) = 0;
};

// Makes `provider` the window's dialogs for the rest of the process (set once, before the
// window's loop starts; nullptr withdraws it).
void install(Provider* provider);

// Throw Unavailable when no window offers dialogs. A chosen folder is remembered as one copies
// may be saved into (chosen_folders.h).
std::optional<std::string> choose_folder();
std::vector<std::string> choose_files(const std::string& filter);

}  // namespace larkmoor::native_dialogs
