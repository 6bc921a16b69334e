#pragma once
// What tells one state of a regular file from another: where it lives, its size and when it was
// last written. Work made from a file (a tensor, a thumbnail) is trusted only while this holds.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace larkmoor {

struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (links followed); nothing for anything else, or
// when it cannot be looked at.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);

}  // namespace larkmoor
