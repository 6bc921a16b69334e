/*
 * Keeps a running total beside the recorded sizes and stamps each use with a rising tick, by which
 * eviction orders the entries.
 */
#include "library/cache_budget.h"

#include <algorithm>

namespace larkmoor::library {

std::vector<std::int64_t> CacheBudget::add(std::int64_t key, std::uint64_t bytes) {
    // Takes an earlier size off the total first, or a replaced key would count twice.
    remove(key);
    entries_[key] = Entry{bytes, ++tick_};
    total_ += bytes;
    std::vector<std::int64_t> evicted;
    if (total_ <= limit_) return evicted;
    std::vector<std::pair<std::uint64_t, std::int64_t>> by_use;
    by_use.reserve(entries_.size());
    for (const auto& [k, entry] : entries_) {
        if (k != key) by_use.emplace_back(entry.used, k);
    }
    std::sort(by_use.begin(), by_use.end());
    // With limit 100 and sizes 40 and 50, adding 30 makes 120; dropping the older 40 leaves 80 and
    // ends the loop.
    for (const auto& [used, k] : by_use) {
        if (total_ <= limit_) break;
        evicted.push_back(k);
        remove(k);
    }
    return evicted;
}

void CacheBudget::touch(std::int64_t key) {
    if (auto it = entries_.find(key); it != entries_.end()) it->second.used = ++tick_;
}

void CacheBudget::remove(std::int64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    total_ -= it->second.bytes;
    entries_.erase(it);
}

void CacheBudget::clear() {
    entries_.clear();
    total_ = 0;
}

}  // namespace larkmoor::library
