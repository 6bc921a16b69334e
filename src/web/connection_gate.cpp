#include "web/connection_gate.h"

#include "core/logging.h"
#include "core/os_error.h"

#include <httplib.h>


#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace larkmoor::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;


}  // namespace


ConnectionGate::ConnectionGate(ServeOne serve, std::size_t threads, ConnectionLimits limits)
    : serve_(std::move(serve)), limits_(limits), pool_(std::make_unique<httplib::ThreadPool>(threads)) {
    poller_ = std::thread([this] {
        try {
            poll_loop();
        } catch (const std::exception& e) {
            logging::log_failure(logging::lasting("app_core"), spdlog::level::critical,
                                 "The connection poller stopped", e);
            throw;
        }
    });
}

ConnectionGate::~ConnectionGate() {
    stop();
}

void ConnectionGate::wake() {
    wakeup_.signal();
}

void ConnectionGate::admit(sockets::Handle socket) {
    sockets::set_no_delay(socket);
    const std::string peer = sockets::peer_address(socket);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            sockets::close(socket);
            return;
        }
        std::size_t& open = per_peer_[peer];
        if (open >= limits_.per_peer) {
            // The peer's oldest connection still waiting for a header makes room; when all of its
            // connections are being served, the newcomer waits for nothing and is closed.
            auto oldest = waiting_.end();
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (it->second.peer == peer && !it->second.evicted &&
                    (oldest == waiting_.end() || it->second.order < oldest->second.order)) {
                    oldest = it;
                }
            }
            if (oldest == waiting_.end()) {
                sockets::close(socket);
                return;
            }
            // The poll thread may be watching it: it closes it itself, between two polls.
            oldest->second.evicted = true;
        }
        ++open;
        Waiting waiting;
        waiting.connection.socket = socket;
        waiting.peer = peer;
        waiting.deadline = Clock::now() + limits_.idle_timeout;
        waiting.order = next_order_++;
        waiting_.emplace(socket, std::move(waiting));
    }
    wake();
}

bool ConnectionGate::header_complete(const std::string& buffered) const {
    return buffered.find("\r\n\r\n") != std::string::npos || buffered.find("\n\n") != std::string::npos ||
           buffered.size() >= limits_.max_header_bytes;
}

bool ConnectionGate::read_available(Waiting& waiting) {
    std::string& buffered = waiting.connection.buffered;
    char chunk[kReadChunk];
    while (buffered.size() < limits_.max_header_bytes) {
        bool would_block = false;
        const long got = sockets::receive_available(waiting.connection.socket, chunk, sizeof chunk, would_block);
        if (got > 0) {
            if (buffered.empty()) waiting.deadline = Clock::now() + limits_.header_timeout;
            buffered.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return header_complete(buffered);  // a request sent whole, then half-closed
        return would_block;
    }
    return true;
}

// Called with the lock held, by whoever owns the connection.
void ConnectionGate::close_connection(sockets::Handle socket, const std::string& peer) {
    sockets::close(socket);
    if (auto it = per_peer_.find(peer); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

void ConnectionGate::hand_over(Waiting waiting) {
    auto shared = std::make_shared<Waiting>(std::move(waiting));
    pool_->enqueue([this, shared] { serve(std::move(*shared)); });
}

void ConnectionGate::serve(Waiting waiting) {
    for (;;) {
        bool last = waiting.served + 1 >= limits_.requests_per_connection;
        {
            std::lock_guard lock(mutex_);
            last = last || stopping_;
        }
        bool keep = false;
        try {
            keep = serve_(waiting.connection, last);
        } catch (const std::exception& e) {
            logging::lasting("app_core").error("A connection failed: {}", e.what());
        }
        ++waiting.served;
        std::lock_guard lock(mutex_);
        if (!keep || last || stopping_) {
            close_connection(waiting.connection.socket, waiting.peer);
            return;
        }
        if (header_complete(waiting.connection.buffered)) continue;  // the next request is here already
        waiting.deadline = Clock::now() +
                           (waiting.connection.buffered.empty() ? limits_.idle_timeout : limits_.header_timeout);
        waiting.evicted = false;
        const sockets::Handle socket = waiting.connection.socket;
        waiting_.emplace(socket, std::move(waiting));
        break;
    }
    wake();
}

void ConnectionGate::poll_loop() {
    std::vector<sockets::Watched> watched;
    for (;;) {
        int timeout_ms = 1000;
        watched.clear();
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (stopping_ || it->second.evicted || it->second.deadline <= now) {
                    close_connection(it->first, it->second.peer);
                    it = waiting_.erase(it);
                    continue;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.deadline - now).count();
                timeout_ms = static_cast<int>(std::clamp<long long>(left, 1, timeout_ms));
                watched.push_back(sockets::Watched{it->first});
                ++it;
            }
            if (stopping_) return;
        }
        watched.push_back(sockets::Watched{wakeup_.watched()});
        sockets::wait_readable(watched, timeout_ms);
        if (watched.back().ready) wakeup_.drain();
        watched.pop_back();
        std::lock_guard lock(mutex_);
        for (const sockets::Watched& w : watched) {
            if (!w.ready) continue;
            auto it = waiting_.find(w.socket);
            if (it == waiting_.end() || it->second.evicted) continue;
            if (!read_available(it->second)) {
                close_connection(it->first, it->second.peer);
                waiting_.erase(it);
            } else if (header_complete(it->second.connection.buffered)) {
                Waiting ready_one = std::move(it->second);
                waiting_.erase(it);
                hand_over(std::move(ready_one));
            }
        }
    }
}

void ConnectionGate::stop() {
    // Whoever calls second (a signal's thread and the server's owner) waits for the first to end.
    std::call_once(stop_once_, [this] {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (poller_.joinable()) poller_.join();
        pool_->shutdown();  // the requests being served close their connections as they end
    });
}

}  // namespace larkmoor::web
