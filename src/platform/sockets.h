#pragma once
// The few socket operations the HTTP server's connection handling needs, the same on every
// system: BSD sockets here, Winsock on Windows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace larkmoor::sockets {

#ifdef _WIN32
using Handle = std::uintptr_t;  // SOCKET
#else
using Handle = int;
#endif

// Shuts both directions down and closes.
void close(Handle socket);

// The numeric address of the other end (or of this end); "" when unknown.
std::string peer_address(Handle socket);
// Address and port of either end; false when unknown.
bool address_of(Handle socket, bool peer, std::string& ip, int& port);

// Sends small answers at once instead of waiting for the client's delayed acknowledgement.
void set_no_delay(Handle socket);
// Lets a restarted server take its port again at once, but never a port another server holds.
void set_reuse_address(Handle socket);
// Listens again on a bound socket with the system's largest queue.
void widen_backlog(Handle socket);

// Reads what has arrived without waiting: >0 bytes, 0 at the end, -1 on failure; `would_block`
// tells "nothing there yet" from a failure.
long receive_available(Handle socket, char* buffer, std::size_t size, bool& would_block);
// Reads (waiting) and sends; -1 on failure. A peer that went away never raises a signal.
long receive(Handle socket, char* buffer, std::size_t size);
long send(Handle socket, const char* data, std::size_t size);
// Sends what fits without waiting: the bytes sent, or -1.
long send_available(Handle socket, const char* data, std::size_t size);

enum class Direction { read, write };
// Whether the socket became ready (or failed, or was hung up) within `timeout_ms`.
bool wait(Handle socket, Direction direction, int timeout_ms);

struct Watched {
    Handle socket;
    bool ready = false;
};
// Waits until any of `watched` can be read (or `wake` was signalled) or `timeout_ms` passes;
// marks the ready ones.
void wait_readable(std::vector<Watched>& watched, int timeout_ms);

// Wakes a thread waiting in wait_readable from any other thread.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void signal();
    // The socket to watch; drain() after it became ready.
    Handle watched() const { return read_end_; }
    void drain();

private:
    Handle read_end_;
    Handle write_end_;
};

// Whether something on this machine accepts connections on the loopback `port`.
bool loopback_port_in_use(int port);

// The error number of the last failed socket call (errno, or Winsock's code).
int last_error();

}  // namespace larkmoor::sockets
