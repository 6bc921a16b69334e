#pragma once
// The desktop mode: the window with its loading page at once, the start-up behind it.

namespace larkmoor::app_core {

// Shows the window and runs its loop until it is closed, then ends the process with status 0
// after asking every running ffmpeg child to terminate. Throws when the window cannot be shown at
// all; returns (having said why) only when this machine lacks the window's web engine, so that
// the caller serves the interface to the user's browser instead.
void run_desktop(int& argc, char**& argv);

}  // namespace larkmoor::app_core
