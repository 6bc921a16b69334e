/*
 * Implements the socket operations on BSD calls. Reading, sending and waiting start again when a
 * signal interrupts them. The calls that must not wait say so with a flag of their own, so the
 * socket itself can stay in blocking mode. Wakeup is a pipe whose read end goes into the list
 * given to wait_readable: signal writes a byte, the poll returns, and drain empties the pipe
 * before the next wait.
 */
#include "platform/sockets.h"

#include "core/os_error.h"
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace larkmoor::sockets {

// The shutdown ends the connection even if another descriptor still refers to the same socket;
// close alone would only drop this one.
void close(Handle socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

bool address_of(Handle socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int status = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (status != 0) return false;
    return format_address(address, ip, port);
}

void set_no_delay(Handle socket) {
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void set_reuse_address(Handle socket) {
    // Address reuse only: SO_REUSEPORT would let a second server share a port already in use.
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widen_backlog(Handle socket) {
    ::listen(socket, SOMAXCONN);
}

long receive_available(Handle socket, char* buffer, std::size_t size, bool& would_block) {
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        // errno means something only after a negative result, so a read of 0 (end of stream) sets
        // would_block to false.
        would_block = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return static_cast<long>(got);
    }
}

long receive(Handle socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, size, 0);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

long send(Handle socket, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return static_cast<long>(sent);
    }
}

long send_available(Handle socket, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || errno != EINTR) return static_cast<long>(sent);
    }
}

bool wait(Handle socket, Direction direction, int timeout_ms) {
    const short events = direction == Direction::read ? POLLIN : POLLOUT;
    pollfd p{socket, events, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, timeout_ms);
        // A hang-up or error counts as ready, so that the caller's next receive or send meets it
        // instead of a timeout.
        if (ready >= 0 || errno != EINTR) return ready > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

void wait_readable(std::vector<Watched>& watched, int timeout_ms) {
    std::vector<pollfd> polled;
    polled.reserve(watched.size());
    for (const auto& w : watched) polled.push_back(pollfd{w.socket, POLLIN, 0});
    int ready = 0;
    while ((ready = ::poll(polled.data(), polled.size(), timeout_ms)) < 0) {
        if (errno != EINTR) throw_os_error(errno);
    }
    // polled keeps the order of watched, so index i is the same socket in both. Any returned event
    // marks it ready, including POLLHUP and POLLERR, which poll reports unasked.
    for (std::size_t i = 0; i < watched.size(); ++i) watched[i].ready = polled[i].revents != 0;
}

Wakeup::Wakeup() {
    int fds[2];
    // Both ends are non-blocking: signal must not stall on a full pipe, and drain's loop ends when
    // read finds nothing left.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno);
    read_end_ = fds[0];
    write_end_ = fds[1];
}

Wakeup::~Wakeup() {
    ::close(read_end_);
    ::close(write_end_);
}

void Wakeup::signal() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const auto ignored = ::write(write_end_, &byte, 1);
}

void Wakeup::drain() {
    char drain[256];
    while (::read(read_end_, drain, sizeof drain) > 0) {
    }
}

bool loopback_port_in_use(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a completed connect shows a listener; a refused one gives false, as does having no
    // socket to try with.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

int last_error() {
    return errno;
}

}  // namespace larkmoor::sockets
