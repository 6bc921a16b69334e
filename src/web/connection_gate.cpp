#include "web/connection_gate.h"

#include "core/logging.h"
#include "core/os_error.h"

#include <httplib.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace larkmoor::web {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// At most this much is dropped before a close (see drop_input).
constexpr std::size_t kDropBeforeClose = 64 * 1024;

// Never waits: the poll thread must not be held by a client that reads nothing.
bool send_now(sockets::Handle socket, std::string_view bytes) {
    return sockets::send_available(socket, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
}

// Reads and drops what the client has sent, so that closing does not reset the connection and
// lose the answer before the client reads it.
void drop_input(sockets::Handle socket) {
    char chunk[kReadChunk];
    std::size_t dropped = 0;
    bool would_block = false;
    while (dropped < kDropBeforeClose) {
        const long got = sockets::receive_available(socket, chunk, sizeof chunk, would_block);
        if (got <= 0) break;
        dropped += static_cast<std::size_t>(got);
    }
}

}  // namespace

ConnectionGate::ConnectionGate(ServeOne serve, std::size_t threads, ConnectionLimits limits, std::string stalled_answer)
    : serve_(std::move(serve)),
      limits_(limits),
      stalled_answer_(std::move(stalled_answer)),
      pool_(std::make_unique<httplib::ThreadPool>(threads)) {
    limits_.busy_per_peer = std::clamp<std::size_t>(limits_.busy_per_peer, 1, std::max<std::size_t>(1, threads / 3));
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
        Peer& counts = peers_[peer];
        // Connections already marked to make room are as good as closed: a burst of connections
        // faster than the poll thread closes them must not lock the peer out.
        const std::size_t live = counts.open - counts.evicted;
        if (live >= limits_.per_peer_ceiling) {
            sockets::close(socket);
            return;
        }
        if (live >= limits_.per_peer) evict_for(peer);
        ++counts.open;
        Waiting waiting;
        waiting.connection.socket = socket;
        waiting.peer = peer;
        waiting.deadline = Clock::now() + limits_.idle_timeout;
        waiting.order = next_order_++;
        waiting_.emplace(socket, std::move(waiting));
    }
    wake();
}

// Called with the lock held. The peer's oldest idle connection makes room, else its oldest one
// still sending a request; one whose request is in is never taken, so when the peer has none
// waiting the newcomer simply joins the others.
void ConnectionGate::evict_for(const std::string& peer) {
    Waiting* oldest_idle = nullptr;
    Waiting* oldest = nullptr;
    for (auto& [socket, w] : waiting_) {
        if (w.peer != peer || w.evicted) continue;
        if (!oldest || w.order < oldest->order) oldest = &w;
        if (w.connection.buffered.empty() && (!oldest_idle || w.order < oldest_idle->order)) oldest_idle = &w;
    }
    // The poll thread may be watching it: it closes it itself, between two polls.
    if (Waiting* chosen = oldest_idle ? oldest_idle : oldest) {
        chosen->evicted = true;
        ++peers_[peer].evicted;
    }
}

RequestArrival ConnectionGate::arrival_of(const Waiting& waiting) const {
    return request_arrival(waiting.connection.buffered, limits_.max_header_bytes);
}

bool ConnectionGate::is_ready(const RequestArrival& arrival) const {
    return arrival.body_complete || (arrival.has_body && arrival.body_bytes >= limits_.body_prefetch);
}

ConnectionGate::Step ConnectionGate::settle(Waiting& waiting, const RequestArrival& arrival, std::size_t new_bytes,
                                            Clock::time_point now) {
    if (!arrival.header_complete) return Step::wait;
    ReadyConnection& connection = waiting.connection;
    if (!waiting.in_body) {
        // A new request: its body's pace starts with its header.
        connection.pace = BodyPace(limits_.body_grace, limits_.body_min_rate, limits_.body_stall);
        connection.stalled = connection.close_after_answer = false;
        if (is_ready(arrival)) return Step::ready;
        waiting.in_body = true;
        connection.pace.record(BodyPace::Duration::zero(), arrival.body_bytes);
        if (arrival.expects_continue && !send_now(connection.socket, kContinue)) return Step::close;
    } else {
        connection.pace.record(now - waiting.since, new_bytes);
        if (is_ready(arrival)) {
            waiting.in_body = false;
            return Step::ready;
        }
    }
    waiting.since = now;
    const auto patience = connection.pace.patience();
    if (patience <= BodyPace::Duration::zero()) return Step::stalled;
    waiting.deadline = now + patience;
    return Step::wait;
}

ConnectionGate::Step ConnectionGate::advance(Waiting& waiting, Clock::time_point now) {
    std::string& buffered = waiting.connection.buffered;
    const std::size_t before = buffered.size();
    RequestArrival arrival = arrival_of(waiting);
    bool ended = false;
    char chunk[kReadChunk];
    // Never more than the request needs to be ready: the rest of a large body stays in the socket
    // for the request thread.
    while (!is_ready(arrival)) {
        bool would_block = false;
        const long got = sockets::receive_available(waiting.connection.socket, chunk, sizeof chunk, would_block);
        if (got <= 0) {
            ended = !would_block;  // closed or failed
            break;
        }
        if (buffered.empty()) waiting.deadline = now + limits_.header_timeout;
        buffered.append(chunk, static_cast<std::size_t>(got));
        arrival = arrival_of(waiting);
    }
    const Step step = settle(waiting, arrival, buffered.size() - before, now);
    // A request sent whole and then half-closed is still answered.
    return ended && step != Step::ready ? Step::close : step;
}

// Called with the lock held, by whoever owns the connection.
void ConnectionGate::close_connection(sockets::Handle socket, const std::string& peer) {
    sockets::close(socket);
    if (auto it = peers_.find(peer); it != peers_.end() && --it->second.open == 0) peers_.erase(it);
}

void ConnectionGate::answer_stalled(sockets::Handle socket) {
    if (!stalled_answer_.empty()) send_now(socket, stalled_answer_);
    drop_input(socket);
}

void ConnectionGate::dispatch(Waiting waiting) {
    Peer& counts = peers_[waiting.peer];
    if (counts.busy < limits_.busy_per_peer) {
        ++counts.busy;
        hand_over(std::move(waiting));
    } else {
        counts.queued.push_back(std::move(waiting));
    }
}

// Called with the lock held as a request thread lets go of one of `peer`'s connections: the
// peer's next queued request takes its place.
void ConnectionGate::release_thread(const std::string& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    Peer& counts = it->second;
    --counts.busy;
    while (!counts.queued.empty() && (stopping_ || counts.busy < limits_.busy_per_peer)) {
        Waiting next = std::move(counts.queued.front());
        counts.queued.pop_front();
        if (stopping_) {
            sockets::close(next.connection.socket);
            --counts.open;
            continue;
        }
        ++counts.busy;
        hand_over(std::move(next));
    }
    if (counts.open == 0) peers_.erase(it);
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
        const sockets::Handle socket = waiting.connection.socket;
        if (!keep || last || stopping_) {
            release_thread(waiting.peer);
            drop_input(socket);  // an answer sent before the body's end still reaches the client
            close_connection(socket, waiting.peer);
            return;
        }
        const auto now = Clock::now();
        waiting.evicted = false;
        waiting.in_body = false;
        const RequestArrival arrival = arrival_of(waiting);
        const Step step = settle(waiting, arrival, 0, now);
        if (step == Step::ready) continue;  // the next request is here already
        release_thread(waiting.peer);
        if (step != Step::wait) {
            if (step == Step::stalled) answer_stalled(socket);
            close_connection(socket, waiting.peer);
            return;
        }
        if (!arrival.header_complete) {
            waiting.deadline = now + (waiting.connection.buffered.empty() ? limits_.idle_timeout : limits_.header_timeout);
        }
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
                    if (!stopping_ && !it->second.evicted && it->second.in_body) answer_stalled(it->first);
                    if (it->second.evicted) --peers_[it->second.peer].evicted;
                    close_connection(it->first, it->second.peer);
                    it = waiting_.erase(it);
                    continue;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.deadline - now).count();
                timeout_ms = static_cast<int>(std::clamp<long long>(left, 1, timeout_ms));
                watched.push_back(sockets::Watched{it->first});
                ++it;
            }
            if (stopping_) {
                for (auto it = peers_.begin(); it != peers_.end();) {
                    for (Waiting& queued : it->second.queued) sockets::close(queued.connection.socket);
                    it->second.open -= it->second.queued.size();
                    it->second.queued.clear();
                    it = it->second.open == 0 ? peers_.erase(it) : std::next(it);
                }
                return;
            }
        }
        watched.push_back(sockets::Watched{wakeup_.watched()});
        sockets::wait_readable(watched, timeout_ms);
        if (watched.back().ready) wakeup_.drain();
        watched.pop_back();
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (const sockets::Watched& w : watched) {
            if (!w.ready) continue;
            auto it = waiting_.find(w.socket);
            if (it == waiting_.end() || it->second.evicted) continue;
            const Step step = advance(it->second, now);
            if (step == Step::wait) continue;
            if (step == Step::stalled) answer_stalled(it->first);
            if (step == Step::ready) {
                Waiting ready_one = std::move(it->second);
                waiting_.erase(it);
                dispatch(std::move(ready_one));
            } else {
                close_connection(it->first, it->second.peer);
                waiting_.erase(it);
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
