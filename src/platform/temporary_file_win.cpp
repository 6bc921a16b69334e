/*
 * Makes a randomly named file in the temporary directory, writes to it through a C runtime
 * descriptor and deletes it in the destructor. The descriptor is closed before that, since Windows
 * would refuse to delete the file while it is open.
 */
#include "platform/temporary_file.h"

#include "core/os_error.h"
#include "platform/secure_random.h"
#include "platform/wide_text.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

namespace larkmoor {

// A random name, created only if it does not exist yet (no other process can take it between).
TemporaryFile::TemporaryFile(const std::string& suffix) {
    const std::filesystem::path dir = wide_text::to_path(std::filesystem::temp_directory_path().wstring());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = dir / ("larkmoor-" + secure_random::hex(6) + suffix);
        fd_ = ::_wopen(wide_text::from_path(candidate).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
        if (fd_ >= 0) {
            path_ = std::move(candidate);
            return;
        }
        // Only a taken name is worth another try. After 100 of them the constructor gives up with
        // EEXIST.
        if (errno != EEXIST) throw_os_error(errno, candidate.string());
    }
    throw_os_error(EEXIST, (dir / ("larkmoor-*" + suffix)).string());
}

TemporaryFile::~TemporaryFile() {
    close();
    ::_wunlink(wide_text::from_path(path_).c_str());
}

void TemporaryFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        // _write returns an int, so a chunk is at most 1 GiB, which fits. 2.5 GiB goes out as 1, 1
        // and 0.5 GiB if each chunk is taken whole.
        const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
        const int n = ::_write(fd_, data, chunk);
        if (n < 0) throw_os_error(errno, path_.string());
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void TemporaryFile::close() {
    if (fd_ >= 0) {
        ::_close(fd_);
        // -1 turns a second close, such as the destructor's after an explicit one, into a no-op.
        fd_ = -1;
    }
}

}  // namespace larkmoor
