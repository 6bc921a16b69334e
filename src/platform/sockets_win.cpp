/*
 * Implements the socket operations on Winsock, whose calls take a SOCKET and int lengths, hence
 * the casts. Where a call must not wait, a WSAPoll with a zero timeout asks about readiness first.
 * Wakeup is one UDP socket connected to itself: signal sends it a byte, the poll in wait_readable
 * sees it as readable, and drain receives until nothing is left. The functions that create a
 * socket start Winsock first; the others work on a handle that already exists.
 */
#include "platform/sockets.h"

#include "core/os_error.h"
#include "platform/socket_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>

namespace larkmoor::sockets {
namespace {

SOCKET as_socket(Handle socket) { return static_cast<SOCKET>(socket); }

// Winsock needs starting once per process before the first socket call.
void ensure_started() {
    // The function-local static runs the lambda once, even when several threads arrive together. A
    // failed start is not reported here; the socket call that follows fails instead.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

}  // namespace

void close(Handle socket) {
    ::shutdown(as_socket(socket), SD_BOTH);
    ::closesocket(as_socket(socket));
}

bool address_of(Handle socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    int length = sizeof address;
    const int status = peer ? ::getpeername(as_socket(socket), reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(as_socket(socket), reinterpret_cast<sockaddr*>(&address), &length);
    if (status != 0) return false;
    return format_address(address, ip, port);
}

void set_no_delay(Handle socket) {
    const BOOL yes = TRUE;
    ::setsockopt(as_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void set_reuse_address(Handle socket) {
    // On Windows SO_REUSEADDR would let another program take a port in use; the exclusive flag
    // is what keeps it ours, and Windows frees a closed port at once anyway.
    const BOOL yes = TRUE;
    ::setsockopt(as_socket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void widen_backlog(Handle socket) {
    ::listen(as_socket(socket), SOMAXCONN);
}

long receive_available(Handle socket, char* buffer, std::size_t size, bool& would_block) {
    // Winsock has no per-call "don't wait": ask first whether anything can be read.
    WSAPOLLFD p{as_socket(socket), POLLRDNORM, 0};
    // The zero timeout makes this a pure query. A result of 0 means that neither data, the end of
    // the stream nor an error is pending, which is the would_block case.
    const int ready = ::WSAPoll(&p, 1, 0);
    if (ready < 0) {
        would_block = false;
        return -1;
    }
    if (ready == 0) {
        would_block = true;
        return -1;
    }
    // Something is pending, so recv has an answer ready: data, 0 when the peer has closed, or -1
    // for a broken connection.
    would_block = false;
    return ::recv(as_socket(socket), buffer, static_cast<int>(size), 0);
}

long receive(Handle socket, char* buffer, std::size_t size) {
    return ::recv(as_socket(socket), buffer, static_cast<int>(size), 0);
}

long send(Handle socket, const char* data, std::size_t size) {
    return ::send(as_socket(socket), data, static_cast<int>(size), 0);
}

long send_available(Handle socket, const char* data, std::size_t size) {
    // As for reading: ask first whether there is room. Winsock then takes a small answer whole.
    WSAPOLLFD p{as_socket(socket), POLLWRNORM, 0};
    // A failed poll, a full send buffer and a hang-up without room to write all give -1 with
    // nothing sent.
    if (::WSAPoll(&p, 1, 0) != 1 || (p.revents & POLLWRNORM) == 0) return -1;
    return ::send(as_socket(socket), data, static_cast<int>(size), 0);
}

bool wait(Handle socket, Direction direction, int timeout_ms) {
    const SHORT events = direction == Direction::read ? POLLRDNORM : POLLWRNORM;
    WSAPOLLFD p{as_socket(socket), events, 0};
    const int ready = ::WSAPoll(&p, 1, timeout_ms);
    return ready > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

void wait_readable(std::vector<Watched>& watched, int timeout_ms) {
    std::vector<WSAPOLLFD> polled;
    polled.reserve(watched.size());
    for (const auto& w : watched) polled.push_back(WSAPOLLFD{as_socket(w.socket), POLLRDNORM, 0});
    if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms) < 0) {
        throw OsError(::WSAGetLastError(), "Waiting for connections failed");
    }
    // polled was filled in the order of watched, so the index pairs them. Any returned event
    // counts as ready, errors and hang-ups included.
    for (std::size_t i = 0; i < watched.size(); ++i) watched[i].ready = polled[i].revents != 0;
}

// WSAPoll watches sockets only: the wake-up is a datagram a loopback socket sends itself.
Wakeup::Wakeup() {
    ensure_started();
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) throw OsError(::WSAGetLastError(), "Cannot create a wake-up socket");
    // sin_port stays 0, so bind picks a free port. getsockname then reads that port back into
    // addr, and connect aims the socket at its own address, which also limits what it receives to
    // datagrams from there. The steps must keep this order. FIONBIO lets drain end once the queue
    // is empty.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof addr;
    u_long non_blocking = 1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        // Taken before closesocket, which may replace the last error.
        const int error = ::WSAGetLastError();
        ::closesocket(s);
        throw OsError(error, "Cannot set up a wake-up socket");
    }
    // Both members name the same socket, so the destructor closes just one of them.
    read_end_ = write_end_ = static_cast<Handle>(s);
}

Wakeup::~Wakeup() {
    ::closesocket(as_socket(read_end_));
}

void Wakeup::signal() {
    const char byte = 1;
    ::send(as_socket(write_end_), &byte, 1, 0);
}

void Wakeup::drain() {
    char drain[256];
    while (::recv(as_socket(read_end_), drain, sizeof drain, 0) > 0) {
    }
}

bool loopback_port_in_use(int port) {
    // This may run before any Wakeup exists, so it cannot rely on Winsock being started.
    ensure_started();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a completed connect counts as in use; a refused one gives false.
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::closesocket(s);
    return connected;
}

int last_error() {
    return ::WSAGetLastError();
}

}  // namespace larkmoor::sockets
