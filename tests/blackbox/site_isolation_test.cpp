// What other web sites get from the built program: nothing of the library, read or written, no
// frame around its pages, and no way to ride the access token's redirect or cookie.
#include "blackbox/hardening_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// Each test starts its own program in a temporary home and judges it only by its answers, its log
// and its database. OnePhoto gives the first two tests a running program with one stored picture
// whose id goes into their URLs. The third test starts the program on every interface, takes the
// token from the log, trades it for session cookies and then replaces it. Its steps build on each
// other: every cookie and token must be shown to work before signing out, or its later refusal
// would prove nothing.
std::string printed_token(const std::string& log, int port) {
    std::smatch m;
    // The port ties the match to this program's own address, and group 1 holds exactly 64
    // lowercase hex digits.
    const std::regex line("Open http://[^ ]+:" + std::to_string(port) + "/\\?token=([0-9a-f]{64}) in a browser");
    std::string last;
    // The last match wins, because the log gains a second such line once the token is replaced.
    // Stopping at the first would return the old token after signing out. With no match the result
    // stays empty.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        last = (*it)[1];
    }
    return last;
}

// "name=value" of a Set-Cookie header.
std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

// Returns the value of the first header with this name, in any letter case, or an empty string if
// there is none. The leading line break stops "Location" from matching inside "Content-Location".
// The name goes into the pattern unescaped, so it must hold no regex characters.
std::string header_of(const std::string& raw_answer, const std::string& name) {
    std::smatch m;
    if (std::regex_search(raw_answer, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return m[1];
    return {};
}

// The program on loopback with one photo in its library.
struct OnePhoto {
    // The order of these members matters: app needs home's path and photo needs library's.
    // Destruction runs in reverse, so app goes before the directories do.
    TempDir home;
    TempDir library;
    RunningApp app{home.path()};
    fs::path photo = library.path() / "p.jpg";
    std::int64_t id = 0;

    OnePhoto() {
        write_jpeg(photo, 64, 48, {200, 30, 30});
        // Waiting comes before the database is opened, so the program has finished starting before
        // the row is added. A constructor cannot use ASSERT_TRUE, which returns from the function,
        // so failure is thrown and fails the test.
        if (!app.wait_ready()) throw std::runtime_error("the program did not start");
        Database db(database_file(app.data_dir()));
        id = insert_media(db, {.filename = "p.jpg", .file_path = photo.string()});
    }
};

}  // namespace

TEST(SiteIsolation, OtherSitesNeitherReadNorProbeTheLibrary) {
    OnePhoto f;
    const auto id = f.id;
    const fs::path& photo = f.photo;
    auto client = f.app.client();

    // The first three entries must stay the ones that succeed for the owner, since the loop over
    // the program's own requests picks them by index.
    const std::vector<std::string> urls = {
        "/api/files/thumb/" + std::to_string(id),
        "/api/files/media/" + std::to_string(id),
        "/api/files/media-frame?path=" + httplib::detail::encode_query_param(photo.string()),
        "/api/files/thumb/999999",  // unknown: the same answer, so ids cannot be probed
        "/api/media/" + std::to_string(id),
        "/api/search?q=cat",
    };
    for (const std::string& url : urls) {
        // "same-site" is refused too: a site ignores the port, so a page on another port of this
        // host counts as same-site without being same-origin.
        for (const std::string site : {"cross-site", "same-site"}) {
            // An <img> on another site's page, as the browser sends it.
            auto r = client.Get(url.c_str(), {{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", "no-cors"},
                                              {"Sec-Fetch-Dest", "image"}});
            ASSERT_TRUE(r) << url;
            // The unknown id gets 403, not 404, so the refusal does not reveal whether an item
            // exists.
            EXPECT_EQ(r->status, 403) << site << " " << url;
            EXPECT_EQ(json_of(r)["message"], "Forbidden") << url;
        }
    }
    // The program's own page, a bookmark, and a script read as before.
    for (const httplib::Headers& own : {httplib::Headers{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Dest", "image"}},
                                        httplib::Headers{{"Sec-Fetch-Site", "none"}}, httplib::Headers{}}) {
        for (const std::string& url : {urls[0], urls[1], urls[2]}) {
            auto r = client.Get(url.c_str(), own);
            ASSERT_TRUE(r) << url;
            // An empty header set has no first element to print, so it is labelled separately.
            EXPECT_EQ(r->status, 200) << url << " " << (own.empty() ? "curl" : own.begin()->second);
        }
    }
    // A link from anywhere still opens the interface.
    auto page = client.Get("/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST(SiteIsolation, EveryAnswerForbidsEmbeddingAndTheInterfaceForbidsFraming) {
    OnePhoto f;
    RunningApp& app = f.app;
    const auto id = f.id;

    struct Answer {
        std::string what;
        std::string raw;
    };
    auto get = [&](const std::string& target, const std::string& extra = "") {
        return raw_http(app.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + app.authorization_line() +
                                        extra + "Connection: close\r\n\r\n");
    };
    // The checks on framing use positions 5 and 6, the two interface pages, so new entries belong
    // at the end. The list mixes successes with refusals because the headers must also be on
    // answers that no ordinary route produced.
    const std::vector<Answer> answers = {
        {"a picture", get("/api/files/media/" + std::to_string(id))},
        {"a thumbnail", get("/api/files/thumb/" + std::to_string(id))},
        {"an envelope", get("/api/settings")},
        {"a 404 envelope", get("/api/nothing-here")},
        {"a refusal", get("/api/settings", "Sec-Fetch-Site: cross-site\r\n")},
        {"the interface", get("/")},
        {"a client-side route", get("/library/42")},
        {"the library's own refusal", raw_http(app.port(), "POST /api/media/batch-delete HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                               app.authorization_line() +
                                                               "Content-Length: abc\r\nConnection: close\r\n\r\n")},
        {"a client without the token", raw_http(app.port(), "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                            "Connection: close\r\n\r\n")},
    };
    for (const Answer& a : answers) {
        // Without a status there is no answer to look for headers in, so the test stops here.
        ASSERT_NE(raw_status(a.raw), 0) << a.what;
        EXPECT_EQ(header_of(a.raw, "Cross-Origin-Resource-Policy"), "same-origin") << a.what;
        EXPECT_EQ(header_of(a.raw, "X-Content-Type-Options"), "nosniff") << a.what;
    }
    for (const Answer& page : {answers[5], answers[6]}) {
        ASSERT_EQ(raw_status(page.raw), 200) << page.what << " (is the interface built?)";
        const std::string policy = header_of(page.raw, "Content-Security-Policy");
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        // The semicolon is part of the check: a policy that allowed anything more after 'self',
        // such as 'unsafe-inline', would not match.
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_EQ(header_of(page.raw, "X-Frame-Options"), "DENY");
    }
}

// A browser on another machine, as the program sees it when it serves beyond the loopback: a Host
// that is not a loopback name proves nothing about the peer, so the token is asked for.
TEST(SiteIsolation, TheTokenBuysASessionOnOurOwnOriginAndSigningOutEndsEveryOther) {
    TempDir home;
    RunningApp app(home.path(), {{"HOST", "0.0.0.0"}});
    ASSERT_TRUE(app.wait_ready());
    const std::string token = printed_token(app.log_text(), app.port());
    ASSERT_FALSE(token.empty()) << app.log_text();
    // The connection still comes from this machine; only the Host header makes it look like a
    // visit from elsewhere.
    const std::string host = "Host: lan-host.example:" + std::to_string(app.port()) + "\r\n";
    auto get = [&](const std::string& target, const std::string& extra = "") {
        return raw_http(app.port(), "GET " + target + " HTTP/1.1\r\n" + host + extra + "Connection: close\r\n\r\n");
    };
    auto post = [&](const std::string& target, const std::string& extra = "") {
        return raw_http(app.port(), "POST " + target + " HTTP/1.1\r\n" + host + extra +
                                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
    };
    // This refusal is the baseline. If requests without a token were let in, the 200s further down
    // would say nothing about cookies.
    EXPECT_EQ(raw_status(get("/api/settings")), 401);

    // However the path begins, the redirect goes to a path of our own origin.
    for (const std::string& target : {"//evil.example/?token=" + token, "///evil.example/a?token=" + token,
                                      "/%5Cevil.example/?token=" + token, "/library?token=" + token}) {
        const std::string answer = get(target);
        EXPECT_EQ(raw_status(answer), 303) << target;
        const std::string location = header_of(answer, "Location");
        // The next checks index into the string, so an empty one must stop the test.
        ASSERT_FALSE(location.empty()) << answer;
        EXPECT_EQ(location[0], '/') << location;
        // Browsers read a leading "//" or "/\" as the start of another host, so the second
        // character decides. "/library" passes because 'l' is neither, and a bare "/" passes on
        // its size before location[1] is read.
        EXPECT_TRUE(location.size() == 1 || (location[1] != '/' && location[1] != '\\')) << target << " -> " << location;
    }
    // The token is gone from the target, so it does not stay in the address bar.
    EXPECT_EQ(header_of(get("/library?token=" + token), "Location"), "/library");

    // The cookie is a session, not the token.
    const std::string visit = get("/?token=" + token);
    const std::string set_cookie = header_of(visit, "Set-Cookie");
    EXPECT_EQ(set_cookie.find(token), std::string::npos) << set_cookie;
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
    const std::string session = cookie_pair(set_cookie);
    EXPECT_EQ(raw_status(get("/api/settings", "Cookie: " + session + "\r\n")), 200);
    // The token itself is refused as a cookie value, although the same token is accepted in the
    // link.
    EXPECT_EQ(raw_status(get("/api/settings", "Cookie: larkmoor_access=" + token + "\r\n")), 401);
    // A second visit with the same token opens a separate session, standing for another device. It
    // is used once now to show that it was valid before signing out.
    const std::string other_device = cookie_pair(header_of(get("/?token=" + token), "Set-Cookie"));
    EXPECT_EQ(raw_status(get("/api/settings", "Cookie: " + other_device + "\r\n")), 200);

    // Signing out other devices: a new token, every earlier session ended but the asker's own.
    const std::string signed_out = post("/api/settings/sign-out-other-devices", "Cookie: " + session + "\r\n");
    ASSERT_EQ(raw_status(signed_out), 200) << signed_out;
    // The asker stays signed in only through the cookie in this answer. Its earlier cookie is
    // refused below like any other.
    const std::string kept = cookie_pair(header_of(signed_out, "Set-Cookie"));
    ASSERT_FALSE(kept.empty()) << signed_out;
    EXPECT_EQ(raw_status(get("/api/settings", "Cookie: " + kept + "\r\n")), 200);
    EXPECT_EQ(raw_status(get("/api/settings", "Cookie: " + session + "\r\n")), 401);
    EXPECT_EQ(raw_status(get("/api/settings", "Cookie: " + other_device + "\r\n")), 401);
    // The old token must fail both as a bearer header and in a link, or a signed-out device could
    // use it to get a new session.
    EXPECT_EQ(raw_status(get("/api/settings", "Authorization: Bearer " + token + "\r\n")), 401);
    EXPECT_EQ(raw_status(get("/?token=" + token)), 401);

    const std::string replaced = printed_token(app.log_text(), app.port());
    ASSERT_FALSE(replaced.empty());
    EXPECT_NE(replaced, token);
    EXPECT_EQ(raw_status(get("/api/settings", "Authorization: Bearer " + replaced + "\r\n")), 200);
    Database db(database_file(app.data_dir()));
    // The stored token must equal the printed one, so the log and the database agree on the
    // replacement.
    EXPECT_EQ(db.rows("SELECT value FROM settings WHERE key = 'access_token'")[0]["value"], replaced);
    // The copy kept for command-line clients follows the new token.
    EXPECT_EQ(app.access_token(), replaced);
    EXPECT_EQ(app.client().Get("/api/settings")->status, 200);
}
