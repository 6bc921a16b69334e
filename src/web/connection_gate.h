#pragma once
// Keeps connections off the request threads until their request has arrived. A request thread is
// taken only once a connection has delivered its header and, when it sends a body, the whole body
// or its first `body_prefetch` bytes; until then, and between the requests of a kept-alive
// connection, one poll thread watches it. A header that takes too long, a kept-alive connection
// idle too long, or a body that falls behind its pace (body_pace.h) is closed, the body with a
// 408 answer. A peer holding too many connections loses its oldest waiting one to each new one,
// and one peer address keeps at most `busy_per_peer` request threads busy: its further requests
// wait in the gate for one of its own threads to come free. So idle, half-sent or trickling
// connections, however many, never keep other requests waiting, and no single peer can take
// every thread.
#include "platform/sockets.h"
#include "web/body_pace.h"
#include "web/request_arrival.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class ThreadPool;
}

namespace larkmoor::web {

struct ConnectionLimits {
    // From a request's first byte to the blank line that ends its header.
    std::chrono::milliseconds header_timeout{5000};
    // A new or kept-alive connection that sends nothing for this long is closed.
    std::chrono::milliseconds idle_timeout{10000};
    // Connections one peer address may hold open at once: beyond it each new connection closes the
    // peer's oldest waiting one, an idle one first. Connections whose request is in (being served,
    // or queued for a thread) are never closed to make room, nor is the newcomer refused for them...
    std::size_t per_peer = 32;
    // ...unless the peer holds this many open connections in all.
    std::size_t per_peer_ceiling = 128;
    // Request threads one peer address may keep busy; never more than a third of the pool.
    std::size_t busy_per_peer = 16;
    // A header longer than this goes to a request thread as it is, which refuses it.
    std::size_t max_header_bytes = 64 * 1024;
    // Requests one connection may carry before it is closed.
    std::size_t requests_per_connection = 1000;
    // A body may take this long before it must keep up with `body_min_rate` (bytes per second),
    // and may never stay quiet longer than `body_stall`.
    std::chrono::milliseconds body_grace{10000};
    std::uint64_t body_min_rate = 4096;
    std::chrono::milliseconds body_stall{20000};
    // Body bytes that must have arrived before a request takes a thread (unless the body is
    // smaller): a body that cannot send this much quickly never holds a thread.
    std::size_t body_prefetch = 64 * 1024;
};

// A connection whose request has arrived, handed to a request thread.
struct ReadyConnection {
    sockets::Handle socket{};
    std::string buffered;  // bytes read from the socket and not yet consumed
    BodyPace pace;         // of the current request's body; reads on the request thread go on with it
    bool stalled = false;  // set by whoever reads the body once it has fallen behind its pace
    bool close_after_answer = false;  // set by the request thread: no other request may follow
};

class ConnectionGate {
public:
    // Serves one request on `connection`, whose header is in `buffered`; `last` asks it to close
    // the connection after its answer. Returns whether the connection may carry another request;
    // `connection.buffered` is left holding what it read beyond that request.
    using ServeOne = std::function<bool(ReadyConnection& connection, bool last)>;

    // `stalled_answer` is sent, as it is, to a connection whose body fell behind its pace before
    // the request took a thread.
    ConnectionGate(ServeOne serve, std::size_t threads, ConnectionLimits limits = {}, std::string stalled_answer = {});
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Takes over a freshly accepted socket (the gate closes it).
    void admit(sockets::Handle socket);
    // Closes every waiting connection and waits for the requests being served. Any number of
    // threads may call it; each returns once the gate has stopped.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    struct Waiting {
        ReadyConnection connection;
        std::string peer;
        Clock::time_point deadline;
        Clock::time_point since;  // of the last look at the body's pace
        std::uint64_t order = 0;  // admission order, for eviction
        std::size_t served = 0;
        bool in_body = false;   // the header is in; the body is awaited at its pace
        bool evicted = false;   // to be closed by the poll thread, which may be watching it
    };
    struct Peer {
        std::size_t open = 0;  // connections, waiting, queued or being served
        std::size_t busy = 0;  // of them handed to a request thread
        std::size_t evicted = 0;  // of them marked to make room, not yet closed by the poll thread
        std::deque<Waiting> queued;  // requests in, waiting for one of the peer's threads
    };
    enum class Step { wait, ready, close, stalled };

    void poll_loop();
    void wake();
    // Reads what the socket has and says what the connection needs next.
    Step advance(Waiting& waiting, Clock::time_point now);
    // What a connection whose buffer holds `arrival` needs next; starts the body's pace as the
    // header completes.
    Step settle(Waiting& waiting, const RequestArrival& arrival, std::size_t new_bytes, Clock::time_point now);
    bool is_ready(const RequestArrival& arrival) const;
    // Hands a request that has arrived to a thread of its peer's share, or queues it for one.
    void dispatch(Waiting waiting);
    void hand_over(Waiting waiting);
    void serve(Waiting waiting);
    void release_thread(const std::string& peer);
    void evict_for(const std::string& peer);
    void close_connection(sockets::Handle socket, const std::string& peer);
    void answer_stalled(sockets::Handle socket);
    RequestArrival arrival_of(const Waiting& waiting) const;

    ServeOne serve_;
    ConnectionLimits limits_;
    std::string stalled_answer_;
    std::unique_ptr<httplib::ThreadPool> pool_;

    std::mutex mutex_;
    std::map<sockets::Handle, Waiting> waiting_;
    std::map<std::string, Peer> peers_;
    std::uint64_t next_order_ = 0;
    bool stopping_ = false;
    std::once_flag stop_once_;
    sockets::Wakeup wakeup_;
    std::thread poller_;
};

}  // namespace larkmoor::web
