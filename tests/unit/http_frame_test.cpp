/*
 * Checks the web layer from three sides. Some tests pass a hand-built Request straight to
 * App::handle and inspect the Response, with no socket involved; the HttpServerTest ones run a
 * real HttpServer on a free loopback port and talk to it through an httplib client; the rest call
 * the free helpers directly, such as the address, nesting, range and date functions. The first two
 * groups share FrameFixture, which lays out a small built interface in a temporary directory and
 * registers the routes they call. The server tests depend on order: the serving thread must be
 * running before a test starts, and a held handler must be released before the thread is joined.
 */
#include "core/logging.h"
#include "core/os_error.h"
#include "support/temp_dir.h"
#include "web/access_token.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/file_response.h"
#include "web/http_error.h"
#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

using namespace larkmoor;
using larkmoor::test_support::TempDir;

namespace {

// An ofstream does not create folders, so the parents are made first. Binary mode keeps the size
// on disk equal to text.size(), which the range and length checks count on, and the temporary
// stream is closed when the statement ends, so the file is complete on return.
void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The directory is declared before the app and so is destroyed after it: the app does not outlive
// the files it serves. The handlers registered here capture nothing from the fixture.
struct FrameFixture {
    TempDir dir;
    std::unique_ptr<web::App> app;

    // The defaults give a built interface, a body limit of 100 bytes, no cross-origin access and
    // no token. Without a dist folder, static_dir still points at the path where it would have
    // been.
    explicit FrameFixture(bool with_dist = true, std::uint64_t max_body = 100, std::string cors = "",
                          std::string access_token = "") {
        if (with_dist) {
            write(dir / "dist/index.html", "<html>index</html>");
            write(dir / "dist/favicon.ico", "ICON");
            write(dir / "dist/assets/app.js", "console.log(1)");
        }
        // Lies beside dist, not in it, so that a path climbing out of static_dir would hit a real
        // file: dist/assets/../../secret.txt is exactly this one. Were it missing, the traversal
        // cases could pass merely because there was nothing to find.
        write(dir / "secret.txt", "SECRET");
        web::AppSettings s;
        s.static_dir = dir / "dist";
        s.max_content_length = max_body;
        s.cors_origins = std::move(cors);
        // Has to be read before the next line moves access_token away. With a token the Host check
        // is off, so the two ways of guarding the app are tested apart from each other.
        s.require_loopback_host = access_token.empty();  // as when bound to all interfaces
        s.access_token = std::move(access_token);
        app = std::make_unique<web::App>(s);
        auto& r = app->router();
        r.add("GET", "/api/media/<int>", [](web::Request& q) { return web::envelope_ok(web::Json(q.path_params[0])); });
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void, which does not fit a handler that gives a Response.
        r.add("GET", "/api/boom", [](web::Request&) -> web::Response { throw std::runtime_error("kaboom"); });
        r.add("GET", "/api/forbidden", [](web::Request&) -> web::Response { throw web::HttpError(403); });
        r.add("GET", "/api/raise404", [](web::Request&) -> web::Response { throw web::HttpError(404); });
        r.add("POST", "/api/echo", [](web::Request& q) {
            return web::envelope_ok(web::Json(static_cast<std::int64_t>(q.body().size())));
        });
        // Adds up what the two callbacks see: the first runs for a part's header and the second
        // for a piece of its content, which may come several times for one part. A field without a
        // file name leaves nothing after the colon, as in "top_k:;", and bytes runs over all parts
        // together.
        r.add("POST", "/api/upload", [](web::Request& q) {
            std::string names;
            std::size_t bytes = 0;
            q.read_multipart(
                [&](const web::PartHeader& h) {
                    names += h.name + ":" + h.filename + ";";
                    return true;
                },
                [&](const char*, std::size_t n) {
                    bytes += n;
                    return true;
                });
            return web::envelope_ok(web::Json{{"names", names}, {"bytes", bytes}});
        });
    }

    // Takes any method, despite its name. The query is handed over already split, so a "?" in the
    // path is not parsed here, and no Host header is present unless the caller gives one.
    web::Response get(const std::string& method, const std::string& path, web::Headers headers = {},
                      const std::string& peer = "127.0.0.1", std::multimap<std::string, std::string> query = {}) {
        web::Request req;
        req.method = method;
        req.path = path;
        req.headers = std::move(headers);
        req.remote_addr = peer;
        req.query = std::move(query);
        return app->handle(req);
    }
};

// Throws when the body is not JSON, which fails the calling test.
nlohmann::json body_json(const web::Response& r) {
    return nlohmann::json::parse(r.body);
}

}  // namespace

// An unknown path outside /api falls back to the interface's index page, so that its own addresses
// survive a reload, while an unknown one under /api gets a JSON 404. A method with no matching
// route gives 405, even where the id would not have matched either, as with DELETE /api/media/abc.
TEST(HttpFrame, RoutingFallbackAndFailureAnswers) {
    FrameFixture f;
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string expect;  // "index", a file body, or an envelope message
    };
    const std::vector<Case> cases = {
        {"GET", "/", 200, "index"},
        {"GET", "/library/42", 200, "index"},
        {"HEAD", "/library/42", 200, "index"},
        {"GET", "/no-such-file.png", 200, "index"},
        {"GET", "/favicon.ico", 200, "ICON"},
        {"GET", "/assets/app.js", 200, "console.log(1)"},
        {"GET", "/assets/../../secret.txt", 200, "index"},
        {"GET", "/../secret.txt", 200, "index"},
        {"GET", "/api/nothing-here", 404, "Not found"},
        {"GET", "/api", 404, "Not found"},
        {"GET", "/api/media/7", 200, "ok"},
        {"GET", "/api/media/abc", 404, "Not found"},
        {"POST", "/whatever", 405, "Method not allowed"},
        {"DELETE", "/api/media/abc", 405, "Method not allowed"},
        {"PUT", "/api/media/7", 405, "Method not allowed"},
        {"OPTIONS", "/", 405, "Method not allowed"},
        {"GET", "/api/boom", 500, "Internal server error"},
        {"GET", "/api/forbidden", 403, "Forbidden"},
        {"GET", "/api/raise404", 404, "Not found"},
    };
    for (const auto& c : cases) {
        auto r = f.get(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.expect == "index") {
            // Stops the test before the next line reads through an empty file. The page is
            // recognised by its file name because the response refers to a file on disk.
            ASSERT_TRUE(r.file) << c.path;
            EXPECT_EQ(r.file->path.filename(), "index.html") << c.path;
        } else if (r.file) {
            // Reads the file the response points at, so this checks which file was chosen and not
            // how its bytes are sent.
            std::ifstream in(r.file->path);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, c.expect) << c.path;
        } else {
            auto j = body_json(r);
            EXPECT_EQ(j["message"], c.expect) << c.path;
            // The envelope's flag must agree with the status: true below 400, false from there on.
            EXPECT_EQ(j["success"], c.status < 400) << c.path;
            EXPECT_EQ(r.content_type, "application/json");
            if (c.status >= 400) {
                EXPECT_TRUE(j["data"].is_null());
            }
        }
    }
}

// With no index.html to fall back to, pages answer with the same JSON 404 as unknown API paths,
// not with an empty page or a 500.
TEST(HttpFrame, WithoutBuiltInterfaceEveryPageIsNotFound) {
    FrameFixture f(false);
    for (const char* path : {"/", "/library/42", "/api/x"}) {
        auto r = f.get("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(body_json(r)["message"], "Not found");
    }
    EXPECT_EQ(f.get("GET", "/api/media/3").status, 200);  // the API stays usable
}

TEST(HttpFrame, HostCheckAndCrossOriginPolicy) {
    FrameFixture f(true, 100, "http://a.example, http://b.example");
    struct Case {
        std::string host;
        int status;
    };
    // The port and the IPv6 brackets do not matter, but the name must match whole:
    // "localhost.evil.example" begins with an accepted name and is still refused. This fixture has
    // no token, so the Host check is on.
    for (const auto& c : std::vector<Case>{{"localhost:6010", 200}, {"127.0.0.1", 200}, {"[::1]:80", 200},
                                           {"evil.example", 403}, {"localhost.evil.example:6010", 403}}) {
        EXPECT_EQ(f.get("GET", "/api/media/1", {{"Host", c.host}}).status, c.status) << c.host;
    }
    auto allowed = f.get("GET", "/api/media/1", {{"Origin", "http://b.example"}});
    // The answer names the one origin that asked, not the configured list. Being second in that
    // list, it also shows that the blank after the comma is ignored.
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), std::optional<std::string>("http://b.example"));
    auto other = f.get("GET", "/api/media/1", {{"Origin", "http://c.example"}});
    EXPECT_FALSE(other.header("Access-Control-Allow-Origin"));
    // The route exists for POST only, yet OPTIONS succeeds here: an allowed Origin together with
    // Access-Control-Request-Method makes it a preflight. A plain OPTIONS without them gets 405 in
    // the routing test.
    auto preflight = f.get("OPTIONS", "/api/echo", {{"Origin", "http://a.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_TRUE(preflight.header("Access-Control-Allow-Methods"));

    FrameFixture none;  // no CORS_ORIGINS: no cross-origin access at all
    EXPECT_FALSE(none.get("GET", "/api/media/1", {{"Origin", "http://a.example"}}).header("Access-Control-Allow-Origin"));
    FrameFixture any(true, 100, "*");
    // The wildcard is sent back as it stands, not replaced by the origin of the request.
    EXPECT_EQ(any.get("GET", "/api/media/1", {{"Origin", "http://z.example"}}).header("Access-Control-Allow-Origin"),
              std::optional<std::string>("*"));
}

// A page of another site must not act on the library, whatever shape its request takes; the
// program's own pages, the window and clients that send neither header go on working.
TEST(HttpFrame, WritesFromOtherSitesAreRefused) {
    FrameFixture f(true, 100, "http://friend.example");
    // One path under three methods, so that a differing status in the table comes from the method
    // and headers, not from routing.
    f.app->router().add("POST", "/api/act", [](web::Request&) { return web::envelope_ok(); });
    f.app->router().add("DELETE", "/api/act", [](web::Request&) { return web::envelope_ok(); });
    f.app->router().add("GET", "/api/act", [](web::Request&) { return web::envelope_ok(); });
    struct Case {
        std::string method;
        web::Headers headers;
        int status;
    };
    const std::string host = "127.0.0.1:6010";
    const std::vector<Case> cases = {
        {"POST", {{"Host", host}}, 200},  // a script or command-line client
        {"POST", {{"Host", host}, {"Origin", "http://127.0.0.1:6010"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"POST", {{"Host", "localhost:6010"}, {"Origin", "http://LOCALHOST:6010"}}, 200},
        {"POST", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:80"}}, 200},
        {"POST", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, 200},
        {"POST", {{"Host", host}, {"Origin", "http://friend.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
        // a form, and fetch(..., {mode: "no-cors"}) with a text/plain body, from another site
        {"POST", {{"Host", host}, {"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"},
                  {"Content-Type", "application/x-www-form-urlencoded"}}, 403},
        {"POST", {{"Host", host}, {"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, 403},
        {"POST", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"POST", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, 403},
        {"DELETE", {{"Host", host}, {"Origin", "null"}}, 403},  // a sandboxed frame or a file
        {"POST", {{"Host", host}, {"Origin", "http://127.0.0.1:6011"}}, 403},  // another local program
        {"POST", {{"Host", host}, {"Origin", "https://127.0.0.1:6010"}}, 403},
        {"POST", {{"Origin", "http://127.0.0.1:6010"}}, 403},                 // no Host to compare with
        {"POST", {{"Host", host}, {"Origin", "http://127.0.0.1:6010"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        // Reads too: another site may neither embed the user's pictures nor probe which media exist.
        {"GET", {{"Host", host}, {"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"GET", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 403},
        {"GET", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, 403},
        {"GET", {{"Host", host}, {"Origin", "http://friend.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
        {"GET", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"GET", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, 200},
        {"GET", {{"Host", host}}, 200},
    };
    for (const auto& c : cases) {
        auto r = f.get(c.method, "/api/act", c.headers);
        std::string shown;
        // Many rows share a method, so the failure message spells out the headers to tell which
        // one it was.
        for (const auto& [k, v] : c.headers) shown += k + "=" + v + " ";
        EXPECT_EQ(r.status, c.status) << c.method << " " << shown;
        if (c.status == 403) {
            EXPECT_EQ(body_json(r)["message"], "Forbidden");
        }
    }
    // A link from anywhere still opens the interface itself.
    auto page = f.get("GET", "/library", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}});
    EXPECT_EQ(page.status, 200);
    // ...but another page may not frame it, and it runs our own scripts only.
    const std::string policy = page.header("Content-Security-Policy").value_or("");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    // The semicolon is part of the search: it proves that 'self' is the whole value, with no
    // further source such as 'unsafe-inline' after it.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_EQ(page.header("X-Frame-Options"), std::optional<std::string>("DENY"));
    // The policy belongs to pages; an API answer goes without it.
    EXPECT_FALSE(f.get("GET", "/api/act", {{"Host", host}}).header("Content-Security-Policy"));
    // The bare "/api" counts as part of the API although it has no trailing slash. It would be a
    // 404 by routing, so the 403 also shows that the origin check comes first.
    EXPECT_EQ(f.get("GET", "/api", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}).status, 403);

    FrameFixture any(true, 100, "*");  // every origin explicitly allowed
    any.app->router().add("POST", "/api/act", [](web::Request&) { return web::envelope_ok(); });
    // With "*" the cross-site mark no longer refuses a write, just as for an origin named in the
    // list.
    EXPECT_EQ(any.get("POST", "/api/act", {{"Origin", "https://a.example"}, {"Sec-Fetch-Site", "cross-site"}}).status, 200);
}

TEST(HttpFrame, EveryPeerShowsTheAccessToken) {
    const std::string token(64, 'a');
    FrameFixture f(true, 100, "", token);
    // Read once, so that the sessions below are all dated from the same second.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string session = web::issue_session(token, now);
    // Ten seconds beyond the lifetime, so the session is already over however fast the test runs.
    const std::string expired = web::issue_session(token, now - web::SESSION_LIFETIME_SECONDS - 10);
    // A session dated an hour ahead must be refused too; otherwise it would stay valid for longer
    // than the lifetime.
    const std::string from_the_future = web::issue_session(token, now + 3600);
    // A valid session whose time was moved: its keyed hash no longer fits.
    const std::string forged_time = std::to_string(now + 1) + expired.substr(expired.find('.'));
    struct Case {
        std::string peer;
        web::Headers headers;
        int status;
    };
    // The token arrives in one of two forms. In the Authorization header the word Bearer may be in
    // any case and extra spaces are ignored, but the token must match whole. In the Cookie header
    // the name must match whole as well: "other_larkmoor_access" merely ends with it. The
    // rebound.example row gives 401 and not 403 because the Host check is off once a token is set.
    const std::vector<Case> cases = {
        // Loopback proves nothing: every account on this machine reaches it.
        {"127.0.0.1", {{"Host", "127.0.0.1:6010"}}, 401},
        {"127.0.0.5", {}, 401},
        {"::1", {{"Host", "[::1]:6010"}}, 401},
        {"::ffff:127.0.0.1", {{"Host", "localhost"}}, 401},
        {"127.0.0.1", {{"Host", "rebound.example:6010"}}, 401},  // a name pointed at this machine
        {"127.0.0.1", {{"Authorization", "Bearer " + token}}, 200},
        {"::1", {{"Cookie", "larkmoor_access=" + session}}, 200},
        {"192.0.2.7", {}, 401},
        {"::ffff:192.0.2.7", {}, 401},
        {"", {}, 401},
        {"192.0.2.7", {{"Authorization", "Bearer " + token}}, 200},
        {"192.0.2.7", {{"Authorization", "bearer  " + token + " "}}, 200},
        {"192.0.2.7", {{"Authorization", "Bearer " + std::string(64, 'b')}}, 401},
        {"192.0.2.7", {{"Authorization", "Bearer " + token.substr(1)}}, 401},
        {"192.0.2.7", {{"Authorization", "Basic " + token}}, 401},
        // The cookie holds a session issued against the token, never the token itself.
        {"192.0.2.7", {{"Cookie", "larkmoor_access=" + token}}, 401},
        {"192.0.2.7", {{"Cookie", "theme=dark; larkmoor_access=" + session}}, 200},
        {"192.0.2.7", {{"Cookie", "larkmoor_access=" + session + "0"}}, 401},
        {"192.0.2.7", {{"Cookie", "larkmoor_access=" + web::issue_session(std::string(64, 'b'), now)}}, 401},
        {"192.0.2.7", {{"Cookie", "larkmoor_access=" + expired}}, 401},
        {"192.0.2.7", {{"Cookie", "larkmoor_access=" + from_the_future}}, 401},
        {"192.0.2.7", {{"Cookie", "larkmoor_access=" + forged_time}}, 401},
        {"192.0.2.7", {{"Cookie", "other_larkmoor_access=" + session}}, 401},
    };
    for (const auto& c : cases) {
        auto r = f.get("GET", "/api/media/1", c.headers, c.peer);
        // Some rows have no headers, and begin() of an empty map must not be dereferenced.
        EXPECT_EQ(r.status, c.status) << c.peer << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
        if (c.status == 401) {
            EXPECT_EQ(body_json(r)["message"], "Unauthorized");
            // HTTP requires this header on a 401; it tells the client which scheme to use.
            EXPECT_TRUE(r.header("WWW-Authenticate"));
        }
    }

    // The first visit trades ?token= for a session cookie and comes back without it.
    auto visit = f.get("GET", "/library/42", {}, "192.0.2.7", {{"token", token}, {"q", "a b&c"}});
    EXPECT_EQ(visit.status, 303);
    // Only the token is dropped; the rest of the query is encoded again. The value "a b&c" becomes
    // a%20b%26c, since a bare & would split it into two parameters.
    EXPECT_EQ(visit.header("Location"), std::optional<std::string>("/library/42?q=a%20b%26c"));
    const std::string cookie = visit.header("Set-Cookie").value_or("");
    EXPECT_EQ(cookie.find(token), std::string::npos) << cookie;
    // HttpOnly keeps the cookie from scripts and SameSite=Strict keeps it off requests that other
    // sites start. Max-Age is in seconds: 30 days of 86400 make 2592000.
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000")) << cookie;
    // Cuts off the attributes and leaves name=value, which is what a browser sends back in its
    // Cookie header.
    const std::string issued = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(f.get("GET", "/api/media/1", {{"Cookie", issued}}, "192.0.2.7").status, 200);
    // The redirect stays on our own origin, however the path begins.
    for (const std::string path : {"//evil.example/", "///evil.example", "/\\evil.example/x", "/\\/evil.example"}) {
        auto away = f.get("GET", path, {}, "192.0.2.7", {{"token", token}});
        const std::string location = away.header("Location").value_or("");
        EXPECT_EQ(away.status, 303) << path;
        // A Location that starts with two slashes names another host, so the second character must
        // not be one. A lone "/" is accepted, which is why the size is tested before location[1].
        EXPECT_TRUE(location.size() >= 1 && location[0] == '/' && (location.size() == 1 || location[1] != '/'))
            << path << " -> " << location;
        // Browsers read a backslash in a web address as a slash, so "/\" would lead away just as
        // "//" does.
        EXPECT_EQ(location.find('\\'), std::string::npos) << location;
    }
    // A new token ends every session issued against the old one.
    f.app->access_gate().replace_token(std::string(64, 'c'));
    // The cookie is the one accepted with 200 above; nothing but the gate's token has changed
    // since.
    EXPECT_EQ(f.get("GET", "/api/media/1", {{"Cookie", issued}}, "192.0.2.7").status, 401);
    EXPECT_EQ(f.get("GET", "/api/media/1", {{"Authorization", "Bearer " + token}}, "192.0.2.7").status, 401);
    // Puts the first token back for the checks that follow.
    f.app->access_gate().replace_token(token);
    EXPECT_EQ(f.get("GET", "/", {}, "192.0.2.7", {{"token", "wrong"}}).status, 401);
    // Only a visit trades it; a write must carry the cookie or the header.
    EXPECT_EQ(f.get("POST", "/api/media/1", {}, "192.0.2.7", {{"token", token}}).status, 401);

    // A browser without the token is told where to find the address that carries it, as a page;
    // an API client gets the envelope. Neither shows the token.
    for (const std::string path : {"/", "/library/42"}) {
        auto page = f.get("GET", path, {{"Accept", "text/html"}});
        EXPECT_EQ(page.status, 401) << path;
        // rfind from position 0 is a prefix test, so a charset after the type is allowed.
        EXPECT_EQ(page.content_type.rfind("text/html", 0), 0u) << path;
        EXPECT_NE(page.body.find("?token="), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find(token), std::string::npos);
        EXPECT_TRUE(page.header("Content-Security-Policy")) << path;
    }
    EXPECT_EQ(body_json(f.get("GET", "/api", {})).at("message"), "Unauthorized");
    // A preflight carries no credentials and changes nothing.
    EXPECT_NE(f.get("OPTIONS", "/api/media/1", {{"Origin", "http://127.0.0.1:6010"}, {"Access-Control-Request-Method", "GET"}})
                  .status,
              401);
}

TEST(HttpFrame, LoopbackPeerAddresses) {
    for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(web::is_loopback_peer(yes)) << yes;
    }
    for (const char* no : {"", "localhost", "192.0.2.2", "10.0.0.1", "::", "fd00::2", "::ffff:10.0.0.1", "0.0.0.0",
                           "128.0.0.1", "127.0.0.1 "}) {
        EXPECT_FALSE(web::is_loopback_peer(no)) << no;
    }
    EXPECT_TRUE(web::tokens_equal("abc", "abc"));
    EXPECT_FALSE(web::tokens_equal("abc", "abd"));
    // A token that is merely the beginning of the other must not pass.
    EXPECT_FALSE(web::tokens_equal("abc", "ab"));
}

TEST(HttpFrame, JsonNestingIsMeasuredWithoutParsing) {
    // nested(3) gives "[[[]]]", three levels deep.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string text;
        bool too_deep;
    };
    // Exactly 64 levels are allowed. Objects and arrays count alike, so the object around
    // nested(63) makes 64 and passes, while around nested(64) it makes 65. If an escaped quote
    // ended the string, the hundred braces after it would be counted. In the last row surplus
    // closing brackets come first; a count that wrapped below zero there would look enormous.
    for (const auto& c : std::vector<Case>{
             {nested(64), false},
             {nested(65), true},
             {"{\"ids\": " + nested(63) + "}", false},
             {"{\"ids\": " + nested(64) + "}", true},
             {"\"" + std::string(500, '[') + "\"", false},            // brackets inside a string
             {"[\"\\\"" + std::string(100, '{') + "\"]", false},    // after an escaped quote
             {std::string(100000, '['), true},                          // malformed and deep
             {std::string(100000, ']') + nested(3), false},
         }) {
        // Some texts are 100000 characters long; the message shows the first 80.
        EXPECT_EQ(web::json_nesting_exceeds(c.text, 64), c.too_deep) << c.text.substr(0, 80);
    }
}

TEST(FileResponse, RangesAndConditionalRequests) {
    TempDir dir;
    write(dir / "f.bin", "0123456789");
    // Sets headers only, so the cases differ in nothing else.
    auto request = [&](web::Headers h) {
        web::Request q;
        q.headers = std::move(h);
        return web::file_response(q, dir / "f.bin");
    };
    auto full = request({});
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.file->length, 10u);
    // The validators are taken from a real answer because the file's modification time changes
    // from run to run.
    const std::string etag = *full.header("ETag");
    const std::string modified = *full.header("Last-Modified");

    struct Case {
        std::string range;
        int status;
        std::uint64_t offset;
        std::uint64_t length;
    };
    // Both ends of a range are included, so 0-3 is four bytes. "-2" means the last two and starts
    // at 10 - 2 = 8. An end past the file is cut: 5-100 gives the five bytes from 5, and "-20"
    // gives all ten, still as 206. Several ranges or an unknown unit are ignored and the whole
    // file is sent. A start at the file's size, or after its own end, cannot be met and gives 416.
    for (const auto& c : std::vector<Case>{{"bytes=0-3", 206, 0, 4},
                                           {"bytes=7-", 206, 7, 3},
                                           {"bytes=-2", 206, 8, 2},
                                           {"bytes=5-100", 206, 5, 5},
                                           {"bytes=-20", 206, 0, 10},
                                           {"bytes=0-1,4-5", 200, 0, 10},
                                           {"items=0-1", 200, 0, 10},
                                           {"bytes=10-", 416, 0, 0},
                                           {"bytes=5-2", 416, 0, 0}}) {
        auto r = request({{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        if (c.status == 416) {
            // The asterisk stands for the missing range and the 10 tells the client the real size,
            // from which it can ask again.
            EXPECT_EQ(r.header("Content-Range"), std::optional<std::string>("bytes */10"));
            continue;
        }
        ASSERT_TRUE(r.file) << c.range;
        EXPECT_EQ(r.file->offset, c.offset) << c.range;
        EXPECT_EQ(r.file->length, c.length) << c.range;
    }
    EXPECT_EQ(request({{"If-None-Match", etag}}).status, 304);
    EXPECT_EQ(request({{"If-None-Match", "\"other\", " + etag}}).status, 304);
    EXPECT_EQ(request({{"If-None-Match", "\"other\""}}).status, 200);
    // A time equal to the file's own counts as unchanged; the one from 1970 is older than the
    // file, so that request gets it in full.
    EXPECT_EQ(request({{"If-Modified-Since", modified}}).status, 304);
    EXPECT_EQ(request({{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
    // A stale If-Range sends the whole file.
    EXPECT_EQ(request({{"Range", "bytes=0-1"}, {"If-Range", "\"stale\""}}).status, 200);
    EXPECT_EQ(request({{"Range", "bytes=0-1"}, {"If-Range", etag}}).status, 206);
    // A missing file is an exception, not a 404 response; turning it into an answer is left to the
    // caller.
    EXPECT_THROW(web::file_response(web::Request{}, dir / "missing"), OsError);
}

// Runs the fixture's app behind a real server on its own thread. The test and the /api/slow
// handler run on different threads and meet through entered and released, both guarded by mutex.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The larger limit lets the body test work with 1000 bytes as the exact edge.
        frame = std::make_unique<FrameFixture>(true, 1000);
        auto& r = frame->app->router();
        // Reports that it has been entered, then holds its request until the test lets it go. The
        // wait gives up the mutex, so the test can take it to set released; testing the flag
        // covers spurious wake-ups and a release that came before the wait.
        r.add("GET", "/api/slow", [this](web::Request&) {
            std::unique_lock lock(mutex);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [this] { return released; });
            return web::envelope_ok();
        });
        // The odd 17 bytes leave a partial last block for any power-of-two buffer size.
        std::string big(5 * 1024 * 1024 + 17, '\0');
        // The pattern repeats every 251 bytes, a prime, so a block that is lost, doubled or out of
        // place by a power of two shows up as a difference.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
        write(frame->dir / "dist/big.bin", big);
        big_content = big;
        server = std::make_unique<web::HttpServer>(*frame->app, 16);
        // Port 0 lets the system pick a free port, so parallel runs do not collide; bound_port()
        // then tells which one it was.
        server->bind("127.0.0.1", 0);
        // serve() occupies its thread until the server is stopped. The loop below waits until it
        // is running, so that neither a test's first request nor TearDown comes too early.
        thread = std::thread([this] { server->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->bound_port());
        while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Releases first: a test that ended early may have left /api/slow waiting, and its handler
    // could then not finish. The thread must be joined after stop(), because destroying a
    // std::thread that is still joinable ends the process.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
        server->stop();
        thread.join();
    }

    // Members are destroyed in reverse order, so the server, which was given the app by reference,
    // goes before the fixture that owns the app.
    std::unique_ptr<FrameFixture> frame;
    std::unique_ptr<web::HttpServer> server;
    std::unique_ptr<httplib::Client> client;
    std::thread thread;
    std::string big_content;
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
};

TEST_F(HttpServerTest, BodyLimitIsExactAndOversizedBodiesAreRefused) {
    // 1000 bytes is exactly this fixture's limit and still passes; one byte more is refused below.
    auto exact = client->Post("/api/echo", std::string(1000, 'a'), "text/plain");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 200);
    EXPECT_EQ(nlohmann::json::parse(exact->body)["data"], 1000);

    auto over = client->Post("/api/echo", std::string(1001, 'a'), "text/plain");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    auto j = nlohmann::json::parse(over->body);
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["message"], "Payload Too Large");

    // A chunked body has no declared length; it is cut off as it passes the limit.
    auto chunked = client->Post(
        "/api/echo",
        [](std::size_t offset, httplib::DataSink& sink) {
            // Would send 5000 bytes in pieces of 50. The limit of 1000 is reached after 20 pieces,
            // so the 21st is the first to exceed it.
            if (offset >= 5000) {
                sink.done();
                return true;
            }
            std::string piece(50, 'b');
            return sink.write(piece.data(), piece.size());
        },
        "text/plain");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);

    // The connection stays usable after a refused body.
    auto after = client->Get("/api/media/5");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, MultipartIsStreamedPartByPart) {
    // One file part and one plain field. The field has no file name, so both ways a part can look
    // are covered.
    httplib::MultipartFormDataItems items = {{"image", std::string(60, 'x'), "q.jpg", "image/jpeg"},
                                             {"top_k", "5", "", ""}};
    auto r = client->Post("/api/upload", items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto data = nlohmann::json::parse(r->body)["data"];
    EXPECT_EQ(data["names"], "image:q.jpg;top_k:;");
    // 60 bytes of image and one for the "5".
    EXPECT_EQ(data["bytes"], 61);
}

TEST_F(HttpServerTest, LargeFilesStreamWithRanges) {
    auto full = client->Get("/big.bin");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->body.size(), big_content.size());
    // Compares with == inside EXPECT_TRUE so that a failure does not print two strings of five
    // megabytes.
    EXPECT_TRUE(full->body == big_content);

    // The end is included: 1000099 - 1000000 + 1 gives the 100 bytes compared below.
    auto part = client->Get("/big.bin", {{"Range", "bytes=1000000-1000099"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, big_content.substr(1000000, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1000000-1000099/" + std::to_string(big_content.size()));

    auto past = client->Get("/big.bin", {{"Range", "bytes=99999999-"}});
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 416);

    auto cached = client->Get("/big.bin", {{"If-None-Match", full->get_header_value("ETag")}});
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->status, 304);
    EXPECT_TRUE(cached->body.empty());

    auto head = client->Head("/big.bin");
    ASSERT_TRUE(head);
    // A HEAD answer has no body but must state the length that GET would send.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(big_content.size()));
}

TEST_F(HttpServerTest, ASlowRequestDoesNotStallOthers) {
    auto slow = std::async(std::launch::async, [this] {
        // Uses a client of its own, since the shared one is needed for the other requests while
        // this one is held.
        httplib::Client c("127.0.0.1", server->bound_port());
        auto r = c.Get("/api/slow");
        // -1 stands for no answer at all, which the final comparison with 200 then reports.
        return r ? r->status : -1;
    });
    {
        std::unique_lock lock(mutex);
        // Waits until the handler is really inside, or the requests below might be answered before
        // the slow one has begun. The lock ends with this block, so it is not held during them.
        cv.wait(lock, [this] { return entered; });
    }
    // While the slow request is held, other requests are answered.
    for (int i = 0; i < 5; ++i) {
        auto r = client->Get("/api/media/" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    cv.notify_all();
    // get() waits for the held request, so it has to come after the release; before it, neither
    // side could go on.
    EXPECT_EQ(slow.get(), 200);
}

TEST_F(HttpServerTest, ForeignHostIsRefused) {
    // The connection itself comes from loopback, so it is the Host header alone that refuses it,
    // and that holds for pages as well as for the API.
    auto r = client->Get("/", {{"Host", "attacker.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(nlohmann::json::parse(r->body)["message"], "Forbidden");
}

// Brotli at the library's default quality costs more than it saves; gzip is still used.
TEST_F(HttpServerTest, AnswersAreNeverBrotliCompressed) {
    frame->app->router().add("GET", "/api/wordy", [](web::Request&) {
        // A long run of one letter is large enough and repetitive enough to be worth compressing.
        return web::envelope_ok(std::string(20000, 'w'));
    });
    struct Case {
        std::string offered, expected;
    };
    // gzip is chosen even where the client prefers br. A client that offers br alone gets the
    // answer uncompressed.
    for (const auto& c : std::vector<Case>{{"gzip, deflate, br", "gzip"},
                                           {"br;q=1.0, gzip;q=0.5", "gzip"},
                                           {"br", ""},
                                           {"", ""}}) {
        httplib::Headers headers;
        if (!c.offered.empty()) headers.emplace("Accept-Encoding", c.offered);
        // Keeps the client from unpacking the body, so that the answer is seen as it was sent.
        client->set_decompress(false);
        auto r = client->Get("/api/wordy", headers);
        ASSERT_TRUE(r) << c.offered;
        EXPECT_EQ(r->get_header_value("Content-Encoding"), c.expected) << c.offered;
    }
}

TEST(FileResponse, HttpDatesBothWays) {
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // The dates sit at edges of the calendar: the epoch, the leap day of 2000, a century year that
    // does have one, the last second of the leap day in 2024, and 2100, which lies beyond what a
    // signed 32-bit count of seconds can hold.
    for (const Case& c : std::vector<Case>{{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
                                           {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"}}) {
        EXPECT_EQ(web::http_date(c.seconds), c.text);
        EXPECT_EQ(web::parse_http_date(c.text), std::optional<std::int64_t>(c.seconds)) << c.text;
    }
    // A missing comma, an unknown month, hour 25 or a missing time gives no value at all, rather
    // than a guess at the nearest date.
    for (const std::string bad : {"", "yesterday", "Sun 06 Nov 1994 08:49:37 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT",
                                  "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994"}) {
        EXPECT_EQ(web::parse_http_date(bad), std::nullopt) << bad;
    }
}
