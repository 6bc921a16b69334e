#pragma once
// Saving a copy of a file into a folder the user chose: a safe plain name, a free name beside
// what is already there, and a copy that appears under its name only once it is complete.
#include "platform/opened_file.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace larkmoor::saved_copy {

// `wanted` made into one plain file name: separators, control characters and the characters
// other systems forbid become "_", leading and trailing dots and blanks go, and a very long name
// is shortened keeping its suffix. Empty when nothing usable is left.
std::string sanitise_file_name(const std::string& wanted);

// What a folder is, apart from its name: once the name leads to another folder (or a link is put
// in its place), the identity no longer matches.
struct FolderIdentity {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder `folder` names (links followed); nothing when it is not a folder.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder);

// Which folders a copy may go to, by identity.
using FolderCheck = std::function<bool(const FolderIdentity&)>;

// The folder a copy was to go to is not one `allowed` admits.
class FolderNotAllowed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies `source` (a regular file) into `folder` under `name`, or under "<stem>_<n><suffix>" with
// the first n = 1, 2, ... whose name is free; keeps permission bits and time stamps. The folder is
// opened once, and when `allowed` is given and does not admit what was opened, FolderNotAllowed
// is thrown before anything is written. Everything after happens inside that open folder: the
// data go to a new hidden temporary file there (never through a link), which is renamed into
// place without replacing anything and removed when the copy fails. Returns the path written;
// throws OsError.
std::filesystem::path copy_into(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& name, const FolderCheck& allowed = {});
// The same from a file already opened for reading; its bytes and metadata come from that descriptor.
std::filesystem::path copy_into(const OpenedFile& source, const std::filesystem::path& folder, const std::string& name,
                                const FolderCheck& allowed = {});

// `name` itself for 0, else "<stem>_<counter><suffix>".
std::string numbered_name(const std::string& name, int counter);

// The folder offered for saving: ~/Downloads when it exists, otherwise the home directory.
std::filesystem::path default_save_folder();

}  // namespace larkmoor::saved_copy
