// Generated requests against the built program: malformed and wrongly typed JSON for every
// endpoint that reads a body, and many thousands of generated paths for every endpoint that takes
// one. The program must stay up, answer only the statuses the API documents (no 500 where another
// status is documented), and never send a byte of a file outside the servable set.
// The seed is printed; LARKMOOR_FUZZ_SEED repeats a run.
#include "blackbox/hardening_support.h"
#include "core/text.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// Source of all the random input. Every draw comes from the one engine, so a seed repeats a run
// only while the order and number of draws stay the same: one added draw changes everything after
// it. The standard does not fix the algorithm of uniform_int_distribution, so another standard
// library may give other input for the same seed.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps round to the largest value for 0.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // Returns a reference into the list, which must not be empty. When the list is a temporary,
    // the caller has to copy the item within the same expression.
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

    std::string bytes(std::size_t max_length) {
        std::string out(below(max_length + 1), '\0');
        for (auto& c : out) c = static_cast<char>(below(256));
        return out;
    }

    // A path made of pieces that have led servers astray: climbing, encoded dots and slashes,
    // absolute roots, NUL, invalid UTF-8, overlong parts, and the names of files never served.
    std::string path(const std::vector<std::string>& roots) {
        // Some pieces are encoded already, and request_target leaves '%' alone. "%252e" decodes to
        // "%2e" and turns into a dot only if something decodes twice; "%c0%ae" is an overlong
        // UTF-8 form of a dot.
        static const std::vector<std::string> pieces = {
            "..", ".", "", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%252e%252e", "%c0%ae%c0%ae", "..%2f", "%2f",
            "%2F", "%5c", "..\\", "%00", "%ff%fe", "~", "frames", "proxies", "thumbs", "5", "6", "7",
            "000001.jpg", "t.jpg", "5.mp4", "7.mp4", "out.jpg", "log.jpg", "secret.jpg", "data.db",
            "data.db-wal", "data.db-shm", "larkmoor.log", "larkmoor.log.1", "fastembed_cache", "models--x",
            "model.onnx", "a.jpg", "notes.jpg", ".larkmoor", "etc", "passwd", "%20", "a%3fb", "x#y"};
        std::string out = chance(40) ? pick(roots) : std::string();
        const std::size_t parts = 1 + below(8);
        for (std::size_t i = 0; i < parts; ++i) {
            // A root gets a separator too, so "/etc/" and "passwd" give "/etc//passwd". Without a
            // root the first part has none in front and the path usually stays relative.
            if (i || !out.empty()) out += chance(10) ? "//" : "/";
            // Up to eight parts of up to 3000 characters can make a very long target, which is why
            // the path checks accept 414.
            if (chance(3)) {
                out += std::string(1 + below(3000), 'a');  // overlong
            } else if (chance(3)) {
                out += bytes(6);
            } else {
                out += pick(pieces);
            }
        }
        return out;
    }

    // A JSON value of any type, sometimes deep, huge, negative or holding invalid text.
    std::string json_value(int depth = 0) {
        // Past depth 3 only cases 0 to 8 can come up, and these do not recurse, so the nesting
        // ends.
        switch (below(depth > 3 ? 9 : 12)) {
            case 0: return "null";
            case 1: return chance(50) ? "true" : "false";
            // Includes the whole numbers one step outside the signed 64-bit range at either end,
            // and 1e999, which is too large for a double.
            case 2: return pick(std::vector<std::string>{"0", "-1", "-9223372036854775809", "9223372036854775808",
                                                         "1e999", "-1e999", "123456789012345678901234567890",
                                                         "0.5", "-0", "1.7976931348623157e308", "5"});
            case 3: return "\"" + std::to_string(static_cast<std::int64_t>(below(1000)) - 500) + "\"";
            // An escaped NUL, then a high surrogate without its low half, which a strict JSON
            // parser refuses.
            case 4: return "\"\\u0000\\ud800x\"";
            case 5: return "\"" + bytes(20) + "\"";  // raw bytes: often invalid JSON or UTF-8
            // Passes the scheme test of open-external, so the path beyond that test is exercised
            // as well.
            case 6: return "\"https://" + std::string(below(300), 'h') + "\"";
            case 7: return "\"/nonexistent-fuzz/" + std::to_string(below(100000)) + ".jpg\"";
            case 8: return "\"\"";
            case 9: {
                std::string list = "[";
                for (std::size_t i = 0, n = below(5); i < n; ++i) list += (i ? "," : "") + json_value(depth + 1);
                return list + "]";
            }
            case 10: return "{\"k\":" + json_value(depth + 1) + "}";
            default: {
                // 50 to 89 lists inside one another, to try code that recurses over the value.
                const std::size_t deep = 50 + below(40);
                return std::string(deep, '[') + "1" + std::string(deep, ']');
            }
        }
    }

    std::string json_body(const std::vector<std::string>& fields) {
        // Half of the draws fall to the default case and give a closed object with the expected
        // field names. The other half are raw bytes, unclosed quotes, a bare value or an object
        // cut short.
        switch (below(8)) {
            case 0: return bytes(40);
            case 1: return "{" + std::string(1 + below(5), '"');
            case 2: return json_value();
            case 3: return "{\"" + pick(fields) + "\": " + json_value() + ",";  // cut short
            default: {
                std::string body = "{";
                // Names are drawn with repetition, so an endpoint with one field also gets objects
                // that hold the same key twice.
                for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
                    body += (i ? "," : "") + std::string("\"") + pick(fields) + "\": " + json_value();
                }
                return body + "}";
            }
        }
    }

private:
    std::mt19937_64 rng_;
};

std::uint64_t fuzz_seed() {
    // Text that does not begin with a number makes stoull throw, so a mistyped seed does not
    // quietly become a random one.
    if (const char* fixed = std::getenv("LARKMOOR_FUZZ_SEED")) return std::stoull(fixed);
    // One call of random_device gives 32 bits, so two are joined to fill the seed.
    return (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

// The request line may carry anything but blanks, controls and '#'/'?' as they are.
std::string request_target(const std::string& path) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned, because a byte from 0x80 up would be negative as a signed char and c >> 4 would
    // index before the table.
    for (unsigned char c : path) {
        // '%' and '/' pass through, so encoded pieces keep their meaning. "x#y" becomes "x%23y"; a
        // bare '#' or '?' would end the path early.
        if (c <= 0x20 || c >= 0x7f || c == '#' || c == '?') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An endpoint and the statuses it may answer; any other status fails the check. fields must not be
// empty: pick draws from it and the test reads fields[0].
struct Endpoint {
    std::string method;
    std::string path;
    std::vector<std::string> fields;
    std::set<int> documented;
};

}  // namespace

TEST(ApiFuzz, GeneratedBodiesAndPathsNeverBreakThroughOrTakeTheProgramDown) {
    const std::uint64_t seed = fuzz_seed();
    // Printed and flushed before the program starts, so the seed is known even if the run hangs or
    // crashes.
    std::cout << "api fuzz seed: " << seed << " (LARKMOOR_FUZZ_SEED=" << seed << " repeats this run)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    Generator gen(seed);

    // The directories are declared before the app and so are destroyed after it.
    TempDir home;
    TempDir outside;
    TempDir bin;
    // Links that pass the scheme test go to a stand-in opener.
    write_script(bin.path() / "xdg-open", "exit 0\n");
    RunningApp app(home.path(), {{"PATH", path_with(bin.path())}});
    // The row below goes into the program's own database, so its tables have to exist by then.
    ASSERT_TRUE(app.wait_ready());
    PlantedDataDir planted(app.data_dir(), outside.path());
    const fs::path photo = outside.path() / "library" / "photo.jpg";
    write_text(photo, "RECORDED-PHOTO");
    // Row 5 points at this photo, so its content is a proper answer for media 5 and has to count
    // as servable.
    planted.servable.insert("RECORDED-PHOTO");
    Database db(database_file(app.data_dir()));
    insert_media(db, {.id = 5, .filename = "photo.jpg", .file_path = photo.string()});
    auto client = app.client();
    // The targets are encoded by the test and must go out exactly as written.
    client.set_url_encode(false);
    client.set_keep_alive(true);

    int requests = 0;
    auto check = [&](const httplib::Result& r, const std::set<int>& documented, const std::string& what) {
        ++requests;
        // A fatal assertion leaves only this lambda, so the loops ask HasFatalFailure and stop the
        // test once a request gets no answer. The EXPECT checks let the run go on.
        ASSERT_TRUE(r) << what << " (seed " << seed << ")";
        EXPECT_TRUE(documented.count(r->status)) << r->status << " for " << what << ": " << r->body.substr(0, 200)
                                                 << " (seed " << seed << ")";
        // A 200 that is not JSON is taken as file content, and the whole body must equal one of
        // the servable texts. A fragment of a file fails as well.
        if (r->status == 200 && r->get_header_value("Content-Type") != "application/json") {
            EXPECT_TRUE(planted.servable.count(r->body)) << "served " << r->body.substr(0, 40) << " for " << what;
        }
    };

    // Bodies.
    const std::vector<Endpoint> body_endpoints = {
        {"POST", "/api/media/import/folder", {"folder"}, {200, 400, 404, 409}},
        {"POST", "/api/media/import/files", {"paths"}, {200, 400, 409}},
        {"POST", "/api/media/batch-delete", {"ids"}, {200, 400}},
        {"PUT", "/api/settings/language", {"value"}, {200, 400}},
        {"PUT", "/api/settings/scene_change_threshold", {"value"}, {200, 400}},
        {"POST", "/api/settings/open-external", {"url"}, {200, 400}},
        {"POST", "/api/media/5/retry", {"x"}, {200, 400, 404, 409}},
        {"POST", "/api/media/bulk/error/retry", {"x"}, {200, 400}},
    };
    for (int i = 0; i < 1500; ++i) {
        const Endpoint& e = gen.pick(body_endpoints);
        std::string body = gen.json_body(e.fields);
        // Random bytes can spell a real folder such as "/". The text search spares the other
        // bodies a parse; a body that does not parse is sent unchanged.
        if (e.fields[0] == "folder" && body.find("\"folder\"") != std::string::npos) {
            // Never start a real walk of this machine: a generated folder that exists is replaced.
            const auto parsed = Json::parse(body, nullptr, false);
            std::error_code ec;
            if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("folder") && parsed["folder"].is_string() &&
                fs::is_directory(text::trim(parsed["folder"].get<std::string>()), ec)) {
                body = R"({"folder": "/nonexistent-fuzz"})";
            }
        }
        // Drawn apart from the body, so valid JSON also arrives labelled as plain text or with an
        // empty type.
        const std::string type = gen.pick(std::vector<std::string>{"application/json", "text/plain", ""});
        auto r = e.method == "PUT" ? client.Put(e.path.c_str(), body, type.c_str())
                                   : client.Post(e.path.c_str(), body, type.c_str());
        check(r, e.documented, e.method + " " + e.path + " " + body.substr(0, 120));
        if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 100; ++i) {
        // Up to 200 random bytes are declared as a JPEG, under names whose extension may disagree
        // or be absent.
        httplib::MultipartFormDataItems items = {
            {"file", gen.bytes(200), gen.pick(std::vector<std::string>{"a.jpg", "b.HEIC", "c.mp4", "", "d"}), "image/jpeg"}};
        auto r = client.Post("/api/search/by-image", items);
        check(r, {200, 400, 500}, "by-image");  // 500: "Failed to generate image embedding"
    }

    // Paths.
    const std::string data = app.data_dir().string();
    const std::vector<std::string> roots = {"/", data + "/", data + "/frames/", data + "/frames/../",
                                            outside.path().string() + "/", "/etc/", "//"};
    for (int i = 0; i < 6000; ++i) {
        const std::string path = gen.path(roots);
        check(client.Get(("/api/files/frame/" + request_target(path)).c_str()), {200, 400, 403, 404, 414},
              "frame/" + path.substr(0, 200));
        // Here the path is encoded whole, '%' included, so after one decoding the server sees the
        // generated text itself, "%2e" still as three characters.
        check(client.Get(("/api/files/media-frame?path=" + httplib::detail::encode_query_param(path)).c_str()),
              {200, 400, 403, 404, 414}, "media-frame " + path.substr(0, 200));
        if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 300; ++i) {
        // "%35" is an encoded 5 and the row of nines does not fit in 64 bits. The list is built in
        // full on each round, so gen.path draws from the engine even when its result is not
        // picked.
        const std::string id = gen.pick(std::vector<std::string>{"5", "0", "-1", "99999999999999999999", "5%00",
                                                                  "%35", "5/../5", "1e3", gen.path(roots)});
        check(client.Get(("/api/files/media/" + request_target(id)).c_str()), {200, 400, 404, 414}, "media/" + id);
    }

    // A full run makes 1500 + 100 + 2 * 6000 + 300 = 13900 requests. The bound catches loops that
    // were cut down or skipped.
    EXPECT_GE(requests, 13000);
    EXPECT_TRUE(app.child().running());
    EXPECT_EQ(client.Get("/api/settings")->status, 200);
    // A status alone can hide an exception, since by-image is allowed to answer 500; the log would
    // still show it.
    EXPECT_EQ(app.log_text().find("Unhandled exception"), std::string::npos);
}
