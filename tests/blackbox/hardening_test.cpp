// What the built program refuses: writes from other web sites, peers off the loopback without
// the access token, oversized or deeply nested bodies, and any file but those derived from media.
#include "blackbox/hardening_support.h"
#include "core/config.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

std::string encoded(const std::string& text) { return httplib::detail::encode_query_param(text); }

}  // namespace

TEST(Hardening, WritesFromOtherSitesAreRefusedAndChangeNothing) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    ASSERT_EQ(client.Put("/api/settings/language", R"({"value": "de"})", "application/json")->status, 200);
    Database db(database_file(app.data_dir()));
    const auto id = insert_media(db, {});
    const std::string ids = R"({"ids": [)" + std::to_string(id) + "]}";

    const httplib::Headers form = {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"},
                                   {"Sec-Fetch-Mode", "navigate"}};
    const httplib::Headers no_cors = {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"},
                                      {"Sec-Fetch-Mode", "no-cors"}};
    struct Attempt {
        httplib::Result result;
        std::string what;
    };
    std::vector<Attempt> attempts;
    attempts.push_back({client.Post("/api/settings/reset-index", form, "x=1", "application/x-www-form-urlencoded"),
                        "form reset"});
    attempts.push_back({client.Post("/api/media/batch-delete", no_cors, ids, "text/plain"), "no-cors delete"});
    attempts.push_back({client.Put("/api/settings/language", no_cors, R"({"value": "xx"})", "text/plain"), "put"});
    attempts.push_back({client.Delete(("/api/media/" + std::to_string(id)).c_str(), {{"Origin", "null"}}),
                        "delete from a sandboxed page"});
    attempts.push_back({client.Post("/api/media/import/folder", {{"Sec-Fetch-Site", "same-site"}},
                                    R"({"folder": "/"})", "text/plain"),
                        "import from a sibling site"});
    for (auto& a : attempts) {
        ASSERT_TRUE(a.result) << a.what;
        EXPECT_EQ(a.result->status, 403) << a.what;
        EXPECT_EQ(json_of(a.result)["message"], "Forbidden") << a.what;
    }
    EXPECT_TRUE(row_exists(db, id));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM import_jobs"), 0);
    EXPECT_EQ(get_json(client, "/api/settings/language")["value"], "de");

    // The program's own page, as a browser sends it, and a script without either header.
    const std::string own = "http://127.0.0.1:" + std::to_string(app.port());
    auto same_origin = client.Post("/api/media/batch-delete",
                                   {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}},
                                   ids, "application/json");
    ASSERT_TRUE(same_origin);
    EXPECT_EQ(same_origin->status, 200) << same_origin->body;
    EXPECT_FALSE(row_exists(db, id));
    EXPECT_EQ(client.Put("/api/settings/language", R"({"value": "en"})", "application/json")->status, 200);
}

TEST(Hardening, OversizedDeepAndMalformedBodiesAreRefusedAndTheServerLives) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    const std::string deep = R"({"ids": )" + std::string(60000, '[') + "1" + std::string(60000, ']') + "}";
    auto refused = client.Post("/api/media/batch-delete", deep, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json_of(refused)["success"], false);
    auto deep_setting = client.Put("/api/settings/language",
                                   R"({"value": )" + std::string(65, '[') + std::string(65, ']') + "}", "application/json");
    EXPECT_EQ(deep_setting->status, 400);
    auto nested_enough = client.Put("/api/settings/language",
                                    R"({"value": )" + std::string(63, '[') + std::string(63, ']') + "}", "application/json");
    EXPECT_EQ(nested_enough->status, 200);

    // JSON bodies stop at 1 MiB; the padding keeps the body valid JSON.
    const std::string head = R"({"value": "de"})";
    const std::string at_limit = head + std::string((1 << 20) - head.size(), ' ');
    EXPECT_EQ(client.Put("/api/settings/language", at_limit, "application/json")->status, 200);
    auto over = client.Put("/api/settings/language", at_limit + " ", "application/json");
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(json_of(over)["message"], "Payload Too Large");

    for (const std::string length : {"abc", "-5", "1e3", "99999999999999999999999", "5, 5"}) {
        const std::string answer = raw_http(app.port(), "POST /api/media/batch-delete HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                            app.authorization_line() +
                                                            "Content-Type: application/json\r\nContent-Length: " +
                                                            length + "\r\nConnection: close\r\n\r\n{}");
        EXPECT_EQ(raw_status(answer), 400) << length << ": " << answer.substr(0, 200);
    }

    EXPECT_TRUE(app.child().running());
    EXPECT_EQ(client.Get("/api/settings")->status, 200);
    EXPECT_EQ(app.log_text().find("Unhandled exception"), std::string::npos);
}

TEST(Hardening, FileEndpointsServeOnlyWhatIsDerivedFromMedia) {
    TempDir home;
    TempDir outside;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    PlantedDataDir planted(app.data_dir(), outside.path());
    auto client = app.client();
    ASSERT_EQ(client.Put("/api/settings/language", R"({"value": "de"})", "application/json")->status, 200);

    const fs::path data = app.data_dir();
    for (const std::string& rel : PlantedDataDir::forbidden()) {
        const std::string abs = (data / rel).string();
        for (const std::string& url : {"/api/files/frame/" + rel, "/api/files/frame/" + abs,
                                       "/api/files/frame/frames/../" + rel,
                                       "/api/files/media-frame?path=" + encoded(abs),
                                       "/api/files/media-frame?path=" + encoded(data.string() + "/frames/../" + rel)}) {
            auto r = client.Get(url.c_str());
            ASSERT_TRUE(r) << url;
            EXPECT_EQ(r->status, 403) << url;
            EXPECT_EQ(json_of(r)["message"], "Forbidden") << url;
        }
    }
    for (const std::string& rel : PlantedDataDir::directories()) {
        auto by_relative = client.Get(("/api/files/frame/" + rel).c_str());
        EXPECT_EQ(by_relative->status, 404) << rel;
        EXPECT_EQ(json_of(by_relative)["message"], "Frame not found");
        auto by_path = client.Get(("/api/files/media-frame?path=" + encoded((data / rel).string())).c_str());
        EXPECT_EQ(by_path->status, 404) << rel;
        EXPECT_EQ(json_of(by_path)["message"], "The original file has been moved or deleted");
    }
    for (const std::string rel : {"frames/5/000001.jpg", "proxies/5.mp4", "thumbs/5/t.jpg"}) {
        auto by_relative = client.Get(("/api/files/frame/" + rel).c_str());
        ASSERT_EQ(by_relative->status, 200) << rel;
        EXPECT_EQ(planted.servable.count(by_relative->body), 1u) << rel;
        auto by_path = client.Get(("/api/files/media-frame?path=" + encoded((data / rel).string())).c_str());
        ASSERT_EQ(by_path->status, 200) << rel;
        EXPECT_EQ(by_path->body, by_relative->body);
    }

    // A media row cannot lead to the database either, nor may a directory stand in for its file.
    Database db(database_file(data));
    const auto named_db = insert_media(db, {.filename = "d.jpg", .file_path = (data / "data.db").string()});
    const auto folder = insert_media(db, {.filename = "f.mp4", .file_type = "video", .file_path = outside.path().string()});
    EXPECT_EQ(client.Get(("/api/files/media/" + std::to_string(named_db)).c_str())->status, 403);
    EXPECT_EQ(client.Get(("/api/files/media-frame?path=" + encoded((data / "data.db").string())).c_str())->status, 403);
    EXPECT_EQ(client.Get(("/api/files/media/" + std::to_string(folder)).c_str())->status, 404);

    // The program still owns its database: a write now is there for another reader.
    ASSERT_EQ(client.Put("/api/settings/language", R"({"value": "fr"})", "application/json")->status, 200);
    EXPECT_EQ(db.rows("SELECT value FROM settings WHERE key = 'language'")[0]["value"], "fr");
    EXPECT_TRUE(app.child().running());
}

TEST(Hardening, PeersOffTheLoopbackNeedTheAccessToken) {
    // A peer off the loopback needs a test host of its own: an address on this machine that is
    // not loopback, named by whoever sets that host up (a network namespace, for example).
    const auto address = config::env("LARKMOOR_TEST_PEER_ADDRESS");
    if (!address) GTEST_SKIP() << "set LARKMOOR_TEST_PEER_ADDRESS to a non-loopback address of a test host";
    TempDir home;
    std::string token;
    {
        RunningApp app(home.path(), {{"HOST", "0.0.0.0"}});
        ASSERT_TRUE(app.wait_ready());
        std::smatch m;
        const std::string log = app.log_text();
        ASSERT_TRUE(std::regex_search(log, m, std::regex("Open http://[^ ]+:" + std::to_string(app.port()) +
                                                         "/\\?token=([0-9a-f]{64}) in a browser")))
            << log;
        token = m[1];

        httplib::Client remote(*address, app.port());
        remote.set_read_timeout(30);
        auto refused = remote.Get("/api/settings");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(json_of(refused)["message"], "Unauthorized");
        EXPECT_EQ(remote.Get("/")->status, 401);
        EXPECT_EQ(remote.Get("/api/settings", {{"Authorization", "Bearer " + std::string(64, '0')}})->status, 401);
        EXPECT_EQ(remote.Get(("/?token=" + token + "x").c_str())->status, 401);

        auto visit = remote.Get(("/library?token=" + token).c_str());
        ASSERT_TRUE(visit);
        EXPECT_EQ(visit->status, 303);
        EXPECT_EQ(visit->get_header_value("Location"), "/library");
        const std::string cookie = visit->get_header_value("Set-Cookie");
        EXPECT_EQ(cookie.find(token), std::string::npos) << cookie;  // a session, not the token
        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
        EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

        auto with_cookie = remote.Get("/api/settings", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
        ASSERT_EQ(with_cookie->status, 200);
        EXPECT_FALSE(json_of(with_cookie)["data"].contains("access_token"));  // never answered
        EXPECT_EQ(remote.Put("/api/settings/language", {{"Authorization", "Bearer " + token}}, R"({"value": "de"})",
                             "application/json")
                      ->status,
                  200);
        // The token printed is the one kept for this machine's command-line clients.
        EXPECT_EQ(app.access_token(), token);
        EXPECT_EQ(app.client().Get("/api/settings")->status, 200);
    }
    // The token is kept: the next start prints the same one.
    RunningApp again(home.path(), {{"HOST", "0.0.0.0"}});
    ASSERT_TRUE(again.wait_ready());
    EXPECT_NE(again.log_text().rfind("/?token=" + token + " in a browser"), std::string::npos);
}
