/*
 * Hashes data on a second thread, fed through a queue. update() and run() share the queue and its
 * byte count under one mutex and wake each other through one condition variable. hex() and the
 * destructor close the queue and join, and run() still hashes what is left.
 */
#include "models/background_digest.h"

namespace larkmoor::models {

BackgroundDigest::BackgroundDigest(content_digest::Digest digest)
    : digest_(std::move(digest)), thread_([this] { run(); }) {}

BackgroundDigest::~BackgroundDigest() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundDigest::update(std::string_view data) {
    std::unique_lock lock(mutex_);
    // The limit is tested before adding, so one piece may pass it: 63 MiB queued plus 2 MiB gives
    // 65.
    changed_.wait(lock, [&] { return queued_bytes_ < kMaxQueuedBytes; });
    queue_.emplace_back(data);
    queued_bytes_ += data.size();
    changed_.notify_all();
}

void BackgroundDigest::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closed, and all hashed
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Hashing is all this thread does; only it touches the digest until it ends.
        digest_.update(piece);
        lock.lock();
        // Subtracted after hashing, so the piece being hashed still counts.
        queued_bytes_ -= piece.size();
        changed_.notify_all();
    }
}

std::string BackgroundDigest::hex() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return digest_.hex();
}

}  // namespace larkmoor::models
