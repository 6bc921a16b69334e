// Request bodies that arrive slowly or never, from many loopback addresses at once: however many,
// the user's own requests are answered at once, and none of them is kept for long. Connections
// being served from the browser's own address do not lock that address out either.
#include "support/raw_peer.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

using namespace larkmoor;
using namespace larkmoor::test_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The line that shows the access token, once the program keeps one beside its data.
std::string authorization_line(const RunningApp& app) {
    std::ifstream in(app.data_dir() / "access_token");
    std::string token;
    std::getline(in, token);
    return token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
}

// The header of an import whose JSON body is `length` bytes long.
std::string import_header(const RunningApp& app, std::size_t length) {
    return "POST /api/media/import/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           authorization_line(app) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

TEST(SlowBodies, TrickledAndSilentBodiesLeaveOtherRequestsAnswered) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    const std::string header = import_header(app, 900000);
    // From eight addresses, so that no per-peer limit alone could hold them off.
    std::vector<RawPeer> trickled;
    std::vector<RawPeer> silent;
    for (int i = 0; i < 110; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 8);
        RawPeer peer(app.port(), source.c_str());
        ASSERT_TRUE(peer.connected()) << source;
        const bool trickles = i % 11 < 6;  // 60 of them
        ASSERT_TRUE(peer.send(trickles ? header + "[" : header));
        (trickles ? trickled : silent).push_back(std::move(peer));
    }
    ASSERT_EQ(trickled.size(), 60u);
    // Each trickling body gets a byte every two seconds; meanwhile GETs are answered at once.
    std::size_t answered = 0;
    std::chrono::microseconds slowest{};
    for (int round = 0; round < 4; ++round) {
        for (RawPeer& peer : trickled) peer.send(" ");
        const auto next_byte = Clock::now() + 2s;
        while (Clock::now() < next_byte) {
            const auto took = timed_get(app);
            ASSERT_TRUE(took) << "no answer while " << trickled.size() + silent.size() << " bodies are held";
            EXPECT_LT(*took, 1s);
            slowest = std::max(slowest, *took);
            ++answered;
            std::this_thread::sleep_for(200ms);
        }
    }
    std::cout << "[ answered ] " << answered << " GETs, the slowest in "
              << slowest.count() << " us" << std::endl;
    // None of them keeps its connection for long; a silent body is told why.
    for (RawPeer& peer : silent) {
        ASSERT_TRUE(peer.wait_closed(30s)) << "a silent body is kept";
        EXPECT_EQ(first_status(peer.received()), 408) << peer.received();
    }
    for (RawPeer& peer : trickled) EXPECT_TRUE(peer.wait_closed(30s)) << "a trickling body is kept";
    EXPECT_TRUE(timed_get(app));
    EXPECT_TRUE(app.child().running());
}

TEST(SlowBodies, BusyConnectionsFromTheBrowsersAddressDoNotLockItOut) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    // 32 requests from 127.0.0.1 being served: each has sent enough of its body to be read, and
    // then waits.
    std::vector<RawPeer> busy;
    for (int i = 0; i < 32; ++i) {
        busy.emplace_back(app.port(), "127.0.0.1");
        ASSERT_TRUE(busy.back().connected());
        ASSERT_TRUE(busy.back().send(import_header(app, 900000) + std::string(100 * 1024, ' ')));
    }
    std::this_thread::sleep_for(500ms);
    auto get = std::async(std::launch::async, [&app] {
        httplib::Client c = app.client();
        c.set_read_timeout(60);
        auto r = c.Get("/api/settings");
        return r ? r->status : -1;
    });
    // Not refused while they are busy; answered once they end.
    if (get.wait_for(1s) == std::future_status::ready) {
        ASSERT_EQ(get.get(), 200) << "the browser's address is locked out";
    } else {
        for (RawPeer& peer : busy) peer.close();
        EXPECT_EQ(get.get(), 200);
    }
    EXPECT_TRUE(app.child().running());
}
