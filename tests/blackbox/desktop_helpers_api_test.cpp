// The desktop helper endpoints of the built program in headless mode: the pickers without a
// window, revealing a source in the file manager, the default save folder, and saving copies.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(DesktopHelpersApi, PickersWithoutAWindowAnswer500WithTheReason) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    for (const char* path : {"/api/media/browse-folder", "/api/media/browse-files"}) {
        // Each path is posted twice, here for the body and below for the status, so the log may
        // hold two lines per picker. The log checks only ask that the text is present.
        auto answer = json_of(client.Post(path));
        EXPECT_FALSE(answer["success"].get<bool>()) << path;
        EXPECT_NE(answer["message"].get<std::string>().find("desktop window"), std::string::npos) << answer.dump();
        EXPECT_EQ(client.Post(path)->status, 500) << path;
    }
    const auto log = app.log_text();
    EXPECT_NE(log.find("[web.media] browse_folder error: "), std::string::npos);
    EXPECT_NE(log.find("[web.media] browse_files error: "), std::string::npos);
}

TEST(DesktopHelpersApi, RevealsTheFolderHoldingTheSourceThroughTheDesktopOpener) {
    TempDir home, library;
    // Comes before the program, whose PATH has to include the opener's directory from the moment
    // it starts.
    RecordingOpener opener(home.path());
    write_text(library.path() / "a" / "kept.jpg", "x");
    write_text(library.path() / "b" / "other.jpg", "x");
    RunningApp app(home.path(), {{"PATH", path_with(opener.bin)}});
    ASSERT_TRUE(app.wait_ready());
    Database db(database_file(app.data_dir()));
    const auto kept = insert_media(db, {.file_path = (library.path() / "a" / "kept.jpg").string()});
    // A row with no source path is revealed through its file path.
    const auto no_source = insert_media(db, {.filename = "other.jpg", .file_path = (library.path() / "b" / "other.jpg").string()});
    db.execute("UPDATE media_files SET source_path = '' WHERE id = " + std::to_string(no_source));
    // No file is written at this path, so the row exists while its source does not. That separates
    // this 404 from the one for id 999, which has no row at all; only the message tells them
    // apart.
    const auto gone = insert_media(db, {.filename = "gone.jpg", .file_path = (library.path() / "gone.jpg").string()});
    const auto empty = insert_media(db, {.filename = "empty.jpg"});
    db.execute("UPDATE media_files SET source_path = '', file_path = '' WHERE id = " + std::to_string(empty));

    struct Case {
        std::int64_t id;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {kept, 200, "Opened"},
        {no_source, 200, "Opened"},
        {gone, 404, "The original file has been moved or deleted"},
        {empty, 400, "No original source path recorded for this file"},
        {999, 404, "Media file not found"},
    };
    auto client = app.client();
    for (const auto& c : cases) {
        auto r = client.Post(("/api/media/" + std::to_string(c.id) + "/open-source-dir").c_str());
        // Stops the test when no response came, since the next line dereferences it.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.id;
        EXPECT_EQ(json_of(r)["message"], c.message) << c.id;
    }
    // Of the five cases only the two answered 200 may launch the opener. The answer can arrive
    // before the opener has recorded its call, hence the wait.
    ASSERT_TRUE(wait_for([&] { return opener.recorded().size() == 2; }));
    auto opened = opener.recorded();  // the two openers may finish in either order
    std::sort(opened.begin(), opened.end());
    // The opener gets a single argument, the folder holding the file and not the file itself:
    // a/kept.jpg leads to a.
    EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{(library.path() / "a").string()},
                                                             {(library.path() / "b").string()}}));
    // Every opener that has finished must be reaped by the program; one left as a zombie would
    // keep the count above zero until the ten seconds run out.
    EXPECT_TRUE(wait_for([&] { return zombie_children(app.child().pid()) == 0; }, std::chrono::seconds(10)));
}

TEST(DesktopHelpersApi, DefaultSaveFolderIsDownloadsWhenThereIsOne) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    EXPECT_EQ(get_json(client, "/api/media/default-download-dir")["data"]["path"], home.path().string());
    // Created while the program runs, so the second answer is right only if the folder is looked
    // up per request and not remembered from the start or the first call.
    fs::create_directory(home.path() / "Downloads");
    EXPECT_EQ(get_json(client, "/api/media/default-download-dir")["data"]["path"], (home.path() / "Downloads").string());
}

TEST(DesktopHelpersApi, SavesCopiesUnderFreeNamesAndRefusesWhatItMayNotServe) {
    TempDir home, library, elsewhere;
    // The folder the server offers; without a window no other can be chosen.
    const fs::path target = home.path() / "Downloads";
    fs::create_directory(target);
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));

    // This frame gets no media row: it may be copied because it lies in the program's data
    // directory.
    const fs::path frame = app.data_dir() / "frames" / "7" / "clip_t000004.jpg";
    write_text(frame, "frame bytes");
    ::chmod(frame.c_str(), 0640);
    // About 400 days back, so a copy stamped with the time of saving could not pass for one that
    // kept the source's time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(frame, old_time);
    const fs::path recorded = library.path() / "notes";
    write_text(recorded, "recorded media");
    // The row is what makes this file outside the data directory allowed. secret.txt lies in the
    // same folder without a row and is answered 403.
    insert_media(db, {.filename = "notes", .file_path = recorded.string()});
    const fs::path unrecorded = library.path() / "secret.txt";
    write_text(unrecorded, "private");
    // With clip.jpg and clip_1.jpg taken, the first free name for clip.jpg is clip_2.jpg. For
    // notes, which has no suffix, the counter goes at the end: notes_1.
    write_text(target / "clip.jpg", "old");
    write_text(target / "clip_1.jpg", "old");
    write_text(target / "notes", "old");

    struct Case {
        std::string name;
        Json body;
        int status;
        std::string message;
        std::string saved_as;  // name in the target folder, when saved
    };
    const std::string folder = target.string();
    // The cases share one target folder and run in order, so each saved copy takes a name from
    // those after it. An empty or absent filename falls back to the source's own name. In
    // ../../escape.jpg both slashes become underscores and the leading dots go, which leaves
    // _.._escape.jpg, a plain name inside the folder.
    const std::vector<Case> cases = {
        {"fields missing", {{"src_path", frame.string()}}, 400, "src_path and save_dir are required", ""},
        {"counter after two taken names", {{"src_path", frame.string()}, {"save_dir", folder}, {"filename", "clip.jpg"}},
         200, "ok", "clip_2.jpg"},
        {"a name without suffix", {{"src_path", recorded.string()}, {"save_dir", folder}, {"filename", ""}}, 200, "ok",
         "notes_1"},
        {"the source's own name", {{"src_path", app.data_dir().string() + "/frames//7/./clip_t000004.jpg"},
                                   {"save_dir", folder}},
         200, "ok", "clip_t000004.jpg"},
        {"a name that climbs", {{"src_path", frame.string()}, {"save_dir", folder}, {"filename", "../../escape.jpg"}},
         200, "ok", "_.._escape.jpg"},
        {"an unrecorded outside file", {{"src_path", unrecorded.string()}, {"save_dir", folder}}, 403, "Forbidden", ""},
        {"a missing source", {{"src_path", frame.string() + ".gone"}, {"save_dir", folder}}, 404,
         "Source file not found: " + frame.string() + ".gone", ""},
        {"a missing folder", {{"src_path", frame.string()}, {"save_dir", folder + "/nope"}}, 400,
         "Destination directory not found: " + folder + "/nope", ""},
        {"a folder nobody chose", {{"src_path", frame.string()}, {"save_dir", elsewhere.path().string()}}, 403,
         "Copies are saved only into the download folder or a folder chosen in Larkmoor's folder dialog", ""},
    };
    for (const auto& c : cases) {
        auto r = client.Post("/api/media/save-file", c.body.dump(), "application/json");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        auto answer = json_of(r);
        EXPECT_EQ(answer["message"], c.message) << c.name;
        // Refused cases leave saved_as empty, so no saved path is looked for in their answers.
        if (!c.saved_as.empty()) {
            EXPECT_EQ(answer["data"]["saved_path"], folder + "/" + c.saved_as) << c.name;
        }
    }

    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // The whole listing is compared: three files from the set-up plus four copies. A stray file
    // from a refused case would show up here.
    EXPECT_EQ(names_in(target), (std::vector<std::string>{"_.._escape.jpg", "clip.jpg", "clip_1.jpg", "clip_2.jpg",
                                                                 "clip_t000004.jpg", "notes", "notes_1"}));
    EXPECT_EQ(read_text(target / "clip_2.jpg"), "frame bytes");
    EXPECT_EQ(read_text(target / "notes_1"), "recorded media");
    // Mode 0640 was set on the source beforehand; the copy must carry it over instead of getting
    // the default for new files.
    EXPECT_EQ(fs::status(target / "clip_2.jpg").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(target / "clip_2.jpg"), fs::last_write_time(frame));
    EXPECT_NE(app.log_text().find("[INFO] [web.media] Saved file to " + folder + "/clip_2.jpg"), std::string::npos);
}
