/*
 * Holds a process-wide, mutex-guarded list of folder identities that grows through remember and is
 * emptied by forget_all.
 */
#include "platform/chosen_folders.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace larkmoor::chosen_folders {
namespace {

std::mutex g_mutex;
std::vector<saved_copy::FolderIdentity> g_folders;

}  // namespace

void remember(const std::filesystem::path& folder) {
    // Looked up before locking, so file system access does not hold up other threads.
    const auto identity = saved_copy::folder_identity(folder);
    if (!identity) return;
    std::lock_guard lock(g_mutex);
    // Search and insertion share one lock, so two threads cannot add the same folder twice.
    if (std::find(g_folders.begin(), g_folders.end(), *identity) == g_folders.end()) g_folders.push_back(*identity);
}

bool contains(const saved_copy::FolderIdentity& folder) {
    std::lock_guard lock(g_mutex);
    return std::find(g_folders.begin(), g_folders.end(), folder) != g_folders.end();
}

void forget_all() {
    std::lock_guard lock(g_mutex);
    g_folders.clear();
}

}  // namespace larkmoor::chosen_folders
