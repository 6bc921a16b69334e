/*
 * Creates the file with mkostemps, which picks the unique name and opens the file in one step. The
 * descriptor lives until close or the destructor, which then unlinks the path.
 */
#include "platform/temporary_file.h"

#include "core/os_error.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace larkmoor {

TemporaryFile::TemporaryFile(const std::string& suffix) {
    std::string pattern = (std::filesystem::temp_directory_path() / "larkmoor-").string() + "XXXXXX" + suffix;
    // mkostemps replaces the six X's in place, so it needs a writable, terminated buffer; the
    // suffix length tells it where they end.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, pattern);
    path_ = name.data();
}

TemporaryFile::~TemporaryFile() {
    close();
    ::unlink(path_.c_str());
}

void TemporaryFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_.string());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void TemporaryFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace larkmoor
