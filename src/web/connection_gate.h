#pragma once
// Keeps connections that have not sent a whole request header off the request threads. A request
// thread is taken only once a connection has delivered its header; until then, and between the
// requests of a kept-alive connection, one poll thread watches it. A header that takes too long,
// or a kept-alive connection idle too long, is closed; a peer holding too many connections loses
// its oldest waiting one to each new one. So idle or half-sent connections, however many, never
// keep other requests waiting.
#include "platform/sockets.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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
    // Connections one peer address may hold open at once.
    std::size_t per_peer = 32;
    // A header longer than this goes to a request thread as it is, which refuses it.
    std::size_t max_header_bytes = 64 * 1024;
    // Requests one connection may carry before it is closed.
    std::size_t requests_per_connection = 1000;
};

// A connection whose request header has arrived, handed to a request thread.
struct ReadyConnection {
    sockets::Handle socket{};
    std::string buffered;  // bytes read from the socket and not yet consumed
};

class ConnectionGate {
public:
    // Serves one request on `connection`, whose header is in `buffered`; `last` asks it to close
    // the connection after its answer. Returns whether the connection may carry another request;
    // `connection.buffered` is left holding what it read beyond that request.
    using ServeOne = std::function<bool(ReadyConnection& connection, bool last)>;

    ConnectionGate(ServeOne serve, std::size_t threads, ConnectionLimits limits = {});
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Takes over a freshly accepted socket (the gate closes it).
    void admit(sockets::Handle socket);
    // Closes every waiting connection and waits for the requests being served. Any number of
    // threads may call it; each returns once the gate has stopped.
    void stop();

private:
    struct Waiting {
        ReadyConnection connection;
        std::string peer;
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t order = 0;  // admission order, for eviction
        std::size_t served = 0;
        bool evicted = false;  // to be closed by the poll thread, which may be watching it
    };

    void poll_loop();
    void wake();
    void hand_over(Waiting waiting);
    void serve(Waiting waiting);
    void close_connection(sockets::Handle socket, const std::string& peer);
    // Reads what the socket has; false when the peer closed or failed.
    bool read_available(Waiting& waiting);
    bool header_complete(const std::string& buffered) const;

    ServeOne serve_;
    ConnectionLimits limits_;
    std::unique_ptr<httplib::ThreadPool> pool_;

    std::mutex mutex_;
    std::map<sockets::Handle, Waiting> waiting_;
    std::map<std::string, std::size_t> per_peer_;  // open connections, waiting or being served
    std::uint64_t next_order_ = 0;
    bool stopping_ = false;
    std::once_flag stop_once_;
    sockets::Wakeup wakeup_;
    std::thread poller_;
};

// The peer address of a connected socket, as text ("" when unknown).

}  // namespace larkmoor::web
