// How the server takes requests off their connections: when a request has arrived, the pace its
// body must keep, and the server that puts both to work (a stalled body is answered 408 and
// closed, a refused one is closed unread, one peer keeps only its share of the request threads).
#include "support/raw_peer.h"
#include "support/temp_dir.h"
#include "web/app.h"
#include "web/body_pace.h"
#include "web/envelope.h"
#include "web/http_error.h"
#include "web/request_arrival.h"
#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace larkmoor;
using namespace std::chrono_literals;
using larkmoor::test_support::first_status;
using larkmoor::test_support::RawPeer;
using larkmoor::test_support::TempDir;

// Each case hands request_arrival the bytes received so far, in one piece, and checks the whole
// verdict. A true body_complete means there is nothing more to wait for, not that a good body has
// arrived: requests whose body will not be read and broken chunk framing report it too.
TEST(RequestArrival, HeaderAndBodyAsTheyArrive) {
    const std::string post = "POST /api/x HTTP/1.1\r\nHost: h\r\n";
    // Ends with the blank line, so whatever a case appends counts as body. post alone leaves the
    // header open, so that cases can add their own length lines.
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string bytes;
        bool header_complete;
        bool has_body;
        bool complete;
        // Raw bytes after the header, chunk framing included: "5\r\nhello\r\n" counts 3 + 5 + 2 =
        // 10, not 5. Bytes beyond the end of the body, such as the start of a next request, are
        // not counted.
        std::size_t body_bytes;
        std::string what;
        bool expects_continue = false;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: h\r\n", false, false, false, 0, "header unfinished"},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, false, true, 0, "a GET"},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true, false, true, 0, "a GET's body is never read"},
        {post + "Content-Length: 10\r\n\r\n01234", true, true, false, 5, "half a body"},
        {post + "content-length:10\r\n\r\n0123456789GET / HTTP/1.1", true, true, true, 10, "a body, then the next request"},
        {"DELETE /api/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", true, true, false, 2, "a DELETE with a body"},
        {"POST /x HTTP/1.1\nContent-Length: 3\n\nabc", true, true, true, 3, "lines ended by LF alone"},
        {post + "Content-Length: 0\r\n\r\n", true, false, true, 0, "an empty body"},
        // Refused by the server before any body is read.
        {post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", true, false, true, 0, "two lengths"},
        {post + "Content-Length: -5\r\n\r\n", true, false, true, 0, "a negative length"},
        {post + "Content-Length: 12345678901234567890\r\n\r\n", true, false, true, 0, "twenty digits"},
        {chunked + "5\r\nhello\r\n", true, true, false, 10, "chunks without their end"},
        {chunked + "5\r\nhello\r\n0\r\n", true, true, false, 13, "the last chunk without its blank line"},
        {chunked + "5;name=v\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", true, true, true, 37, "chunks, whole"},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n0\r\n\r\n", true, true, true, 5,
         "chunked wins over a length"},
        // Framing that is not chunked coding goes on to be refused at once.
        {chunked + "zz\r\n", true, true, true, 4, "a chunk size that is no number"},
        {chunked + "5\r\nhelloXX", true, true, true, 10, "a chunk longer than it said"},
        {chunked + "1000000000000000\r\n", true, true, true, 18, "a chunk larger than anything taken"},
        {chunked + std::string(2000, '1'), true, true, true, 2000, "a chunk-size line without end"},
        {post + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n", true, true, false, 0, "waiting to be asked", true},
        {std::string(300, 'a'), true, false, true, 0, "a header longer than allowed"},
    };
    for (const Case& c : cases) {
        // The limit of 200 applies to the header alone. The 300 letters without a blank line pass
        // it and count as complete, while the 2000 digits come after a short header and are body
        // bytes.
        const web::RequestArrival a = web::request_arrival(c.bytes, 200);
        EXPECT_EQ(a.header_complete, c.header_complete) << c.what;
        EXPECT_EQ(a.has_body, c.has_body) << c.what;
        EXPECT_EQ(a.body_complete, c.complete) << c.what;
        EXPECT_EQ(a.body_bytes, c.body_bytes) << c.what;
        EXPECT_EQ(a.expects_continue, c.expects_continue) << c.what;
    }
}

// The expected patience is the smaller of two remainders, never below zero: grace plus bytes /
// 1000 minus all the time waited, and 20 s minus the time since bytes last came. After 100000
// bytes and 15 quiet seconds the first is 10 + 100 - 15 = 95 and the second 20 - 15 = 5, so 5 is
// left.
TEST(BodyPace, GraceThenRateThenStall) {
    using Seconds = std::chrono::duration<double>;
    struct Case {
        std::vector<std::pair<double, std::uint64_t>> waits;  // seconds waited, bytes that arrived then
        double patience;
        std::string what;
    };
    // Grace 10 s, at least 1000 bytes a second, never quiet for 20 s.
    const std::vector<Case> cases = {
        {{}, 10, "nothing yet: the grace period"},
        {{{4, 0}}, 6, "silent for a while"},
        {{{10, 0}}, 0, "silent through the grace period"},
        {{{0, 5000}}, 15, "bytes pay for more waiting"},
        {{{1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}}, 10, "keeping the rate"},
        {{{2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}}, 0.005, "a trickle falls behind"},
        {{{2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}}, 0, "a trickle, fallen behind"},
        {{{0, 100000}, {15, 0}}, 5, "far ahead, but quiet"},
        {{{0, 100000}, {25, 0}}, 0, "far ahead, but quiet too long"},
    };
    for (const Case& c : cases) {
        // A pace adds up what it is told, so each case needs a new one.
        web::BodyPace pace(10s, 1000, 20s);
        for (const auto& [waited, bytes] : c.waits) {
            pace.record(std::chrono::duration_cast<web::BodyPace::Duration>(Seconds(waited)), bytes);
        }
        // The tolerance absorbs floating-point rounding, yet still tells the trickle's last 0.005
        // s (10 + 0.005 - 10) from zero.
        EXPECT_NEAR(Seconds(pace.patience()).count(), c.patience, 1e-6) << c.what;
    }
}

namespace {

// An application with a few routes that show what the server did with a request, served on a
// free loopback port with the given limits.
class ServedApp {
public:
    // The routes are added and the port is bound before the serving thread starts, and the
    // constructor returns only once the server runs, so a test can connect right away.
    ServedApp(web::ConnectionLimits limits, int threads) : app_(settings()), server_(app_, threads, false, limits) {
        auto& r = app_.router();
        r.add("POST", "/api/echo", [](web::Request& q) {
            return web::envelope_ok(web::Json(static_cast<std::int64_t>(q.body().size())));
        });
        // Never touches the body, which leaves the server to deal with the unread bytes.
        r.add("POST", "/api/ignore", [](web::Request&) { return web::envelope_ok(); });
        // Throws before the body is read; the status to refuse with comes from the path.
        r.add("POST", "/api/refuse/<int>", [](web::Request& q) -> web::Response {
            throw web::HttpError(std::stoi(q.path_params[0]));
        });
        // The pause comes before the first use of the body and is longer than the 2 s of patience
        // its test allows.
        r.add("POST", "/api/late-reader", [](web::Request& q) {
            std::this_thread::sleep_for(3s);
            return web::envelope_ok(web::Json(static_cast<std::int64_t>(q.body().size())));
        });
        r.add("GET", "/api/quick", [](web::Request&) { return web::envelope_ok(); });
        // Holds its request thread until release(). Waiting gives up the mutex, so further
        // requests can enter and be counted meanwhile.
        r.add("GET", "/api/slow", [this](web::Request&) {
            std::unique_lock lock(mutex_);
            ++entered_;
            // The new count is taken and compared under the lock, so max_inside_ is the highest
            // number of requests that were ever here at the same time.
            max_inside_ = std::max(max_inside_, ++inside_);
            // Tests in wait_entered() and blocked handlers share this condition variable, so all
            // are woken and each checks its own condition again.
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            --inside_;
            return web::envelope_ok();
        });
        // Port 0 lets the system pick a free one, which port() then reports.
        server_.bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.serve(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    // The order matters: handlers blocked in /api/slow can finish only after release(), and the
    // thread must be joined before the members it uses are destroyed.
    ~ServedApp() {
        release();
        server_.stop();
        thread_.join();
    }

    int port() const { return server_.bound_port(); }
    // Waits until `count` requests have entered /api/slow in all.
    bool wait_entered(int count) {
        // entered_ never goes down, so this counts arrivals and not requests still inside. After
        // 10 s it returns false, and the test fails instead of hanging.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
    }
    // The flag stays set, so later requests to /api/slow pass straight through and a second call,
    // as from the destructor, does no harm.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int max_inside() {
        std::lock_guard lock(mutex_);
        return max_inside_;
    }

private:
    // Runs while app_ is being initialised, so it may use only dir_, which is declared before it.
    // The limit of 1048576 bytes is above every length the tests declare, so no request here is
    // refused for its size.
    web::AppSettings settings() {
        web::AppSettings s;
        s.static_dir = dir_ / "dist";
        s.max_content_length = 1 << 20;
        return s;
    }

    // Members are built in this order: app_ needs dir_, and server_ needs app_. The mutex and
    // counters exist before the constructor's body starts the thread.
    TempDir dir_;
    web::App app_;
    web::HttpServer server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int inside_ = 0;
    int max_inside_ = 0;
    bool released_ = false;
};

// Bodies past their first KiB are read on a request thread; `patience` is both their grace and
// how long they may stay quiet.
web::ConnectionLimits body_limits(std::chrono::milliseconds patience) {
    web::ConnectionLimits limits;
    limits.body_grace = patience;
    limits.body_stall = patience;
    limits.body_prefetch = 1024;
    return limits;
}

// Builds the header only. The declared length is independent of what a test then sends, which is
// how a body is left unfinished. Each line in `more` must bring its own line end, because the
// closing blank line follows directly.
std::string post_header(const std::string& path, std::size_t length, const std::string& more = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + more + "\r\n";
}

std::string get_request(const std::string& path) {
    // Asking for the close is what lets status_once_closed() see the end of the answer.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// A connection from `source` that has sent `request`.
RawPeer peer_sending(int port, const char* source, const std::string& request) {
    RawPeer peer(port, source);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(peer.send(request)) << source;
    return peer;
}

std::vector<RawPeer> peers_sending(int port, const char* source, const std::string& request, int count) {
    std::vector<RawPeer> peers;
    for (int i = 0; i < count; ++i) peers.push_back(peer_sending(port, source, request));
    return peers;
}

// The status the server answered once it closed the connection; 0 when it kept it open.
int status_once_closed(RawPeer& peer) {
    return peer.wait_closed(10s) ? first_status(peer.received()) : 0;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches would count as
    // well.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ConnectionGateServer, StalledBodiesAreAnswered408AndClosed) {
    ServedApp served(body_limits(300ms), 9);
    struct Case {
        std::size_t sent;
        std::string what;
    };
    for (const Case& c : std::vector<Case>{{0, "silent, in the gate"},
                                           {10, "a few bytes, in the gate"},
                                           {4096, "past the prefetch, on a request thread"}}) {
        RawPeer peer(served.port());
        // At most 4096 of the 100000 declared bytes are sent, so no case ever completes its body.
        // Only the last one exceeds the 1024 bytes of prefetch and gets as far as a thread.
        ASSERT_TRUE(peer.send(post_header("/api/echo", 100000) + std::string(c.sent, 'x'))) << c.what;
        ASSERT_TRUE(peer.wait_closed(10s)) << c.what;
        EXPECT_EQ(first_status(peer.received()), 408) << c.what << ": " << peer.received();
        const std::string body = peer.received().substr(peer.received().find("\r\n\r\n") + 4);
        EXPECT_EQ(nlohmann::json::parse(body)["message"], "Request Timeout") << c.what;
    }
}

// Its time in a slow endpoint is the server's, not the client's.
TEST(ConnectionGateServer, AnEndpointThatReadsLateDoesNotTimeTheClientOut) {
    // The endpoint sleeps for 3 s, more than the 2 s allowed here, and most of the 512 KiB lies
    // beyond the prefetch. A clock that kept running during the sleep would end in a 408.
    ServedApp served(body_limits(2s), 9);
    httplib::Client client("127.0.0.1", served.port());
    // The client may be stuck in its write while the endpoint sleeps, so its own timeouts have to
    // be well above that pause.
    client.set_write_timeout(30);
    client.set_read_timeout(30);
    auto r = client.Post("/api/late-reader", std::string(512 * 1024, 'b'), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body)["data"], 512 * 1024);
}

TEST(ConnectionGateServer, RefusedBodiesAreNotReadAndTheirConnectionCloses) {
    ServedApp served(body_limits(60s), 9);  // no time limit could explain the close
    for (const int status : {401, 403}) {
        RawPeer peer(served.port());
        // 2048 bytes are more than the prefetch, so the request reaches the endpoint with most of
        // its body still outstanding.
        ASSERT_TRUE(peer.send(post_header("/api/refuse/" + std::to_string(status), 900000) + std::string(2048, 'x')));
        ASSERT_TRUE(peer.wait_closed(5s)) << status << ": the server waits for the rest of the body after " << peer.received();
        EXPECT_EQ(first_status(peer.received()), status) << peer.received();
    }
    // A small body the endpoint did not want is still read past, and the connection goes on.
    RawPeer kept(served.port());
    // Both requests go out in one piece. The second is understood only if exactly the 100 body
    // bytes are skipped, and its "Connection: close" ends the connection for the wait below.
    ASSERT_TRUE(kept.send(post_header("/api/ignore", 100) + std::string(100, 'x') + get_request("/api/quick")));
    ASSERT_TRUE(kept.wait_closed(5s));
    EXPECT_EQ(count_of(kept.received(), "HTTP/1.1 200 OK"), 2u) << kept.received();
}

TEST(ConnectionGateServer, AClientWaitingToBeAskedForItsBodyIsAskedOnce) {
    ServedApp served({}, 9);
    RawPeer peer(served.port());
    ASSERT_TRUE(peer.send(post_header("/api/echo", 5, "Expect: 100-continue\r\nConnection: close\r\n")));
    // The body is held back until the server asks for it, as a client that sends Expect does.
    ASSERT_TRUE(peer.wait_received("HTTP/1.1 100 Continue\r\n\r\n", 5s)) << peer.received();
    ASSERT_TRUE(peer.send("hello"));
    ASSERT_TRUE(peer.wait_closed(5s));
    // Counted after the close, over everything received, so a second 100 sent later would show
    // too.
    EXPECT_EQ(count_of(peer.received(), "100 Continue"), 1u) << peer.received();
    // The interim 100 comes first in the received text, so the final status is searched for
    // instead of taken from the first line.
    EXPECT_NE(peer.received().find("HTTP/1.1 200 OK"), std::string::npos) << peer.received();
    EXPECT_NE(peer.received().find("\"data\":5"), std::string::npos) << peer.received();
}

TEST(ConnectionGateServer, OnePeerKeepsOnlyItsShareOfTheThreads) {
    ServedApp served({}, 9);  // a third of nine threads per peer
    // With a share of 9 / 3 = 3 threads, three of the twelve requests enter the endpoint and nine
    // have to wait.
    std::vector<RawPeer> slow = peers_sending(served.port(), "127.0.0.2", get_request("/api/slow"), 12);
    // The share must be used up before the other requests are sent, or they would prove nothing.
    ASSERT_TRUE(served.wait_entered(3));
    // Another peer is answered at once; the first one's next request waits for its share.
    RawPeer other = peer_sending(served.port(), "127.0.0.3", get_request("/api/quick"));
    EXPECT_EQ(status_once_closed(other), 200) << "another peer's request waits for a thread";
    RawPeer same = peer_sending(served.port(), "127.0.0.2", get_request("/api/quick"));
    served.release();
    for (RawPeer& peer : slow) EXPECT_EQ(status_once_closed(peer), 200);
    EXPECT_EQ(status_once_closed(same), 200);
    // Covers the whole run, including the nine requests that were let in after the release.
    EXPECT_EQ(served.max_inside(), 3);
}

// A peer whose connections are all being served is not locked out by the per-peer limit.
TEST(ConnectionGateServer, ANewConnectionIsNeverRefusedForBusyOnes) {
    web::ConnectionLimits limits;
    limits.per_peer = 3;
    // A third of fifteen threads is five, so the three slow requests leave this peer threads for
    // the newcomer and only the connection limit is tested.
    ServedApp served(limits, 15);
    std::vector<RawPeer> busy = peers_sending(served.port(), "127.0.0.2", get_request("/api/slow"), 3);
    // All three connections must be in service by now, since the test is about busy connections
    // and not idle ones.
    ASSERT_TRUE(served.wait_entered(3));
    RawPeer newcomer = peer_sending(served.port(), "127.0.0.2", get_request("/api/quick"));
    // The slow requests stay blocked until the destructor runs, so this answer cannot have waited
    // for one of them to end.
    EXPECT_EQ(status_once_closed(newcomer), 200) << "closed at once";
}
