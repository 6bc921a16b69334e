#pragma once
// The memory that pictures being decoded at once may hold, shared by everything in the process
// that decodes (the indexer, thumbnails, search uploads, pictures converted for display). A decode
// holds the bytes of the pixels its decoder keeps for as long as it runs; one that would not fit
// beside the others waits for them.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace larkmoor::image_codecs {

class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t bytes) : total_(bytes) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Bytes held for one decode, given back when it goes.
    class Hold {
    public:
        Hold() = default;
        ~Hold() { release(); }
        Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Hold& operator=(Hold&& other) noexcept;
        void release() noexcept;
        explicit operator bool() const noexcept { return budget_ != nullptr; }

    private:
        friend class DecodeBudget;
        Hold(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        DecodeBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    std::uint64_t total() const noexcept { return total_; }
    // Whether `bytes` could ever be held: a decode needing more is refused, not kept waiting.
    bool can_ever_hold(std::uint64_t bytes) const noexcept { return bytes <= total_; }
    // Waits until `bytes` fit beside what is held. The caller has checked can_ever_hold.
    Hold hold(std::uint64_t bytes);
    // The bytes at once when they fit; an empty Hold (holding nothing) when they do not.
    Hold try_hold(std::uint64_t bytes);
    std::uint64_t held() const;

private:
    void give_back(std::uint64_t bytes) noexcept;

    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
};

// The process's budget: a quarter of the memory this process may use, and never less than one
// picture at the pixel limit needs.
DecodeBudget& decode_budget();
// Replaces the process's budget with one of `bytes` (0: the one worked out from memory again);
// for tests, while nothing decodes.
void _set_decode_budget(std::uint64_t bytes);

}  // namespace larkmoor::image_codecs
