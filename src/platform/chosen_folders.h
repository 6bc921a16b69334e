#pragma once
// The folders the user picked in a native folder dialog during this run, kept in memory only:
// copies are saved into those, never into a folder a request names by itself.
#include "platform/saved_copy.h"

#include <filesystem>

namespace larkmoor::chosen_folders {

// Remembers the folder `folder` names now (by identity; nothing when it is not a folder).
void remember(const std::filesystem::path& folder);

// Whether `folder` is one remembered in this run.
bool contains(const saved_copy::FolderIdentity& folder);

// Forgets every folder (for tests).
void forget_all();

}  // namespace larkmoor::chosen_folders
