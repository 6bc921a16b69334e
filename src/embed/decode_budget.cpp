/*
 * Counts the bytes that running decodes hold against one process-wide total, and makes a decode
 * wait, or turns it away, when its share does not fit. hold and try_hold add to the count under
 * the mutex and return a Hold; releasing or destroying that Hold passes the same number to
 * give_back, which subtracts it and wakes the waiters. The shared budget is built on the first
 * call of decode_budget.
 */
#include "embed/decode_budget.h"

#include "platform/usable_memory.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace larkmoor::image_codecs {
namespace {

// The largest picture any decoder admits (about 179 million pixels), with an alpha band.
constexpr std::uint64_t kLargestPicture = 2ULL * 89'478'485 * 4;

// With 2 GiB usable, a quarter is 536,870,912 bytes, less than the 715,827,880 of kLargestPicture,
// so the latter becomes the total.
std::uint64_t budget_from_memory() { return std::max(platform::usable_memory_bytes() / 4, kLargestPicture); }

std::mutex g_budget_mutex;
std::unique_ptr<DecodeBudget> g_budget;
// Budgets replaced by a test stay alive: a decode may still hold one of them.
std::vector<std::unique_ptr<DecodeBudget>> g_retired;

}  // namespace

DecodeBudget::Hold& DecodeBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

void DecodeBudget::Hold::release() noexcept {
    // The pointer is cleared as it is read, so a second release, or the destructor after one,
    // gives nothing back twice.
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(bytes_);
}

DecodeBudget::Hold DecodeBudget::hold(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return held_ + bytes <= total_; });
    held_ += bytes;
    return Hold(this, bytes);
}

DecodeBudget::Hold DecodeBudget::try_hold(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (held_ + bytes > total_) return Hold();
    held_ += bytes;
    return Hold(this, bytes);
}

std::uint64_t DecodeBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void DecodeBudget::give_back(std::uint64_t bytes) noexcept {
    {
        std::lock_guard lock(mutex_);
        held_ -= std::min(held_, bytes);
    }
    // Waiters want different amounts: waking just one could pick a decode that still does not fit
    // while a smaller one sleeps on.
    freed_.notify_all();
}

DecodeBudget& decode_budget() {
    std::lock_guard lock(g_budget_mutex);
    if (!g_budget) g_budget = std::make_unique<DecodeBudget>(budget_from_memory());
    return *g_budget;
}

void _set_decode_budget(std::uint64_t bytes) {
    std::lock_guard lock(g_budget_mutex);
    if (g_budget) g_retired.push_back(std::move(g_budget));
    g_budget = std::make_unique<DecodeBudget>(bytes > 0 ? bytes : budget_from_memory());
}

}  // namespace larkmoor::image_codecs
