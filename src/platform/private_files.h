#pragma once
// The data directory belongs to its user alone: what the program makes there is readable by
// nobody else, whatever the umask the program was started with, and a directory left readable
// by an earlier version is closed at start.
#include <filesystem>
#include <string>

namespace larkmoor::private_files {

// From now on every file and directory this process (and each child it starts) creates is
// readable and writable by its owner only. Called once, before anything is created.
void keep_new_files_private();

// The file-creation mask the process was started with, as an octal text ("022"): what a program
// started for the user (a browser, a file manager) should get back.
std::string started_with_mask();

// `dir` (created with missing parents when absent) open to its owner only, and each file and
// directory directly inside it too. Links are left as they are. Deeper levels are not walked:
// the closed directory already keeps other accounts out of everything below it.
void make_private_directory(const std::filesystem::path& dir);

// Replaces `file` with `content` in one step: readers see the old text or the new one, never a
// part. The file is open to its owner only.
void write_private_file(const std::filesystem::path& file, const std::string& content);

}  // namespace larkmoor::private_files
