/*
 * Narrows permissions on what exists and on what will be created. The process mask covers new
 * files, make_private_directory() closes a directory and its direct entries, and
 * write_private_file() builds a complete temporary file before renaming it into place. The
 * original mask is kept in an atomic so started_with_mask() can report it later.
 */
#include "platform/private_files.h"

#include "core/os_error.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace larkmoor::private_files {
namespace {

// -1 means that the mask has not been changed yet.
std::atomic<int> g_started_mask{-1};

// Closes one entry of `dir_fd` to other accounts without following a link that stands there.
void close_entry(int dir_fd, const char* name) {
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open. Checking and changing go
    // through this one descriptor, so a name replaced meanwhile cannot redirect the chmod.
    UniqueFd entry(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (entry.get() < 0) return;  // a link, a socket, or gone meanwhile
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // The owner's bits stay as they were: 0755 becomes 0700, and 0555 becomes 0500.
        if ((st.st_mode & 077) != 0) ::fchmod(entry.get(), st.st_mode & 0700);
    } else if (S_ISREG(st.st_mode)) {
        if ((st.st_mode & 077) != 0) ::fchmod(entry.get(), st.st_mode & 0600);
    }
}

}  // namespace

void keep_new_files_private() {
    const mode_t before = ::umask(077);
    int expected = -1;
    // Only the first call stores its value; a second would read back 077 and lose the original
    // mask.
    g_started_mask.compare_exchange_strong(expected, static_cast<int>(before));
}

std::string started_with_mask() {
    const int mask = g_started_mask.load();
    char text[8];
    std::snprintf(text, sizeof text, "%03o", mask < 0 ? 022 : mask & 0777);
    return text;
}

void make_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), dir.string());
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error(errno, dir.string());
    // The directory is closed before its entries are walked, so other accounts are shut out early.
    if (::fchmod(fd.get(), 0700) != 0) throw_os_error(errno, dir.string());
    // closedir() closes the duplicate, leaving `fd` open for the openat() calls in close_entry().
    DIR* listing = ::fdopendir(::dup(fd.get()));
    if (!listing) throw_os_error(errno, dir.string());
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        close_entry(fd.get(), entry->d_name);
    }
    ::closedir(listing);
}

void write_private_file(const std::filesystem::path& file, const std::string& content) {
    // The temporary file sits beside the target because rename() cannot cross file systems;
    // mkostemp() writes the chosen name into this string.
    std::string temporary = file.string() + ".XXXXXX";
    UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) throw_os_error(errno, file.string());
    // errno is passed by value, so the unlink() here cannot overwrite the error being reported.
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        throw_os_error(error, file.string());
    };
    if (::fchmod(out.get(), 0600) != 0) fail(errno);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t put = ::write(out.get(), content.data() + done, content.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        // write() may take only part of the data, so the next round continues after the bytes
        // already written.
        done += static_cast<std::size_t>(put);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(out.get()) != 0) fail(errno);
    // release() gives up ownership first, so the descriptor is not closed a second time.
    if (::close(out.release()) != 0) fail(errno);
    if (::rename(temporary.c_str(), file.c_str()) != 0) fail(errno);
}

}  // namespace larkmoor::private_files
