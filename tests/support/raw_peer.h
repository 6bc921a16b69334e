#pragma once
// A bare TCP client of 127.0.0.1 for what a client library would not do: connect from another
// loopback address (another peer to the server), send a request in pieces or never finish it,
// and watch what the server sends and when it closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace larkmoor::test_support {

class RawPeer {
public:
    RawPeer(int port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawPeer() { close(); }
    RawPeer(RawPeer&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_), ended_(other.ended_),
          received_(std::move(other.received_)) {}
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    RawPeer& operator=(RawPeer&&) = delete;

    bool connected() const { return connected_; }

    // Sends all of `bytes`; false once the server no longer takes them.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Takes in what has arrived, without waiting; true once the server has closed the connection
    // (end of stream or reset).
    bool closed() {
        char buffer[4096];
        while (!ended_) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received_.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended_ = true;
            } else {
                break;
            }
        }
        return ended_;
    }

    // Waits until the server closes the connection or `limit` passes; true when it closed.
    bool wait_closed(std::chrono::milliseconds limit) {
        return wait_until([] { return false; }, limit);
    }

    // Waits until what the server sent holds `text` (true), or it closed, or `limit` passed.
    bool wait_received(std::string_view text, std::chrono::milliseconds limit) {
        wait_until([&] { return received_.find(text) != std::string::npos; }, limit);
        return received_.find(text) != std::string::npos;
    }

    // Everything received so far.
    const std::string& received() const { return received_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Takes in what arrives until `done()`, the end of the connection, or `limit`; true at the end.
    template <class Done>
    bool wait_until(Done done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed() && !done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        return ended_;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::string received_;
};

// The status of the first answer in `received` ("HTTP/1.1 408 Request Timeout" gives 408); 0 when
// there is none.
inline int first_status(std::string_view received) {
    if (received.substr(0, 7) != "HTTP/1." || received.size() < 12) return 0;
    return std::stoi(std::string(received.substr(9, 3)));
}

}  // namespace larkmoor::test_support
