// The settings endpoints of the built program: stored preferences, the settings page's view of
// the data, the index reset, the former version's data directory and outside links.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

using Ordered = nlohmann::ordered_json;

// Checks the settings endpoints from two sides: by what they answer and by what they leave behind
// in the database, on disk, in the log and with a recording opener. Each test starts the program
// on a fresh home, so a launch count or an absent key has a known starting value. The raw table
// text and the settings page's view are read separately, because the view may show a value in
// another form than the one stored. A key without a row reads as nullopt here, which is different
// from an empty text.
std::optional<std::string> stored(Database& db, const std::string& key) {
    auto rows = db.rows("SELECT value FROM settings WHERE key = " + sql_text(key));
    return rows.empty() ? std::nullopt : rows[0]["value"];
}

// The body is sent as given, so tests can send malformed JSON too. The key goes into the path
// unescaped and must therefore be plain URL characters.
httplib::Result put(httplib::Client& client, const std::string& key, const std::string& body) {
    return client.Put(("/api/settings/" + key).c_str(), body, "application/json");
}

// Asks the program anew on each call, so a change made by the request before is seen.
Json settings_data(httplib::Client& client) { return get_json(client, "/api/settings")["data"]; }


}  // namespace

TEST(SettingsApi, SingleKeysStoreTheTextOfTheirValuesAndEchoThem) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));

    auto unset = client.Get("/api/settings/language");
    ASSERT_EQ(unset->status, 200);
    // The ordered JSON type compares the order of members as well. A known key that was never set
    // answers 200 with null, not 404.
    EXPECT_EQ(Ordered::parse(unset->body), Ordered({{"key", "language"}, {"value", nullptr}}));

    // An empty echo stands for an answer that repeats the value sent. Only a number that changes
    // on being read needs one of its own.
    struct Case {
        std::string key, value;  // the value as JSON text
        std::string text;        // as stored
        std::string echo;        // as answered, when it differs from what was sent
    };
    // The stored text can differ from what was sent: 1e16 becomes 1e+16, true becomes True and an
    // object loses its spaces, while 5.0 keeps its fraction. 18446744073709551615, the largest
    // unsigned 64-bit number, stays exact; the 30-digit number no longer fits and becomes the
    // double 1.2345678901234568e+29. Cases share keys and overwrite each other in order, so the
    // last language value is the one checked after the refusals.
    for (const auto& c : std::vector<Case>{
             {"scene_change_threshold", "7", "7", ""},
             {"scene_change_threshold", "5.0", "5.0", ""},
             {"scene_change_threshold", "0.15", "0.15", ""},
             {"scene_change_threshold", "-2.5e-7", "-2.5e-07", ""},
             {"scene_change_threshold", "1e16", "1e+16", ""},
             {"min_score", "0.25", "0.25", ""},
             {"min_score_picture", "0.7", "0.7", ""},
             {"launch_count", "18446744073709551615", "18446744073709551615", ""},
             {"launch_count", "123456789012345678901234567890", "1.2345678901234568e+29", "1.2345678901234568e+29"},
             {"legacy_notice_dismissed", "true", "True", ""},
             {"legacy_notice_dismissed", "false", "False", ""},
             {"review_prompt", "\"\"", "", ""},
             {"review_prompt", "\"  later  \"", "  later  ", ""},
             {"language", "\"fr\"", "fr", ""},
             {"language", "\"\\u65e5\\u672c\\u8a9e\"", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ""},
             {"review_prompt", "{\"shown\": 2, \"after\": [7, \"x\"]}", "{\"shown\":2,\"after\":[7,\"x\"]}", ""},
             {"review_prompt", "[]", "[]", ""},
         }) {
        // The additional member shows that unknown ones beside the value are ignored.
        auto r = put(client, c.key, "{\"value\": " + c.value + ", \"other\": 1}");
        ASSERT_EQ(r->status, 200) << c.value << ": " << r->body;
        const Ordered answer = Ordered::parse(r->body);
        EXPECT_EQ(answer, Ordered({{"key", c.key}, {"value", Ordered::parse(c.echo.empty() ? c.value : c.echo)}}))
            << c.value;
        // JSON equality compares numbers by value, so 5 would pass for 5.0; comparing the dumped
        // texts tells them apart.
        EXPECT_EQ(answer["value"].dump(), Ordered::parse(c.echo.empty() ? c.value : c.echo).dump()) << c.value;
        EXPECT_EQ(stored(db, c.key), c.text) << c.value;
        // Reading a key gives back its stored text as a string, not the typed value: after true
        // was sent, this answers "True".
        EXPECT_EQ(Ordered::parse(client.Get(("/api/settings/" + c.key).c_str())->body),
                  Ordered({{"key", c.key}, {"value", c.text}}))
            << c.value;
    }

    // Refusals: plain objects, nothing stored.
    struct Refusal {
        std::string key, body;
        int status;
        std::string error;
    };
    // The key is judged before the body, so theme with a body that is not JSON gets 404 and not
    // 400. Keys and the value member are case-sensitive. 1e400 is beyond the range of a double and
    // is answered like a missing value.
    for (const auto& r : std::vector<Refusal>{
             {"theme", R"({"value": "dark"})", 404, "Unknown setting key"},
             {"theme", "not json", 404, "Unknown setting key"},
             {"Language", R"({"value": "fr"})", 404, "Unknown setting key"},
             {"language", "{}", 400, "Missing 'value' in request body"},
             {"language", "", 400, "Missing 'value' in request body"},
             {"language", R"({"value": null})", 400, "Missing 'value' in request body"},
             {"language", R"({"Value": "fr"})", 400, "Missing 'value' in request body"},
             {"language", "not json", 400, "Missing 'value' in request body"},
             {"language", R"(["value", "fr"])", 400, "Missing 'value' in request body"},
             {"language", R"({"value": 1e400})", 400, "Missing 'value' in request body"},
         }) {
        auto answer = put(client, r.key, r.body);
        EXPECT_EQ(answer->status, r.status) << r.key << " " << r.body;
        // These refusals carry a lone error member, without the success and message members other
        // endpoints answer with.
        EXPECT_EQ(Ordered::parse(answer->body), Ordered({{"error", r.error}})) << r.key << " " << r.body;
    }
    EXPECT_EQ(stored(db, "theme"), std::nullopt);
    // Still the last value the first loop stored: none of the refused language bodies replaced it.
    EXPECT_EQ(stored(db, "language"), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");

    // The maintenance paths are POST only; as a GET they are just unknown keys.
    for (const char* path : {"/api/settings/reset-index", "/api/settings/open-external", "/api/settings/theme"}) {
        auto r = client.Get(path);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(Ordered::parse(r->body), Ordered({{"error", "Unknown setting key"}})) << path;
    }
    auto wrong_method = client.Post("/api/settings/language", R"({"value": "de"})", "application/json");
    // The path does exist for other methods, hence 405 and not 404.
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(json_of(wrong_method)["message"], "Method not allowed");
}

TEST(SettingsApi, AllSettingsCarryTheDerivedMembers) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));

    auto first = client.Get("/api/settings");
    ASSERT_EQ(first->status, 200);
    Json answer = json_of(first);
    // The database and the log at least; their exact size is the engine's.
    EXPECT_GT(answer["data"]["data_size_bytes"].get<std::int64_t>(), 0);
    // Taken out because it varies; the rest can then be compared as a whole, which also shows that
    // no other member is present. The language is missing here because it is unset, while the
    // review prompt and the notice appear as empty texts. The launch count is already 1 from this
    // very start.
    answer["data"].erase("data_size_bytes");
    EXPECT_EQ(answer, Json({{"success", true},
                                    {"message", "ok"},
                                    {"data",
                                     {{"launch_count", 1},
                                      {"review_prompt", ""},
                                      {"legacy_notice_dismissed", ""},
                                      {"legacy_data_present", false},
                                      {"data_dir", "~/.larkmoor"},
                                      {"legacy_data_dir", "~/.quorvane"},
                                      {"media_count", 0},
                                      {"embedding_count", 0}}}}));

    // Records are written straight into the tables, without an import. The picture gets no
    // embedding and the video gets two, so both counts come to 2 for different reasons.
    insert_media(db, {.filename = "a.jpg"});
    const auto b = insert_media(db, {.filename = "b.mp4", .file_type = "video"});
    insert_embedding(db, b, 1, 0.0, std::nullopt);
    insert_embedding(db, b, 2, 1.0, std::nullopt);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"language", "\"de\""}, {"scene_change_threshold", "0.3"}, {"legacy_notice_dismissed", "true"},
             {"review_prompt", "\"\""}}) {
        ASSERT_EQ(put(client, key, "{\"value\": " + value + "}")->status, 200) << key;
    }
    auto data = settings_data(client);
    EXPECT_EQ(data["language"], "de");
    EXPECT_EQ(data["scene_change_threshold"], "0.3");
    EXPECT_EQ(data["legacy_notice_dismissed"], "True");
    EXPECT_EQ(data["review_prompt"], "");
    EXPECT_EQ(data["media_count"], 2);
    EXPECT_EQ(data["embedding_count"], 2);
    // Nine members from the first answer, counting the data size, and the two keys set since:
    // language and scene_change_threshold.
    EXPECT_EQ(data.size(), 11u);

    struct Launch {
        std::string stored;
        std::int64_t shown;
    };
    // The view reads the text as a whole number: spaces around it are dropped and 1_000 counts as
    // 1000, but 3.5 gives 0 rather than 3, as do letters and an empty text.
    for (const auto& l : std::vector<Launch>{{"abc", 0}, {"", 0}, {" 12 ", 12}, {"-4", -4}, {"3.5", 0}, {"1_000", 1000}}) {
        // Sent as a JSON string, so exactly this text is stored, even where it is no number.
        ASSERT_EQ(put(client, "launch_count", Json({{"value", l.stored}}).dump())->status, 200);
        EXPECT_EQ(settings_data(client)["launch_count"], l.shown) << l.stored;
    }
    EXPECT_EQ(stored(db, "launch_count"), "1_000");  // the stored text itself is left as it was
}

TEST(SettingsApi, ResetEmptiesTheIndexAndKeepsSettingsAndUserFiles) {
    TempDir home, library;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    const fs::path data = app.data_dir();

    const fs::path photo = library.path() / "photo.jpg";
    write_jpeg(photo, 16, 16, {1, 2, 3});
    // The file does not exist, yet the job completes. It is run only to leave a row in
    // import_jobs, so that the reset has one to remove.
    auto job = wait_for_job(client, post_json(client, "/api/media/import/files", {{"paths", {"none.txt"}}})["data"]["job_id"]);
    ASSERT_EQ(job["status"], "completed");
    const auto image = insert_media(db, {.filename = "photo.jpg", .file_path = photo.string()});
    // This embedding holds the path of the user's own photo, while the video's holds one inside
    // the data directory. A reset that deleted whatever embeddings point to would take the photo
    // with it.
    insert_embedding(db, image, 0, std::nullopt, photo.string());
    // A record in error has to be removed and counted like any other, which makes removed_media 2.
    const auto video = insert_media(db, {.filename = "clip.mp4", .file_type = "video", .status = "error"});
    insert_embedding(db, video, 1, 0.0, (data / "frames" / std::to_string(video) / "f.jpg").string());
    write_jpeg(data / "frames" / std::to_string(video) / "f.jpg", 8, 8, {0, 0, 0});
    // Belongs to no media record and lies two levels deep, so clearing the folders by known ids
    // would miss it.
    write_text(data / "frames" / "stray" / "deep" / "x.jpg", "x");
    write_text(data / "proxies" / (std::to_string(video) + ".mp4"), "proxy");
    write_jpeg(data / "thumbs" / std::to_string(image) / "image.jpg", 8, 8, {1, 2, 3});
    // Clearing the folder must remove the link itself; following it would reach the user's photo.
    fs::create_symlink(photo, data / "frames" / "link_to_photo.jpg");
    ASSERT_EQ(put(client, "language", R"({"value": "nl"})")->status, 200);
    ASSERT_EQ(put(client, "review_prompt", R"({"value": "done"})")->status, 200);

    auto reset = client.Post("/api/settings/reset-index", "", "application/json");
    ASSERT_EQ(reset->status, 200) << reset->body;
    EXPECT_EQ(json_of(reset), Json({{"success", true},
                                    {"message", "The index has been reset. You can now import your media again."},
                                    {"data", {{"removed_media", 2}}}}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM import_jobs"), 0);
    // The import status has to be back at zero as well, not just the table behind it.
    EXPECT_EQ(get_json(client, "/api/media/import")["data"]["total"], 0);
    for (const char* dir : {"frames", "proxies", "thumbs"}) {
        // The folders themselves stay, emptied, ready for the next import.
        EXPECT_TRUE(fs::is_directory(data / dir)) << dir;
        EXPECT_TRUE(names_in(data / dir).empty()) << dir;
    }
    EXPECT_TRUE(fs::is_regular_file(photo));
    auto settings = settings_data(client);
    EXPECT_EQ(settings["media_count"], 0);
    EXPECT_EQ(settings["embedding_count"], 0);
    EXPECT_EQ(settings["language"], "nl");
    EXPECT_EQ(settings["review_prompt"], "done");
    // A reset is not a start, and the count is kept like the other settings.
    EXPECT_EQ(settings["launch_count"], 1);
    EXPECT_TRUE(fs::is_regular_file(data / "data.db"));
    EXPECT_NE(app.log_text().find("Index reset complete: removed 2 media record(s)"), std::string::npos);

    // Missing folders come back; an empty index resets to nothing.
    fs::remove_all(data / "proxies");
    // Nothing is left to remove, so the count is 0, but the reset still creates the missing
    // proxies folder.
    EXPECT_EQ(post_json(client, "/api/settings/reset-index", Json::object())["data"], Json({{"removed_media", 0}}));
    EXPECT_TRUE(fs::is_directory(data / "proxies"));
}

TEST(SettingsApi, FormerDataIsReportedByItsContentAndRemovedOnRequest) {
    TempDir home, elsewhere;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    const fs::path legacy = home.path() / ".quorvane";
    EXPECT_FALSE(fs::exists(legacy));  // never created
    // Each call asks the running program again, so the directory has to be examined per request;
    // an answer remembered from the start would fail the layouts below.
    auto present = [&] { return settings_data(client)["legacy_data_present"].get<bool>(); };

    // Each layout builds its directory from nothing; the name is only for the failure message.
    struct Layout {
        std::string name;
        std::function<void()> make;
        bool present;
    };
    // Old data counts as present when data.db is not empty, or when uploads or qdrant_data has an
    // entry. What an entry holds does not matter: an empty file in uploads is enough. Empty
    // folders, an empty data.db and other names do not count, and DATA.DB is another name here.
    const std::vector<Layout> layouts = {
        {"no directory", [] {}, false},
        {"a file in its place", [&] { write_text(legacy, "x"); }, false},
        {"empty directory", [&] { fs::create_directories(legacy); }, false},
        {"empty data.db and empty uploads",
         [&] {
             write_text(legacy / "data.db", "");
             fs::create_directories(legacy / "uploads");
             fs::create_directories(legacy / "qdrant_data");
         },
         false},
        {"other names only", [&] { write_text(legacy / "notes.txt", "old notes"); write_text(legacy / "DATA.DB", "x"); }, false},
        {"data.db as a directory with an entry", [&] { write_text(legacy / "data.db" / "x", "x"); }, true},
        {"one byte of data.db", [&] { write_text(legacy / "data.db", "x"); }, true},
        {"one entry in qdrant_data", [&] { fs::create_directories(legacy / "qdrant_data" / "collection"); }, true},
        {"one empty file in uploads", [&] { write_text(legacy / "uploads" / "IMG_1.jpg", ""); }, true},
    };
    for (const auto& layout : layouts) {
        std::error_code ec;
        // Every layout must begin with nothing there, or what the one before left would decide the
        // answer.
        fs::remove_all(legacy, ec);
        layout.make();
        EXPECT_EQ(present(), layout.present) << layout.name;
    }

    // Removal: everything inside goes, links are removed as links.
    fs::remove_all(legacy);
    // Finding nothing is a success with removed set to false, so asking twice does no harm.
    auto none = post_json(client, "/api/settings/remove-legacy-data", Json::object());
    EXPECT_EQ(none, Json({{"success", true}, {"message", "No previous data found"}, {"data", {{"removed", false}}}}));
    write_text(elsewhere.path() / "kept" / "photo.jpg", "user photo");
    write_text(legacy / "qdrant_data" / "collections" / "media" / "segment.bin", "vectors");
    write_text(legacy / "data.db", "old database");
    write_text(legacy / "fastembed_cache" / "models--x" / "model.onnx", "model");
    // The uploads entry is a link to a folder outside. Removal has to delete the link and leave
    // the photo behind it alone.
    fs::create_directory_symlink(elsewhere.path() / "kept", legacy / "uploads");
    ASSERT_TRUE(present());
    auto removed = post_json(client, "/api/settings/remove-legacy-data", Json::object());
    EXPECT_EQ(removed, Json({{"success", true}, {"message", "Previous version data removed"}, {"data", {{"removed", true}}}}));
    // symlink_status looks at the path itself, so even a link whose target is gone would be
    // noticed as left over.
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacy)));
    EXPECT_TRUE(fs::is_regular_file(elsewhere.path() / "kept" / "photo.jpg"));
    EXPECT_FALSE(present());
    EXPECT_NE(app.log_text().find("Removed legacy data directory " + legacy.string()), std::string::npos);

    // A link in the directory's place is refused rather than passed off as removed data.
    fs::create_directory_symlink(elsewhere.path() / "kept", legacy);
    auto refused = client.Post("/api/settings/remove-legacy-data", "", "application/json");
    EXPECT_EQ(refused->status, 500);
    // Only the start of the message is compared, as the cause follows it.
    EXPECT_EQ(json_of(refused)["message"].get<std::string>().rfind("Could not remove the old data folder: ", 0), 0u);
    EXPECT_TRUE(fs::is_symlink(legacy));
    EXPECT_TRUE(fs::is_regular_file(elsewhere.path() / "kept" / "photo.jpg"));
    EXPECT_NE(app.log_text().find("Failed to remove legacy data directory"), std::string::npos);
}

TEST(SettingsApi, OpenExternalHandsOnlyAllowedLinksToTheDesktopAsOneArgument) {
    TempDir home, tools;
    RecordingOpener opener(tools.path());
    // The recording opener is put on the PATH of the program, so the test sees the exact arguments
    // each link arrives with.
    RunningApp app(home.path(), {{"PATH", path_with(opener.bin)}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    // This file would appear only if a shell ran the commands written into the last link, which is
    // why it is looked for after all links were handed on.
    const fs::path planted = tools.path() / "planted";
    struct Opened {
        std::string sent, handed_on;
    };
    // White space around a link is trimmed; spaces, ampersands, semicolons and backquotes inside
    // it must arrive unchanged.
    const std::vector<Opened> opened = {
        {"https://example.org/help", "https://example.org/help"},
        {"  \thttps://example.org/a b?x=1&y=2 \n", "https://example.org/a b?x=1&y=2"},
        {"mailto:someone@example.org?subject=Hi there", "mailto:someone@example.org?subject=Hi there"},
        {"ms-windows-store://review/?ProductId=9ABC", "ms-windows-store://review/?ProductId=9ABC"},
        {"https://x.org/;touch " + planted.string() + ";$(touch " + planted.string() + ")`touch " + planted.string() + "`",
         "https://x.org/;touch " + planted.string() + ";$(touch " + planted.string() + ")`touch " + planted.string() + "`"},
    };
    for (std::size_t i = 0; i < opened.size(); ++i) {
        auto answer = post_json(client, "/api/settings/open-external", {{"url", opened[i].sent}});
        EXPECT_EQ(answer, Json({{"success", true}, {"message", "ok"}, {"data", {{"opened", true}}}})) << opened[i].sent;
        // Waits for each record before sending the next link, so record i belongs to link i.
        ASSERT_TRUE(wait_for([&] { return opener.recorded().size() == i + 1; })) << opened[i].sent;
        // The record must be a list of exactly one argument; a link split at its spaces would give
        // several.
        EXPECT_EQ(opener.recorded()[i], std::vector<std::string>{opened[i].handed_on}) << opened[i].sent;
    }
    EXPECT_FALSE(fs::exists(planted));
    // Every opener that ended has been waited for.
    EXPECT_TRUE(wait_for([&] { return zombie_children(app.child().pid()) == 0; }));

    // The prefix has 19 characters, so the whole link has 319, well beyond the 120 the log keeps.
    const std::string long_refused = "http://example.org/" + std::string(300, 'q');
    // Schemes are matched exactly: capitals, a single slash or a leading hyphen are refused, and
    // so is plain http. A missing or non-string url, an array and a body that is not JSON get the
    // same 400 as a wrong scheme.
    for (const std::string& body : {
             Json({{"url", "http://example.org"}}).dump(),
             Json({{"url", "HTTPS://EXAMPLE.ORG"}}).dump(),
             Json({{"url", "Mailto:someone@example.org"}}).dump(),
             Json({{"url", "file:///etc/passwd"}}).dump(),
             Json({{"url", "javascript:alert(1)"}}).dump(),
             Json({{"url", "-https://example.org"}}).dump(),
             Json({{"url", "https:/example.org"}}).dump(),
             Json({{"url", "   "}}).dump(),
             Json({{"url", 42}}).dump(),
             Json({{"url", {"https://example.org"}}}).dump(),
             Json({{"link", "https://example.org"}}).dump(),
             Json({{"url", long_refused}}).dump(),
             std::string("[\"https://example.org\"]"),
             std::string("not json"),
             std::string(),
         }) {
        auto r = client.Post("/api/settings/open-external", body, "application/json");
        EXPECT_EQ(r->status, 400) << body;
        EXPECT_EQ(json_of(r)["message"], "Unsupported URL scheme") << body;
    }
    // The count is unchanged, so none of the refused links reached the opener.
    EXPECT_EQ(opener.recorded().size(), opened.size());
    const std::string log = app.log_text();
    // The line end straight after 120 characters shows that the link was cut there: the 19 of the
    // prefix and 101 times q.
    EXPECT_NE(log.find("Refused to open external URL: " + long_refused.substr(0, 120) + "\n"), std::string::npos);
    EXPECT_NE(log.find("Refused to open external URL: HTTPS://EXAMPLE.ORG\n"), std::string::npos);
}

TEST(SettingsApi, OpenExternalReportsAMissingOpener) {
    TempDir home, empty_bin;
    // The PATH holds just an empty folder, so the program finds no opener to run.
    RunningApp app(home.path(), {{"PATH", empty_bin.path().string()}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto r = client.Post("/api/settings/open-external", R"({"url": "https://example.org"})", "application/json");
    // The link itself is allowed, so this is a 500 for the failed hand-over and not the 400 of a
    // refused scheme.
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(json_of(r)["message"].get<std::string>().rfind("Could not open the link: ", 0), 0u) << r->body;
    EXPECT_NE(app.log_text().find("Failed to open external URL"), std::string::npos);
}
