#pragma once
// A file system of a few megabytes (tmpfs) mounted over a folder for one test, so that a disk
// can really run full and be freed again. Mounting needs root: without it, or where the mount is
// refused, mounted() is false and why_not() says why, for a GTEST_SKIP.
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace larkmoor::test_support {

class SmallFilesystem {
public:
    // Mounts a tmpfs of `size` ("16m") over `dir`, which must exist.
    SmallFilesystem(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
        if (::geteuid() != 0) {
            why_not_ = "a small file system needs root to be mounted";
            return;
        }
        const auto result = process::run({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "tmpfs", dir.string()});
        if (result.exit_code != 0) {
            why_not_ = "mounting a tmpfs was refused: " + result.stderr_text;
            return;
        }
        mounted_ = true;
    }
    ~SmallFilesystem() {
        // Lazily: a program that still holds a file there lets go of it as it ends.
        if (mounted_) process::run({"umount", "-l", dir_.string()});
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

    // Writes a filler file until the file system has no room left.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + filler().string());
        std::vector<char> block(64 * 1024, 'f');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        ::close(fd);
    }
    // Removes the filler: the space is back.
    void free_space() { std::filesystem::remove(filler()); }

private:
    std::filesystem::path filler() const { return dir_ / "filler"; }

    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace larkmoor::test_support
