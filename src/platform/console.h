#pragma once
// The text console of a program that opens a window: on Windows the program is a windowed one
// (no console window of its own beside its window), and borrows the console of the shell that
// started it, if any, so that --no-window and its messages still work from a command prompt.
namespace larkmoor::console {

// Attaches standard output and error to the starting shell's console where that is needed.
void attach_to_parent();

}  // namespace larkmoor::console
