#pragma once
// The bookkeeping of a cache with a total size: which entries it holds, how large each is, and
// which go first when it is over its limit (the one used longest ago). Holds no files itself and
// takes no lock: its owner does both.
#include <cstdint>
#include <map>
#include <vector>

namespace larkmoor::library {

class CacheBudget {
public:
    explicit CacheBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

    // Records `key` as `bytes` large and just used, replacing what was recorded under it. Returns
    // the keys to remove, oldest use first, until the total is within the limit; `key` itself is
    // never among them, so one entry larger than the limit stays until the next one arrives.
    std::vector<std::int64_t> add(std::int64_t key, std::uint64_t bytes);
    // The entry was used now (nothing for a key not recorded).
    void touch(std::int64_t key);
    // Forgets the entry, if any.
    void remove(std::int64_t key);
    void clear();

    bool contains(std::int64_t key) const { return entries_.contains(key); }
    std::uint64_t total_bytes() const { return total_; }
    std::uint64_t limit_bytes() const { return limit_; }

private:
    struct Entry {
        std::uint64_t bytes = 0;
        std::uint64_t used = 0;  // a tick, higher is later
    };
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::uint64_t tick_ = 0;
    std::map<std::int64_t, Entry> entries_;
};

}  // namespace larkmoor::library
