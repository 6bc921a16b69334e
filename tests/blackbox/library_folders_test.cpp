// The library folders' endpoints, an older database taken over at start, and a rescan cut short
// by SIGKILL that the next start completes.
#include "blackbox/library_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// One request gives one snapshot, so callers poll it through wait_for. An empty folder list
// returns true: with nothing to scan, the library counts as quiet.
bool no_folder_scanning(httplib::Client& client) {
    const Json folders = json_of(client.Get("/api/library/folders"))["data"];
    for (const auto& f : folders) {
        if (f["scanning"].get<bool>()) return false;
    }
    return true;
}

// The two waits run in this order because a scan still under way can add or change rows; settled
// rows mean little until the scan has ended. A failed ASSERT returns from this helper alone, and
// the calling test goes on.
void wait_quiet(httplib::Client& client, Database& db) {
    ASSERT_TRUE(wait_for([&] { return no_folder_scanning(client); }));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
}

// Posts the folder, follows the returned job_id until the job ends and requires "completed", then
// waits for scans and rows to come to rest. Tests can therefore read counts right after it.
void import_folder(httplib::Client& client, Database& db, const fs::path& folder) {
    ASSERT_EQ(wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", folder.string()}})["data"]["job_id"])["status"],
              "completed");
    wait_quiet(client, db);
}

int embeddings_logged(const std::string& log) {
    int n = 0;
    // The search resumes one character after the previous hit, so it moves forward and ends at
    // npos. The media id is not part of the text searched for, so embeddings of different media
    // add up to one number.
    for (auto at = log.find("Indexed image media_id="); at != std::string::npos; at = log.find("Indexed image media_id=", at + 1)) ++n;
    return n;
}

// A HOME with the test models, and a folder "photos" with a red and a blue picture.
fs::path two_pictures(const TempDir& home, const TempDir& disk) {
    // The models have to be in the home directory before a RunningApp is started on it, so tests
    // call this helper first.
    install_test_models(home.path());
    const fs::path folder = disk.path() / "photos";
    write_jpeg(folder / "a.jpg", 40, 30, {200, 40, 40}, 10);
    write_jpeg(folder / "b.jpg", 40, 30, {40, 40, 200}, 10);
    return folder;
}

}  // namespace

TEST(LibraryFolders, ListRescanAndRemoveAnswerAsDocumented) {
    SKIP_WITHOUT_MODELS();
    TempDir home, disk;
    const fs::path folder = two_pictures(home, disk);
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    // A second connection to the same database file the program is using. It lets the test compare
    // what the API answers with what the rows say.
    Database db(database_file(app.data_dir()));
    import_folder(client, db, folder);

    auto folders = json_of(client.Get("/api/library/folders"))["data"];
    // An ASSERT rather than an EXPECT, since the lines below index folders[0] and need that
    // element to exist.
    ASSERT_EQ(folders.size(), 1u);
    const std::int64_t id = folders[0]["id"];
    EXPECT_EQ(folders[0]["path"], folder.string());
    EXPECT_EQ(folders[0]["state"], "online");
    EXPECT_EQ(folders[0]["media_count"], 2);
    EXPECT_EQ(folders[0]["missing_count"], 0);
    // An import alone leaves last_scan_at null. The rescans below turn it into a string, which is
    // checked after the loop.
    EXPECT_TRUE(folders[0]["last_scan_at"].is_null());
    EXPECT_EQ(folders[0]["scanning"], false);

    // The empty object names no folder and asks for all of them, while the second body names one.
    // With a single library folder both must answer with the same list, [id].
    for (const Json& body : {Json::object(), Json({{"folder_id", id}})}) {
        auto answer = client.Post("/api/library/rescan", body.dump(), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 202);
        EXPECT_EQ(json_of(answer)["data"]["folders"], Json::array({id}));
        // The 202 answer does not mean the scan has ended, so each rescan is left to finish before
        // the next request or the check of last_scan_at.
        wait_quiet(client, db);
    }
    EXPECT_TRUE(json_of(client.Get("/api/library/folders"))["data"][0]["last_scan_at"].is_string());

    struct Refusal {
        std::string method, path, body;
        int status;
        std::string message;
    };
    // An unknown id and an id of the wrong type are told apart: 999 gives 404, "one" gives 400.
    // The twenty-digit id is larger than a signed 64-bit integer can hold (about 9.2 * 10^18) and
    // must still answer 404. The last row uses the real id, so the bad remove_media value is the
    // reason for its refusal.
    for (const auto& r : std::vector<Refusal>{
             {"POST", "/api/library/rescan", R"({"folder_id": 999})", 404, "Library folder not found"},
             {"POST", "/api/library/rescan", R"({"folder_id": "one"})", 400, "'folder_id' must be a whole number"},
             {"DELETE", "/api/library/folders/999", "", 404, "Library folder not found"},
             {"DELETE", "/api/library/folders/99999999999999999999", "", 404, "Library folder not found"},
             {"DELETE", "/api/library/folders/" + std::to_string(id) + "?remove_media=maybe", "", 400,
              "Parameter 'remove_media' must be true or false"},
         }) {
        auto answer = r.method == "POST" ? client.Post(r.path.c_str(), r.body, "application/json") : client.Delete(r.path.c_str());
        ASSERT_TRUE(answer) << r.path;
        EXPECT_EQ(answer->status, r.status) << r.path;
        EXPECT_EQ(json_of(answer)["message"], r.message) << r.path;
    }

    // Kept media stay; the folder is no longer followed, so a file added to it is not picked up.
    auto kept = json_of(client.Delete(("/api/library/folders/" + std::to_string(id) + "?remove_media=false").c_str()));
    // The folder entry goes but no media with it: the answer counts 0 removed, the list is empty,
    // and both rows are still indexed.
    EXPECT_EQ(kept["data"]["removed_media"], 0);
    EXPECT_TRUE(json_of(client.Get("/api/library/folders"))["data"].empty());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'"), 2);

    // Imported again it is followed again; removed with its media, rows, vectors and thumbnails go,
    // the user's files stay.
    ASSERT_EQ(wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", folder.string()}})["data"]["job_id"])["status"],
              "completed");
    // The list is read afresh because the folder was removed and added again, so the earlier id
    // must not be relied on.
    folders = json_of(client.Get("/api/library/folders"))["data"];
    ASSERT_EQ(folders.size(), 1u);
    const std::int64_t again = folders[0]["id"];
    const auto media_id = db.rows("SELECT id FROM media_files LIMIT 1")[0]["id"].value();
    // The thumbnail is fetched and its directory checked before the removal. Without that, finding
    // no directory afterwards would prove nothing.
    ASSERT_EQ(client.Get(("/api/files/thumb/" + media_id).c_str())->status, 200);
    ASSERT_TRUE(fs::is_directory(app.data_dir() / "thumbs" / media_id));
    auto removed = json_of(client.Delete(("/api/library/folders/" + std::to_string(again) + "?remove_media=true").c_str()));
    EXPECT_EQ(removed["data"]["removed_media"], 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 0);
    // Embeddings are counted on their own, as rows left behind here would not show in the count of
    // media_files.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), 0);
    EXPECT_FALSE(fs::exists(app.data_dir() / "thumbs" / media_id));
    EXPECT_TRUE(fs::exists(folder / "a.jpg"));
    EXPECT_TRUE(fs::exists(folder / "b.jpg"));
    EXPECT_EQ(app.stop(), 0);
}

// A file the user deletes from the library stays on disk and out of the library: neither a rescan,
// nor a change next to it that the watcher sees, nor the start-up rescan brings it back. Importing
// it takes it in again, and from then on it is followed like the rest.
TEST(LibraryFolders, AFileDeletedFromTheLibraryStaysOutUntilImportedAgain) {
    SKIP_WITHOUT_MODELS();
    TempDir home, disk;
    const fs::path folder = two_pictures(home, disk);
    // Counts rows by full path, so it gives 0 for a file outside the library and 1 for a file
    // inside it. A value above 1 would mean a doubled row.
    const auto rows_of = [](Database& db, const fs::path& file) {
        return db.count("SELECT COUNT(*) FROM media_files WHERE file_path = '" + file.string() + "'");
    };
    {
        // The inner block ends the first run, with its client and database connection, before a
        // second program starts on the same home directory.
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        Database db(database_file(app.data_dir()));
        import_folder(client, db, folder);
        const auto a = db.rows("SELECT id FROM media_files WHERE filename = 'a.jpg'")[0]["id"].value();
        ASSERT_EQ(client.Delete(("/api/media/" + a).c_str())->status, 200);
        // The file must still be on disk here. If it were gone, its absence from the library later
        // on would say nothing about the deletion being remembered.
        ASSERT_TRUE(fs::exists(folder / "a.jpg"));

        // Seen by the watcher: the new file comes in, the deleted one does not.
        write_jpeg(folder / "c.jpg", 40, 30, {40, 200, 40}, 10);
        // No rescan has been requested since c.jpg was written, so its row shows that the change
        // was picked up without one. That gives a.jpg, in the same folder, its chance to come back
        // by the same route before the rescan is tried.
        ASSERT_TRUE(wait_for([&] { return rows_of(db, folder / "c.jpg") == 1; }));
        ASSERT_EQ(client.Post("/api/library/rescan", "{}", "application/json")->status, 202);
        wait_quiet(client, db);
        EXPECT_EQ(rows_of(db, folder / "a.jpg"), 0);
        EXPECT_EQ(app.stop(), 0);
    }
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    // Waits out the start-up rescan, the last of the three routes by which the deleted file could
    // return.
    wait_quiet(client, db);
    EXPECT_EQ(rows_of(db, folder / "a.jpg"), 0);
    // The two rows are b.jpg and c.jpg.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 2);

    // Imports the single file by its path instead of the whole folder, so it is the explicit
    // request for a.jpg that brings it back.
    const Json files = {{"paths", Json::array({(folder / "a.jpg").string()})}};
    ASSERT_EQ(wait_for_job(client, post_json(client, "/api/media/import/files", files)["data"]["job_id"])["status"], "completed");
    wait_quiet(client, db);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE filename = 'a.jpg' AND status = 'indexed'"), 1);
    // Followed again: a change to it is seen.
    write_jpeg(folder / "a.jpg", 40, 30, {200, 200, 40}, 10);
    // The row count for a.jpg is 1 both before and after the change, so it cannot show that the
    // change was noticed. The log line with the file's full path can.
    const std::string seen = (folder / "a.jpg").string() + " changed, indexing it again";
    ASSERT_TRUE(wait_for([&] { return app.log_text().find(seen) != std::string::npos; }));
    wait_quiet(client, db);
    EXPECT_EQ(rows_of(db, folder / "a.jpg"), 1);
    EXPECT_EQ(app.stop(), 0);
}

// A database written before library folders existed: its media and vectors are kept as they are,
// the folder of its completed import becomes a library folder (once: a folder removed afterwards
// stays removed), and the first rescan records its files' states without embedding anything.
TEST(LibraryFolders, AnOlderDatabaseIsTakenOverWithNothingLost) {
    SKIP_WITHOUT_MODELS();
    TempDir home, disk;
    const fs::path folder = two_pictures(home, disk);
    // No program has run in this home directory yet, so the test makes the data directory itself
    // and puts the old database where the program will look for it.
    const fs::path data = home.path() / ".larkmoor";
    fs::create_directories(data);
    std::ofstream(database_file(data));  // an empty file is an empty database
    {
        // The block closes this connection before the program opens the file.
        Database old(database_file(data));
        // These tables have no place for library folders, and media_files lacks file_mtime_ns and
        // file_inode, which are queried after the takeover. Of the two jobs, job1 is completed and
        // points to the real folder; job2 failed and points to a path that must not become a
        // library folder.
        old.execute(R"(
            CREATE TABLE import_jobs (id TEXT PRIMARY KEY NOT NULL, source_type TEXT NOT NULL DEFAULT 'folder',
                folder_path TEXT, status TEXT NOT NULL DEFAULT 'scanning', error_code TEXT, error_detail TEXT,
                files_found INTEGER NOT NULL DEFAULT 0, files_added INTEGER NOT NULL DEFAULT 0,
                files_skipped INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
            CREATE TABLE media_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL,
                original_filename TEXT NOT NULL, file_type TEXT NOT NULL, file_path TEXT NOT NULL UNIQUE,
                source_path TEXT, file_size INTEGER NOT NULL DEFAULT 0, duration REAL,
                status TEXT NOT NULL DEFAULT 'pending', error_message TEXT DEFAULT '', error_code TEXT,
                import_job_id TEXT, frames_total INTEGER NOT NULL DEFAULT 0, frames_extracted INTEGER NOT NULL DEFAULT 0,
                frames_indexed INTEGER NOT NULL DEFAULT 0, transcode_progress INTEGER NOT NULL DEFAULT -1,
                created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
            CREATE TABLE frame_embeddings (id INTEGER PRIMARY KEY NOT NULL,
                media_file_id INTEGER NOT NULL REFERENCES media_files (id) ON DELETE CASCADE,
                timestamp_sec REAL, frame_path TEXT, embedding BLOB NOT NULL, embedding_dim INTEGER NOT NULL DEFAULT 512);
            CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, updated_at TEXT NOT NULL);
            INSERT INTO import_jobs (id, folder_path, status, files_found, files_added, created_at, updated_at)
                VALUES ('job1', ')" + folder.string() + R"(', 'completed', 2, 2, '2025-01-01 10:00:00', '2025-01-01 10:00:00'),
                       ('job2', '/nowhere/at/all', 'failed', 0, 0, '2025-01-01 11:00:00', '2025-01-01 11:00:00');)");
        // The rows carry the real size of each file, so what the database says about them agrees
        // with the disk when the first rescan compares them.
        for (const char* name : {"a.jpg", "b.jpg"}) {
            const fs::path file = folder / name;
            old.execute("INSERT INTO media_files (filename, original_filename, file_type, file_path, source_path, file_size, "
                        "status, import_job_id, created_at, updated_at) VALUES ('" + std::string(name) + "', '" + name +
                        "', 'image', '" + file.string() + "', '" + file.string() + "', " + std::to_string(fs::file_size(file)) +
                        ", 'indexed', 'job1', '2025-01-01 10:00:00', '2025-01-01 10:00:00')");
        }
        // One vector for each media, with an id derived from the media id: media 1 gets 10000000,
        // media 2 gets 20000000. The 2048 bytes fit the default embedding_dim of 512 at four bytes
        // a value.
        old.execute("INSERT INTO frame_embeddings (id, media_file_id, frame_path, embedding) "
                    "SELECT id * 10000000, id, file_path, zeroblob(2048) FROM media_files");
    }

    {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        Database db(database_file(data));
        wait_quiet(client, db);
        const auto folders = json_of(client.Get("/api/library/folders"))["data"];
        // Exactly one folder: the completed job's folder was taken over and the failed job's was
        // not.
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(folders[0]["path"], folder.string());
        EXPECT_EQ(folders[0]["media_count"], 2);
        EXPECT_TRUE(folders[0]["last_scan_at"].is_string());
        // Both columns were missing from the old table, so a count of 2 shows that they were added
        // and that the rescan filled them in for both files.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed' AND file_mtime_ns IS NOT NULL "
                           "AND file_inode IS NOT NULL"),
                  2);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), 2);
        // The vectors written by hand must be kept. An "Indexed image" line in the log would mean
        // that a picture had been embedded again.
        EXPECT_EQ(embeddings_logged(app.log_text()), 0);
        // No remove_media parameter is sent, and the answer must still be 0 removed: leaving it
        // out keeps the media.
        EXPECT_EQ(json_of(client.Delete(("/api/library/folders/" + folders[0]["id"].dump()).c_str()))["data"]["removed_media"], 0);
        EXPECT_EQ(app.stop(), 0);
    }
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    // The second start must not derive the folder from the old import again, or a removal by the
    // user would be undone at each start.
    EXPECT_TRUE(json_of(client.Get("/api/library/folders"))["data"].empty());
    EXPECT_EQ(Database(database_file(data)).count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'"), 2);
    EXPECT_EQ(app.stop(), 0);
}

TEST(CrashSafety, KilledDuringARescanTheNextStartCompletesIt) {
    SKIP_WITHOUT_MODELS();
    // Large enough that, with the writes slowed down, the kill arrives before the last file is
    // marked. The ASSERT_LT below checks that this held.
    constexpr int kGone = 3000;
    TempDir home, disk;
    install_test_models(home.path());
    const fs::path folder = disk.path() / "photos";
    write_jpeg(folder / "kept.jpg", 40, 30, {200, 40, 40}, 10);
    const fs::path db_file = database_file(home.path() / ".larkmoor");
    {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        Database db(db_file);
        import_folder(client, db, folder);
        // The program is stopped before the rows are inserted, so it first meets the vanished
        // files in the rescan at the next start.
        EXPECT_EQ(app.stop(), 0);
        // Files that were there once, indexed, and are gone now.
        db.execute("BEGIN");
        // Makes rows for gone0.jpg to gone2999.jpg, none of which is ever written to disk. Their
        // inode numbers run from 1000 to 3999, so no two of these rows share one.
        for (int i = 0; i < kGone; ++i) {
            const std::string path = (folder / ("gone" + std::to_string(i) + ".jpg")).string();
            db.execute("INSERT INTO media_files (filename, original_filename, file_type, file_path, source_path, file_size, "
                       "file_mtime_ns, file_device, file_inode, status, created_at, updated_at) VALUES ('gone" +
                       std::to_string(i) + ".jpg', 'x', 'image', '" + path + "', '" + path + "', 100, 1, 1, " + std::to_string(i + 1000) +
                       ", 'indexed', '2025-01-01 10:00:00', '2025-01-01 10:00:00')");
        }
        db.execute("COMMIT");
    }
    // Taken before the interrupted run. The count is 3001 if all is well: kept.jpg and the 3000
    // vanished files.
    const auto rows = Database(db_file).count("SELECT COUNT(*) FROM media_files");
    const auto top_id = Database(db_file).count("SELECT MAX(id) FROM media_files");
    // Installed after the inserts and limited to updates that set the status to 'missing', so
    // other writes keep their speed.
    Database(db_file).slow_down_writes("slow_missing", "UPDATE OF status ON media_files", "NEW.status = 'missing'");
    {
        // There is no wait_ready here: the start-up rescan is the one to interrupt, and the test
        // watches for its first marks in the database instead.
        RunningApp app(home.path());
        Database db(db_file);
        // Each missing file is its own write, slowed down above: the kill lands after the first
        // few, seconds before the last. Reading needs no lock, so the rescan is never held up.
        ASSERT_TRUE(wait_for([&] { return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'missing'") > 0; }));
        app.child().kill();
        // Waiting for the killed process makes sure it has ended before the marks are counted, so
        // the number can no longer grow.
        app.child().wait();
        const auto marked = db.count("SELECT COUNT(*) FROM media_files WHERE status = 'missing'");
        ASSERT_LT(marked, kGone) << "the rescan ended before the kill; the fixture needs more files";
        // The slowdown is stored in the database file, so it would also hold up the next start if
        // it were left there.
        db.drop_trigger("slow_missing");
    }
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(db_file);
    wait_quiet(client, db);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), rows);
    // An unchanged count could hide rows that were deleted and inserted again. Such rows would
    // have taken higher ids, so the highest id is compared as well.
    EXPECT_EQ(db.count("SELECT MAX(id) FROM media_files"), top_id);
    // All 3000 must be marked, however many the killed run had managed: the second scan carries on
    // from a partly marked table.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'missing'"), kGone);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed' AND filename = 'kept.jpg'"), 1);
    // The log covers the earlier runs too, so the single line is kept.jpg's embedding at its
    // import. Neither the interrupted rescan nor the one that completed it embedded the file
    // again.
    EXPECT_EQ(embeddings_logged(app.log_text()), 1);
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(db.rows("PRAGMA integrity_check")[0].begin()->second, "ok");
}
