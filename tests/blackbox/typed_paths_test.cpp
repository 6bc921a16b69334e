// Paths as people type or paste them: quotes around them and a leading "~" are taken the way a
// shell would, for a folder and for every entry of a file list, and a file list answers with each
// entry it did not take and why.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

struct FolderCase {
    std::string typed;      // "{home}" stands for the home directory
    std::string expected;   // the folder the job walks, or "" when the request is refused
    int status = 200;
    std::string message;
};

std::string with_home(std::string text, const fs::path& home) {
    for (auto at = text.find("{home}"); at != std::string::npos; at = text.find("{home}"))
        text.replace(at, 6, home.string());
    return text;
}

}  // namespace

TEST(TypedPaths, FolderQuotesAndHomeAreUnderstood) {
    TempDir home;
    const std::vector<std::string> folders = {"Pictures", "My Photos", "Urlaub 2024", "Rome", "Paris", "Oslo"};
    for (const auto& name : folders) write_jpeg(home.path() / name / "p.jpg", 8, 8, {200, 40, 40});
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    const std::vector<FolderCase> cases = {
        {"~/Pictures", "{home}/Pictures", 200, ""},
        {"  \"{home}/My Photos\"  ", "{home}/My Photos", 200, ""},
        {"'~/Urlaub 2024'", "{home}/Urlaub 2024", 200, ""},
        {"\u201C{home}/Rome\u201D", "{home}/Rome", 200, ""},
        {"\u201E{home}/Paris\u201C", "{home}/Paris", 200, ""},
        {"\u2018 ~/Oslo/ \u2019", "{home}/Oslo/", 200, ""},
        // Only a leading "~" on its own is the home directory; a lone quote is no pair.
        {"~Pictures", "", 404, "Folder not found: ~Pictures"},
        {"{home}/~/Pictures", "", 404, "Folder not found: {home}/~/Pictures"},
        {"'", "", 404, "Folder not found: '"},
        {"\"{home}/Rome", "", 404, "Folder not found: \"{home}/Rome"},
        {" \"  \" ", "", 400, "Folder path is required"},
    };
    for (const auto& c : cases) {
        const std::string typed = with_home(c.typed, home.path());
        auto r = client.Post("/api/media/import/folder", Json{{"folder", typed}}.dump(), "application/json");
        ASSERT_TRUE(r);
        const Json answer = json_of(r);
        ASSERT_EQ(r->status, c.status) << typed << answer;
        if (c.status != 200) {
            EXPECT_EQ(answer["message"], with_home(c.message, home.path())) << typed;
            continue;
        }
        const Json job = wait_for_job(client, answer["data"]["job_id"]);
        EXPECT_EQ(job["status"], "completed") << typed;
        EXPECT_EQ(job["folder_path"], with_home(c.expected, home.path())) << typed;
        EXPECT_EQ(job["files_added"], 1) << typed;
    }
}

TEST(TypedPaths, FileListReportsEveryEntryItSkips) {
    TempDir home;
    const fs::path pics = home.path() / "Pictures";
    write_jpeg(pics / "known.jpg", 8, 8, {40, 40, 200});
    write_jpeg(pics / "new.jpg", 8, 8, {200, 40, 40});
    write_jpeg(pics / "quoted one.jpg", 8, 8, {40, 200, 40});
    write_text(pics / "notes.txt", "not a picture");
    write_text(pics / "album.jpg" / "inside.txt", "a folder named like a picture");
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    ASSERT_EQ(wait_for_job(client, post_json(client, "/api/media/import/files",
                                             {{"paths", {(pics / "known.jpg").string()}}})["data"]["job_id"])["status"],
              "completed");

    struct Entry {
        Json given;
        std::string reason;  // "" when it is imported
    };
    const std::vector<Entry> entries = {
        {"~/Pictures/new.jpg", ""},
        {"\u201C" + (pics / "quoted one.jpg").string() + "\u201D", ""},
        {(pics / "gone.jpg").string(), "missing"},
        {"'~/Pictures/gone.jpg'", "missing"},
        {(pics / "album.jpg").string(), "not_a_file"},
        {(pics / "notes.txt").string(), "unsupported"},
        {(pics / "../Pictures/known.jpg").string(), "already_known"},
        {7, "missing"},
    };
    Json paths = Json::array();
    Json expected = Json::array();
    for (const auto& e : entries) {
        paths.push_back(e.given);
        if (!e.reason.empty()) expected.push_back({{"path", e.given.is_string() ? e.given : Json(e.given.dump())},
                                                   {"reason", e.reason}});
    }
    const Json answer = post_json(client, "/api/media/import/files", {{"paths", paths}});
    ASSERT_TRUE(answer["success"]) << answer;
    EXPECT_EQ(answer["data"]["skipped"], expected);

    // The job counts what it was handed: the two new files and the one already known.
    const Json job = wait_for_job(client, answer["data"]["job_id"]);
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["files_found"], 3);
    EXPECT_EQ(job["files_added"], 2);
    EXPECT_EQ(job["files_skipped"], 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 3);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE file_path = " + sql_text((pics / "quoted one.jpg").string())), 1);

    // A list of which nothing can be taken still answers with its job, finished with nothing.
    const Json none = post_json(client, "/api/media/import/files", {{"paths", {"\"\"", "~/Pictures/notes.txt"}}});
    ASSERT_TRUE(none["success"]) << none;
    EXPECT_EQ(none["data"]["skipped"],
              Json::parse(R"([{"path":"\"\"","reason":"missing"},{"path":"~/Pictures/notes.txt","reason":"unsupported"}])"));
    EXPECT_EQ(wait_for_job(client, none["data"]["job_id"])["files_found"], 0);
}
