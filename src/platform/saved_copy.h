#pragma once
// Saving a copy of a file into a folder the user chose: a safe plain name, a free name beside
// what is already there, and a copy that appears under its name only once it is complete.
#include "platform/opened_file.h"

#include <filesystem>
#include <string>

namespace larkmoor::saved_copy {

// `wanted` made into one plain file name: separators, control characters and the characters
// other systems forbid become "_", leading and trailing dots and blanks go, and a very long name
// is shortened keeping its suffix. Empty when nothing usable is left.
std::string sanitise_file_name(const std::string& wanted);

// Copies `source` (a regular file) into `folder` under `name`, or under "<stem>_<n><suffix>" with
// the first n = 1, 2, ... whose path does not exist yet; keeps permission bits and time stamps.
// The data go to a hidden temporary file in `folder` first, which is renamed into place without
// replacing anything and removed when the copy fails. Returns the path written; throws OsError.
std::filesystem::path copy_into(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& name);
// The same from a file already opened for reading; its bytes and metadata come from that descriptor.
std::filesystem::path copy_into(const OpenedFile& source, const std::filesystem::path& folder, const std::string& name);

// `name` itself for 0, else "<stem>_<counter><suffix>".
std::string numbered_name(const std::string& name, int counter);

// The folder offered for saving: ~/Downloads when it exists, otherwise the home directory.
std::filesystem::path default_save_folder();

}  // namespace larkmoor::saved_copy
