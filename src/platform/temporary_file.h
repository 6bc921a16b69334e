#pragma once
// A new, uniquely named file in the system's temporary directory, removed when this goes away.
#include <filesystem>
#include <string>

namespace larkmoor {

class TemporaryFile {
public:
    // Creates the file (mode 0600) with a name ending in `suffix`. Throws OsError.
    explicit TemporaryFile(const std::string& suffix);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Appends bytes; throws OsError.
    void write(const char* data, std::size_t size);
    // Closes the file for writing (readers may open it by path meanwhile anyway).
    void close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace larkmoor
