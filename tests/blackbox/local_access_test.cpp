// Who may use the built program on this machine: only a client that shows the access token kept
// in the data directory, which no other account can read. A browser gets in through the address
// the program prints, a command-line client through larkmoor-tool.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

constexpr int kNobody = 65534;

struct Call {
    std::string method;
    std::string target;
    std::string body;  // JSON, or empty
};

std::string encoded(const std::string& text) { return httplib::detail::encode_query_param(text); }

// Every endpoint group, the file endpoints and the ones that write outside the data directory
// included, plus the interface itself.
std::vector<Call> every_kind_of_call(std::int64_t id, const fs::path& photo, const fs::path& elsewhere) {
    const std::string media = std::to_string(id);
    return {
        {"GET", "/api/files/media/" + media, ""},
        {"GET", "/api/files/media-frame?path=" + encoded(photo.string()), ""},
        {"GET", "/api/files/thumb/" + media, ""},
        {"GET", "/api/files/frame/frames/1/000001.jpg", ""},
        {"POST", "/api/media/save-file",
         Json{{"src_path", photo.string()}, {"save_dir", elsewhere.string()}, {"filename", "authorized_keys"}}.dump()},
        {"POST", "/api/media/import/files", Json{{"files", {photo.string()}}}.dump()},
        {"POST", "/api/media/import/folder", Json{{"folder", elsewhere.string()}}.dump()},
        {"GET", "/api/media", ""},
        {"GET", "/api/media/" + media, ""},
        {"DELETE", "/api/media/" + media, ""},
        {"POST", "/api/media/" + media + "/open-source-dir", ""},
        {"GET", "/api/media/default-download-dir", ""},
        {"GET", "/api/library/folders", ""},
        {"GET", "/api/search?q=cat", ""},
        {"GET", "/api/models/download", ""},
        {"GET", "/api/settings", ""},
        {"PUT", "/api/settings/language", R"({"value": "de"})"},
        {"POST", "/api/settings/sign-out-other-devices", ""},
        {"GET", "/", ""},
        {"GET", "/library", ""},
    };
}

// The status a client without any credential gets, run as `uid` through setpriv (nothing when
// the request could not be made).
int status_as(int uid, int port, const Call& call) {
    process::Command command = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                "--clear-groups", "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                "-X", call.method};
    if (!call.body.empty()) command.insert(command.end(), {"-H", "Content-Type: application/json", "--data", call.body});
    command.push_back("http://127.0.0.1:" + std::to_string(port) + call.target);
    process::Options options;
    options.timeout = std::chrono::seconds(30);
    const auto result = process::run(command, options);
    return result.stdout_text.empty() ? 0 : std::stoi(result.stdout_text);
}

// Whether account `uid` can open `file` for reading.
bool readable_as(int uid, const fs::path& file) {
    process::Options options;
    options.timeout = std::chrono::seconds(30);
    const auto result = process::run({"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                      "--clear-groups", "--", "head", "-c", "1", file.string()},
                                     options);
    return result.exit_code == 0;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string printed_token(const std::string& log, int port) {
    std::smatch m;
    const std::regex line("Open http://127\\.0\\.0\\.1:" + std::to_string(port) + "/\\?token=([0-9a-f]{64}) in a browser");
    return std::regex_search(log, m, line) ? std::string(m[1]) : std::string();
}

process::Result run_tool(const fs::path& home, const std::vector<std::string>& args) {
    process::Command command = {LARKMOOR_TOOL_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    process::Options options;
    options.env["HOME"] = home.string();
    options.timeout = std::chrono::seconds(60);
    return process::run(command, options);
}

// Sets the file-creation mask for the programs this test starts, and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }

private:
    mode_t before_;
};

}  // namespace

TEST(LocalAccess, EveryEndpointRefusesAClientWithoutTheToken) {
    TempDir home, library, elsewhere;
    // A home other accounts may pass through, as most are: only the data directory keeps them out.
    ::chmod(home.path().c_str(), 0755);
    ::chmod(library.path().c_str(), 0755);
    ::chmod(elsewhere.path().c_str(), 0777);
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    const fs::path photo = library.path() / "p.jpg";
    write_jpeg(photo, 64, 48, {200, 30, 30});
    ::chmod(photo.c_str(), 0644);
    Database db(database_file(app.data_dir()));
    const auto id = insert_media(db, {.filename = "p.jpg", .file_path = photo.string()});
    const auto calls = every_kind_of_call(id, photo, elsewhere.path());

    httplib::Client bare("127.0.0.1", app.port());
    bare.set_read_timeout(30);
    for (const Call& call : calls) {
        httplib::Request request;
        request.method = call.method;
        request.path = call.target;
        request.body = call.body;
        if (!call.body.empty()) request.set_header("Content-Type", "application/json");
        auto answer = bare.send(request);
        ASSERT_TRUE(answer) << call.method << " " << call.target;
        EXPECT_EQ(answer->status, 401) << call.method << " " << call.target;
        EXPECT_EQ(answer->body.find(app.access_token()), std::string::npos) << call.target;
    }

    if (::geteuid() == 0) {
        // Another account on this machine: no credential to send, and none to read.
        for (const Call& call : calls) {
            EXPECT_EQ(status_as(kNobody, app.port(), call), 401) << "as nobody: " << call.method << " " << call.target;
        }
        for (const char* name : {"access_token", "data.db", "larkmoor.log"}) {
            ASSERT_TRUE(fs::exists(app.data_dir() / name)) << name;
            EXPECT_FALSE(readable_as(kNobody, app.data_dir() / name)) << name;
        }
        EXPECT_TRUE(readable_as(kNobody, photo));  // the check itself can read what is open to all
    } else {
        std::cout << "[ skipped  ] the part run as another account needs root" << std::endl;
    }

    // Nothing was done for any of them; the token opens every door.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(row_exists(db, id));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM import_jobs"), 0);
    auto client = app.client();
    EXPECT_NE(get_json(client, "/api/settings/language")["value"], "de");
    EXPECT_EQ(client.Get(("/api/files/media/" + std::to_string(id)).c_str())->status, 200);
    EXPECT_EQ(client.Get("/api/settings")->status, 200);
}

TEST(LocalAccess, ThePrintedAddressSignsABrowserInAndTheTokenStaysWithTheDataDirectory) {
    TempDir home;
    std::string token;
    {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        token = printed_token(app.log_text(), app.port());
        ASSERT_FALSE(token.empty()) << app.log_text();
        EXPECT_EQ(app.access_token(), token);

        httplib::Client browser("127.0.0.1", app.port());
        // Without the token: a page that says where the address is, never the token itself.
        auto page = browser.Get("/", {{"Accept", "text/html"}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 401);
        EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
        EXPECT_NE(page->body.find("?token="), std::string::npos) << page->body;
        EXPECT_EQ(page->body.find(token), std::string::npos);
        EXPECT_EQ(browser.Get("/api/settings", {{"Authorization", "Bearer " + std::string(64, '0')}})->status, 401);

        // The printed address: the token is traded for a session and leaves the address bar.
        auto visit = browser.Get(("/?token=" + token).c_str());
        ASSERT_TRUE(visit);
        ASSERT_EQ(visit->status, 303);
        EXPECT_EQ(visit->get_header_value("Location"), "/");
        const std::string set_cookie = visit->get_header_value("Set-Cookie");
        EXPECT_EQ(set_cookie.find(token), std::string::npos);
        const httplib::Headers session = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
        auto interface = browser.Get("/", session);
        ASSERT_EQ(interface->status, 200);
        EXPECT_NE(interface->body.find("<div id=\"app\""), std::string::npos) << "is the interface built?";
        EXPECT_EQ(browser.Put("/api/settings/language", session, R"({"value": "de"})", "application/json")->status, 200);
        EXPECT_EQ(app.client().Get("/api/settings/language")->status, 200);
    }
    // One token per data directory: the next start prints and keeps the same.
    RunningApp again(home.path());
    ASSERT_TRUE(again.wait_ready());
    EXPECT_EQ(printed_token(again.log_text(), again.port()), token);
    EXPECT_EQ(again.access_token(), token);
}

TEST(LocalAccess, TheDataDirectoryIsPrivateWhateverTheUmask) {
    TempDir home, outside;
    // Left by an earlier version under umask 022: all of it readable by everyone.
    const fs::path data = home.path() / ".larkmoor";
    fs::create_directories(data / "frames" / "3");
    write_text(data / "larkmoor.log", "an old line\n");
    write_text(data / "larkmoor.log.1", "an older line\n");
    write_text(data / "frames" / "3" / "000001.jpg", "frame");
    for (const fs::path& p : {data, data / "frames", data / "frames" / "3"}) ::chmod(p.c_str(), 0755);
    for (const char* name : {"larkmoor.log", "larkmoor.log.1"}) ::chmod((data / name).c_str(), 0644);
    write_text(outside.path() / "shared.txt", "for everyone");
    ::chmod((outside.path() / "shared.txt").c_str(), 0644);
    fs::create_symlink(outside.path() / "shared.txt", data / "link-left-alone");

    ScopedUmask open_mask(022);
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    // A write, so that the database's companions exist too.
    ASSERT_EQ(app.client().Put("/api/settings/language", R"({"value": "de"})", "application/json")->status, 200);

    for (const char* dir : {"", "frames", "proxies", "thumbs"}) {
        EXPECT_EQ(mode_of(data / dir), 0700u) << "directory " << dir;
    }
    for (const char* file : {"data.db", "larkmoor.log", "larkmoor.log.1", "access_token"}) {
        ASSERT_TRUE(fs::exists(data / file)) << file;
        EXPECT_EQ(mode_of(data / file), 0600u) << file;
    }
    // SQLite's companions exist while a connection is open, which the pool decides.
    for (const char* file : {"data.db-wal", "data.db-shm"}) {
        if (fs::exists(data / file)) {
            EXPECT_EQ(mode_of(data / file), 0600u) << file;
        }
    }
    EXPECT_TRUE(fs::is_symlink(data / "link-left-alone"));
    EXPECT_EQ(mode_of(outside.path() / "shared.txt"), 0644u);  // a link's target is never changed
    EXPECT_NE(app.log_text().find("an old line"), std::string::npos);
}

TEST(LocalAccess, TheToolCallsTheApiWithTheStoredToken) {
    TempDir home, stranger;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    const std::string port = std::to_string(app.port());

    auto put = run_tool(home.path(), {"api", "--port", port, "PUT", "/api/settings/language", R"({"value": "de"})"});
    EXPECT_EQ(put.exit_code, 0) << put.stderr_text;
    auto get = run_tool(home.path(), {"api", "--port", port, "get", "/api/settings/language"});
    ASSERT_EQ(get.exit_code, 0) << get.stderr_text;
    EXPECT_EQ(Json::parse(get.stdout_text)["value"], "de");

    // An answer that is not a success: its body still printed, and the status said.
    auto missing = run_tool(home.path(), {"api", "--port", port, "GET", "/api/media/999999"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(Json::parse(missing.stdout_text)["success"], false);
    EXPECT_NE(missing.stderr_text.find("HTTP 404"), std::string::npos) << missing.stderr_text;

    // Signing out other devices replaces the token and its copy: the tool follows.
    const std::string before = app.access_token();
    auto signed_out = run_tool(home.path(), {"api", "--port", port, "POST", "/api/settings/sign-out-other-devices"});
    ASSERT_EQ(signed_out.exit_code, 0) << signed_out.stderr_text;
    EXPECT_NE(app.access_token(), before);
    EXPECT_EQ(app.access_token().size(), 64u);
    EXPECT_EQ(run_tool(home.path(), {"api", "--port", port, "GET", "/api/settings"}).exit_code, 0);

    // Another home has no token to show.
    auto refused = run_tool(stranger.path(), {"api", "--port", port, "GET", "/api/settings"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.stderr_text.find("access_token"), std::string::npos) << refused.stderr_text;
    EXPECT_EQ(run_tool(home.path(), {"api", "--port", "x", "GET", "/"}).exit_code, 2);
    EXPECT_EQ(run_tool(home.path(), {"api", "GET"}).exit_code, 2);
}
