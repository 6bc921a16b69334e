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

}  // namespace larkmoor
