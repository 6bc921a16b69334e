#pragma once
// A digest computed on a thread of its own, so that checking a download costs no time on the
// thread that receives it: pieces are copied into a bounded queue and hashed behind.
#include "platform/content_digest.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace larkmoor::models {

class BackgroundDigest {
public:
    explicit BackgroundDigest(content_digest::Digest digest);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Queues a copy of `data`; waits while the queue is full.
    void update(std::string_view data);
    // Waits for everything queued, then returns the digest in hexadecimal.
    std::string hex();

private:
    void run();

    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
    content_digest::Digest digest_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace larkmoor::models
