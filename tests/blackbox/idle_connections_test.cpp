// Connections that hold the server without asking anything: idle ones and requests whose header
// never ends. However many, other requests are answered at once, and they do not stay forever.
#include "blackbox/hardening_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port from `source` (another loopback address is another peer), with
// `sent` written and nothing more.
int held_connection(int port, const char* source, const std::string& sent) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        (!sent.empty() && ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed `fd` (end of stream or reset).
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}


}  // namespace

TEST(IdleConnections, HeldConnectionsLeaveOtherRequestsAnsweredAndAreClosed) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());

    struct Crowd {
        const char* source;
        std::string sent;
        std::string what;
    };
    // From another peer and from the very address the user's browser uses.
    const std::vector<Crowd> crowds = {
        {"127.0.0.2", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "half-sent, another peer"},
        {"127.0.0.2", "", "idle, another peer"},
        {"127.0.0.1", "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", "half-sent, same peer"},
        {"127.0.0.1", "", "idle, same peer"},
    };
    // The same request on an otherwise quiet server, for comparison.
    const auto quiet = timed_get(app);
    ASSERT_TRUE(quiet);
    std::cout << "[ answered ] nothing held: " << quiet->count() << " us" << std::endl;
    std::vector<int> all_held;
    for (const Crowd& crowd : crowds) {
        std::vector<int> held;
        for (int i = 0; i < 200; ++i) {
            const int fd = held_connection(app.port(), crowd.source, crowd.sent);
            if (fd >= 0) held.push_back(fd);
        }
        ASSERT_EQ(held.size(), 200u) << crowd.what;
        const auto took = timed_get(app);
        ASSERT_TRUE(took) << crowd.what << ": no answer while the connections are held";
        std::cout << "[ answered ] " << crowd.what << ": " << took->count() << " us, "
                  << static_cast<double>(took->count()) / static_cast<double>(std::max<long long>(quiet->count(), 1))
                  << " x the quiet server" << std::endl;
        all_held.insert(all_held.end(), held.begin(), held.end());
    }
    // None of them is kept for long: each is closed, by the time limit or to make room.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::size_t closed = 0;
    while (Clock::now() < deadline) {
        closed = 0;
        for (int fd : all_held) closed += closed_by_server(fd) ? 1 : 0;
        if (closed == all_held.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::cout << "[ closed   ] " << closed << std::endl;
    EXPECT_EQ(closed, all_held.size());
    for (int fd : all_held) ::close(fd);
    EXPECT_TRUE(app.child().running());
}

TEST(IdleConnections, KeptAliveAndPipelinedRequestsAreAllAnswered) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    // Many requests over one kept-alive connection.
    httplib::Client client = app.client();
    client.set_keep_alive(true);
    for (int i = 0; i < 50; ++i) {
        auto r = client.Get("/api/settings");
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->status, 200);
    }
    // Three requests sent in one write, the last in two pieces: three answers, in order.
    const std::string one = "GET /api/settings/language HTTP/1.1\r\nHost: 127.0.0.1\r\n" + app.authorization_line() + "\r\n";
    const int fd = held_connection(app.port(), "127.0.0.1", one + one + "GET /api/nothing HTTP/1.1\r\nHo");
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string rest = "st: 127.0.0.1\r\n" + app.authorization_line() + "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    const std::string answers = read_until_closed(fd);
    ::close(fd);
    std::size_t count = 0;
    for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << answers;
    EXPECT_NE(answers.rfind("HTTP/1.1 404"), std::string::npos) << answers;
}
