#pragma once
// Handing a link or a path to the desktop's own opener: the user's browser, mail program or file
// manager takes it from there.
#include <string>

namespace larkmoor {

// Starts the desktop opener ("xdg-open"; "open" on macOS) with `target` as its one argument,
// without a shell, and returns once it has started; the opener is waited for on a thread of its
// own so that it never lingers as a zombie. `target` must not begin with "-" (the opener would
// take it for an option). Throws OsError when the opener cannot be started.
void open_with_desktop(const std::string& target);

// Shows `file` in the desktop's file manager: selected in it on macOS ("open -R") and Windows
// ("explorer /select,"), elsewhere by opening the folder that holds it with the desktop opener.
// Returns once the file manager has started; it is reaped when it ends. Throws OsError.
void reveal_in_file_manager(const std::string& file);

}  // namespace larkmoor
