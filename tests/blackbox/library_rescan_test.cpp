// Library folders followed after their import: files added, changed, deleted, brought back,
// renamed or moved, folders renamed, a library folder unplugged and back. Each change is seen by a
// rescan on request while the program runs and by the rescan at the next start. Throughout, every
// media keeps its id, nothing is embedded twice for the same content, no row is doubled and
// nothing is lost.
#include "blackbox/library_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// Whether a step's change is made while the program runs, followed by a requested rescan, or while
// it is stopped, followed by a start.
enum class When { running, across_restart };

// Paths are relative to the test disk. Four pictures lie under "one", two of them in its album,
// and one under "two"; the media_count values expected in the cases follow from this.
const std::map<std::string, Colour> kPictures = {
    {"one/red.jpg", {220, 30, 30}},         {"one/green.jpg", {30, 200, 50}},
    {"one/album/blue.jpg", {30, 50, 220}},  {"one/album/yellow.jpg", {230, 210, 40}},
    {"two/purple.jpg", {160, 50, 200}},
};

// Two library folders, "one" (with an album inside) and "two", and the program that follows them.
class Shelf {
public:
    // Models and pictures are in place before any program starts. Nothing is imported yet: a test
    // calls start() and then import_both().
    Shelf() {
        install_test_models(home_.path());
        for (const auto& [name, colour] : kPictures) write_jpeg(disk(name), 48, 36, colour, 12);
    }

    fs::path disk(const std::string& name = "") const { return name.empty() ? disk_.path() : disk_.path() / name; }
    fs::path data() const { return home_.path() / ".larkmoor"; }
    // Valid after the first start(), which opens the connection; the same holds for app() and
    // client(), which need a program.
    Database& db() { return *db_; }
    httplib::Client client() const { return app_->client(); }
    RunningApp& app() { return *app_; }

    // Starts the program and waits until its start-up rescan and the worker are done.
    void start() {
        // The new program is constructed before the old one is released by the assignment, so
        // stop() has to come first when restarting.
        app_ = std::make_unique<RunningApp>(home_.path());
        ASSERT_TRUE(app_->wait_ready());
        // Opened once the program is ready, and then kept over later restarts because the database
        // file stays the same.
        if (!db_) db_ = std::make_unique<Database>(database_file(data()));
        wait_quiet();
    }
    // Ends the program but keeps app_ and db_, so the database can still be read while nothing is
    // running.
    void stop() { EXPECT_EQ(app_->stop(), 0); }

    void import_both() {
        auto c = client();
        for (const char* folder : {"one", "two"}) {
            const auto job = wait_for_job(c, post_json(c, "/api/media/import/folder", {{"folder", disk(folder).string()}})["data"]["job_id"]);
            ASSERT_EQ(job["status"], "completed");
        }
        wait_quiet();
    }

    Json folders() {
        auto c = client();
        return json_of(c.Get("/api/library/folders"))["data"];
    }
    // Compares full paths, as the API reports them. A folder that is not listed gives a null Json
    // instead of an error.
    Json folder(const std::string& name) {
        for (const auto& f : folders()) {
            if (f["path"] == disk(name).string()) return f;
        }
        return nullptr;
    }

    void wait_quiet() {
        // Scans first, rows second: a scan that has not ended can still give the worker more to
        // do.
        ASSERT_TRUE(wait_for([&] {
            for (const auto& f : folders()) {
                if (f["scanning"].get<bool>()) return false;
            }
            return true;
        }));
        ASSERT_TRUE(wait_for([&] { return all_settled(*db_); }));
    }

    // The empty body asks for a rescan of all library folders. Waiting afterwards lets a step's
    // check read the final state at once.
    void rescan_now() {
        auto c = client();
        auto answer = c.Post("/api/library/rescan", "{}", "application/json");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 202);
        wait_quiet();
    }

    // Media id by path relative to the disk.
    std::int64_t id_of(const std::string& name) {
        auto rows = db_->rows("SELECT id FROM media_files WHERE file_path = '" + disk(name).string() + "'");
        // 0 stands for "no such row", which is why the tests compare a fresh id with 0 before
        // using it.
        return rows.empty() ? 0 : std::stoll(*rows[0]["id"]);
    }
    std::string status_of(std::int64_t id) {
        // The row must exist, as the first result is used without a check. Cases that delete a
        // media count its rows instead.
        return *db_->rows("SELECT status FROM media_files WHERE id = " + std::to_string(id))[0]["status"];
    }
    std::int64_t vectors_of(std::int64_t id) {
        return db_->count("SELECT COUNT(*) FROM frame_embeddings WHERE media_file_id = " + std::to_string(id));
    }
    std::string vector_blob(std::int64_t id) {
        // The vector is read as hex text, so two states can be compared with a plain string
        // comparison.
        return db_->rows("SELECT hex(embedding) AS e FROM frame_embeddings WHERE media_file_id = " + std::to_string(id))
            .at(0)["e"]
            .value();
    }
    // How often the media was embedded, over every run of the program so far.
    int embedded(std::int64_t id) {
        const std::string log = app_->log_text();
        // The line end belongs to the needle: without it, a search for media_id=1 would also count
        // the lines of media_id=12.
        const std::string needle = "Indexed image media_id=" + std::to_string(id) + "\n";
        int n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
    std::vector<std::int64_t> search(const std::string& q) {
        auto c = client();
        std::vector<std::int64_t> ids;
        // The query goes into the URL as it is, so the cases use single plain words such as
        // "green".
        const auto answer = json_of(c.Get(("/api/search?q=" + q).c_str()));
        EXPECT_TRUE(answer["success"].get<bool>()) << answer.dump();
        for (const auto& r : answer["data"]["results"]) ids.push_back(r["media_id"]);
        return ids;
    }
    std::string thumbnail(std::int64_t id) {
        auto c = client();
        auto answer = c.Get(("/api/files/thumb/" + std::to_string(id)).c_str());
        // A failed request or a status other than 200 gives an empty string, which a check can
        // tell from a real thumbnail.
        return answer && answer->status == 200 ? answer->body : std::string();
    }

private:
    // Members are destroyed in reverse order: the database connection closes first, then the
    // program goes, and the directories both depend on go last.
    TempDir home_, disk_;
    std::unique_ptr<RunningApp> app_;
    std::unique_ptr<Database> db_;
};

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What a case remembers from before its change.
struct Before {
    std::map<std::string, std::int64_t> ids;  // by name on the disk
    // Vectors and thumbnails are kept by media id and not by name, so they can still be looked up
    // after a file has been renamed or moved.
    std::map<std::int64_t, std::string> blobs;
    std::map<std::int64_t, std::string> thumbnails;
};

// The change may run while the program is stopped, so it works on the disk alone. The check runs
// after the rescan, with the program up, and may use the API.
struct Step {
    std::function<void(Shelf&)> change;
    std::function<void(Shelf&, const Before&)> check;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, int> embedded_after;  // name before the change -> times embedded; 1 otherwise
};

// Creates the target's parent directory first, since rename does not. The file itself is renamed
// and not copied, so its content and modification time stay as they were.
void move(Shelf& s, const std::string& from, const std::string& to) {
    fs::create_directories(s.disk(to).parent_path());
    fs::rename(s.disk(from), s.disk(to));
}

const std::vector<Case>& cases() {
    // A local static is built on the first call, so the list is ready when the test suite is
    // instantiated during static initialization. Later calls return the same list, which keeps the
    // indices used as test parameters valid.
    static const std::vector<Case> all = {
        {"AFileAdded",
         {{[](Shelf& s) { write_jpeg(s.disk("one/album/orange.jpg"), 48, 36, {240, 140, 40}, 12); },
           [](Shelf& s, const Before&) {
               const auto id = s.id_of("one/album/orange.jpg");
               ASSERT_NE(id, 0);
               EXPECT_EQ(s.status_of(id), "indexed");
               EXPECT_EQ(s.vectors_of(id), 1);
               EXPECT_EQ(s.embedded(id), 1);
               // The four pictures from the start and the new one make 5.
               EXPECT_EQ(s.folder("one")["media_count"], 5);
           }}},
         {}},
        {"AFileChanged",
         {{[](Shelf& s) {
               const auto old_time = fs::last_write_time(s.disk("one/red.jpg"));
               write_jpeg(s.disk("one/red.jpg"), 48, 36, {30, 50, 220}, 12);
               // Moves the modification time ten seconds past the old one, so the change shows
               // even if the rewrite falls within the same tick of the file system's clock.
               fs::last_write_time(s.disk("one/red.jpg"), old_time + std::chrono::seconds(10));
           },
           [](Shelf& s, const Before& before) {
               const auto id = before.ids.at("one/red.jpg");
               EXPECT_EQ(s.id_of("one/red.jpg"), id);
               EXPECT_EQ(s.status_of(id), "indexed");
               EXPECT_EQ(s.vectors_of(id), 1);
               // The same id with a different vector: the row was kept and its content indexed
               // anew. The new picture is blue where the old one was red.
               EXPECT_NE(s.vector_blob(id), before.blobs.at(id));
               const std::string thumbnail = s.thumbnail(id);
               EXPECT_FALSE(thumbnail.empty());
               EXPECT_NE(thumbnail, before.thumbnails.at(id)) << "the thumbnail of the old picture is still shown";
           }}},
         {{"one/red.jpg", 2}}},
        {"AFileDeleted",
         {{[](Shelf& s) { fs::remove(s.disk("one/green.jpg")); },
           [](Shelf& s, const Before& before) {
               const auto id = before.ids.at("one/green.jpg");
               EXPECT_EQ(s.status_of(id), "missing");
               // The media is hidden from search by its status while its vector stays, so the file
               // can come back without being embedded again.
               EXPECT_EQ(s.vectors_of(id), 1) << "a missing file keeps its vectors";
               EXPECT_FALSE(contains(s.search("green"), id));
               auto c = s.client();
               const auto listed = json_of(c.Get("/api/media?status=missing"))["data"];
               ASSERT_EQ(listed["total"], 1);
               EXPECT_EQ(listed["list"][0]["id"], id);
               EXPECT_EQ(json_of(c.Get("/api/media/bulk/missing/count"))["data"]["count"], 1);
               EXPECT_EQ(s.folder("one")["missing_count"], 1);
               // A missing file still counts as media of its folder, so the number stays at 4
               // until the missing files are removed.
               EXPECT_EQ(s.folder("one")["media_count"], 4);
               // "Remove missing files"
               EXPECT_EQ(post_json(c, "/api/media/bulk/missing/delete", Json::object())["data"]["deleted"], 1);
               EXPECT_EQ(s.db().count("SELECT COUNT(*) FROM media_files WHERE id = " + std::to_string(id)), 0);
               EXPECT_EQ(s.vectors_of(id), 0);
           }}},
         {}},
        {"AFileBroughtBack",
         {{[](Shelf& s) { move(s, "one/green.jpg", "aside/green.jpg"); },
           [](Shelf& s, const Before& before) { EXPECT_EQ(s.status_of(before.ids.at("one/green.jpg")), "missing"); }},
          {[](Shelf& s) { move(s, "aside/green.jpg", "one/green.jpg"); },
           [](Shelf& s, const Before& before) {
               const auto id = before.ids.at("one/green.jpg");
               EXPECT_EQ(s.id_of("one/green.jpg"), id);
               EXPECT_EQ(s.status_of(id), "indexed");
               // An identical vector shows that the content is the same. That it was not computed
               // a second time is checked at the end of the test, where one embedding is expected.
               EXPECT_EQ(s.vector_blob(id), before.blobs.at(id));
               EXPECT_TRUE(contains(s.search("green"), id));
               EXPECT_EQ(s.folder("one")["missing_count"], 0);
           }}},
         {}},
        {"AFileRenamed",
         {{[](Shelf& s) { move(s, "one/red.jpg", "one/crimson.jpg"); },
           [](Shelf& s, const Before& before) {
               const auto id = before.ids.at("one/red.jpg");
               EXPECT_EQ(s.id_of("one/crimson.jpg"), id);
               EXPECT_EQ(s.status_of(id), "indexed");
               // Both name columns must follow the rename, and so must the path stored with the
               // vector; otherwise the row would mix the old and the new name.
               const auto row = s.db().rows("SELECT filename, original_filename FROM media_files WHERE id = " + std::to_string(id))[0];
               EXPECT_EQ(row.at("filename"), "crimson.jpg");
               EXPECT_EQ(row.at("original_filename"), "crimson.jpg");
               EXPECT_EQ(s.db().rows("SELECT frame_path FROM frame_embeddings WHERE media_file_id = " + std::to_string(id))[0]["frame_path"],
                         s.disk("one/crimson.jpg").string());
               EXPECT_EQ(s.vector_blob(id), before.blobs.at(id));
               EXPECT_EQ(s.thumbnail(id), before.thumbnails.at(id)) << "the cached thumbnail stays";
               EXPECT_TRUE(contains(s.search("red"), id));
           }}},
         {}},
        {"AFileMovedToAnotherLibraryFolder",
         {{[](Shelf& s) { move(s, "one/red.jpg", "two/red.jpg"); },
           [](Shelf& s, const Before& before) {
               const auto id = before.ids.at("one/red.jpg");
               EXPECT_EQ(s.id_of("two/red.jpg"), id);
               EXPECT_EQ(s.status_of(id), "indexed");
               // Folder "one" goes from 4 to 3 and "two" from 1 to 2. With nothing missing in
               // "one", the move was not taken for a deletion plus a new file.
               EXPECT_EQ(s.folder("one")["media_count"], 3);
               EXPECT_EQ(s.folder("two")["media_count"], 2);
               EXPECT_EQ(s.folder("one")["missing_count"], 0);
           }}},
         {}},
        {"AFolderRenamed",
         {{[](Shelf& s) { fs::rename(s.disk("one/album"), s.disk("one/holiday")); },
           [](Shelf& s, const Before& before) {
               for (const char* name : {"blue.jpg", "yellow.jpg"}) {
                   const auto id = before.ids.at(std::string("one/album/") + name);
                   // The album was renamed as a whole, yet each picture in it must be matched to
                   // its own old id and not just to any row of the album.
                   EXPECT_EQ(s.id_of(std::string("one/holiday/") + name), id);
                   EXPECT_EQ(s.status_of(id), "indexed");
               }
               EXPECT_EQ(s.folder("one")["missing_count"], 0);
           }}},
         {}},
        {"ALibraryFolderUnpluggedAndBack",
         {{[](Shelf& s) { fs::rename(s.disk("two"), s.disk("two.unplugged")); },
           [](Shelf& s, const Before& before) {
               const auto f = s.folder("two");
               // A folder that cannot be reached is offline, and its files are not counted as
               // missing. Otherwise pulling out a disk would put its whole content up for "Remove
               // missing files".
               EXPECT_EQ(f["state"], "offline");
               EXPECT_EQ(f["media_count"], 1);
               EXPECT_EQ(f["missing_count"], 0);
               EXPECT_EQ(s.status_of(before.ids.at("two/purple.jpg")), "indexed");
               EXPECT_EQ(s.folder("one")["state"], "online");
           }},
          {[](Shelf& s) { fs::rename(s.disk("two.unplugged"), s.disk("two")); },
           [](Shelf& s, const Before& before) {
               EXPECT_EQ(s.folder("two")["state"], "online");
               // The folder returns under its old path, so the picture must be found with the id
               // and status it had before.
               EXPECT_EQ(s.id_of("two/purple.jpg"), before.ids.at("two/purple.jpg"));
               EXPECT_EQ(s.status_of(before.ids.at("two/purple.jpg")), "indexed");
           }}},
         {}},
    };
    return all;
}

// The parameter is an index into cases() and the way the change is brought in, so the same steps
// and checks serve both.
class Rescan : public ::testing::TestWithParam<std::tuple<std::size_t, When>> {};

TEST_P(Rescan, SeesTheChangeAndKeepsEveryMediaOnce) {
    SKIP_WITHOUT_MODELS();
    const Case& c = cases()[std::get<0>(GetParam())];
    const When when = std::get<1>(GetParam());
    Shelf s;
    s.start();
    s.import_both();

    Before before;
    for (const auto& [name, colour] : kPictures) {
        const auto id = s.id_of(name);
        // Checks that the import took in each picture properly before its state is recorded; a
        // comparison with an incomplete start would mean nothing.
        ASSERT_NE(id, 0) << name;
        ASSERT_EQ(s.status_of(id), "indexed") << name;
        before.ids[name] = id;
        before.blobs[id] = s.vector_blob(id);
        before.thumbnails[id] = s.thumbnail(id);
    }
    const auto rows_before = s.db().count("SELECT COUNT(*) FROM media_files");

    for (const auto& step : c.steps) {
        if (when == When::running) {
            step.change(s);
            s.rescan_now();
        } else {
            // The program is down during the change, so no rescan is requested here: start() waits
            // for the one the program does by itself.
            s.stop();
            step.change(s);
            s.start();
        }
        step.check(s, before);
    }

    for (const auto& [name, id] : before.ids) {
        // One embedding, the one from the import, unless the case says otherwise. For
        // "AFileChanged", one/red.jpg expects 2: the import and the new content.
        const auto expected = c.embedded_after.count(name) ? c.embedded_after.at(name) : 1;
        // "AFileDeleted" ends by removing the missing media, so that id has no row left and there
        // is nothing to compare.
        if (s.db().count("SELECT COUNT(*) FROM media_files WHERE id = " + std::to_string(id)) == 0) continue;
        EXPECT_EQ(s.embedded(id), expected) << name;
        EXPECT_EQ(s.vectors_of(id), 1) << name;
    }
    // The two counts differ as soon as two rows share a path, so equality rules out doubled rows.
    EXPECT_EQ(s.db().count("SELECT COUNT(*) FROM media_files"), s.db().count("SELECT COUNT(DISTINCT file_path) FROM media_files"));
    // Five pictures are imported, so at least 4 rows must remain. The one allowed loss is the
    // media that "AFileDeleted" removes on purpose.
    EXPECT_GE(s.db().count("SELECT COUNT(*) FROM media_files"), rows_before - 1);
    EXPECT_EQ(s.db().count("SELECT COUNT(*) FROM media_files WHERE status = 'error'"), 0);
    s.stop();
    // Read after the program has stopped, so the check covers what it left behind. SQLite answers
    // with a single row holding "ok" when it finds no problem.
    EXPECT_EQ(s.db().rows("PRAGMA integrity_check")[0].begin()->second, "ok");
}

// Combines each case with both ways of bringing in the change: 8 cases give 16 tests. A case added
// to cases() is picked up through its size.
INSTANTIATE_TEST_SUITE_P(
    , Rescan, ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()), ::testing::Values(When::running, When::across_restart)),
    [](const auto& info) {
        // Builds names such as AFileAdded_WhileRunning. GoogleTest requires them to be unique and
        // without spaces, so a new case needs a name of its own made of letters and digits.
        return std::string(cases()[std::get<0>(info.param)].name) +
               (std::get<1>(info.param) == When::running ? "_WhileRunning" : "_AcrossARestart");
    });

}  // namespace
