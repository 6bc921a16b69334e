#pragma once
// The removed_files table: paths of files the user took out of the library while they stayed on
// disk, so that following the library folders does not bring them back. An import of the file
// takes it in again.
#include <string>
#include <vector>

namespace larkmoor::dao {

// Remembers each path; one remembered already keeps its first date.
void remember_removed_files(const std::vector<std::string>& paths);
bool is_removed_file(const std::string& path);
// The file is wanted again (imported by the user).
void forget_removed_file(const std::string& path);
int forget_all_removed_files();

}  // namespace larkmoor::dao
