/*
 * Holds the process-wide rule on files that may not be read, and the parts of opening and reading
 * that need no system calls of their own.
 */
#include "platform/opened_file.h"

#include "platform/file_identity.h"

#include <cerrno>
#include <mutex>

namespace larkmoor {
namespace {

std::mutex g_rule_mutex;
Untouchable g_rule;

}  // namespace

UntouchableFile::UntouchableFile(const std::string& path) :
    OsError(EPERM, "refused to open '" + path + "': it is one of the program's own database files") {}

void set_untouchable_files(Untouchable untouchable) {
    std::lock_guard lock(g_rule_mutex);
    g_rule = std::move(untouchable);
}

bool is_untouchable(std::uint64_t device, std::uint64_t inode) {
    // Copied under the lock but called outside it, so a slow rule blocks nobody and one that calls
    // back into these functions cannot deadlock.
    Untouchable rule;
    {
        std::lock_guard lock(g_rule_mutex);
        rule = g_rule;
    }
    return rule && rule(device, inode);
}

void refuse_untouchable(const std::filesystem::path& path) {
    // Only a regular file can be one of them; what cannot be looked at, the program meets itself.
    const auto identity = regular_file_identity(path);
    if (identity && is_untouchable(identity->device, identity->inode)) throw UntouchableFile(path.string());
}

std::string OpenedFile::read_all() const {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        // The bytes gathered so far are the next offset, so a short read just continues: 100000
        // bytes may arrive as 65536, 34464, then 0.
        const std::size_t got = read_at(bytes.size(), buffer, sizeof buffer);
        if (got == 0) return bytes;
        bytes.append(buffer, got);
    }
}

}  // namespace larkmoor
