// How a video plays, as its row keeps it: the states and their failure fields, the worker's
// search for copies to build, what a start does with copies cut short, and the one-time upgrade
// of a database from before, which had no such state and failed a video whose copy failed.
#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "db/schema.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace larkmoor;
using larkmoor::test_support::TempDb;
using larkmoor::test_support::TempDir;

namespace {

// Rows are put into chosen states through the dao and read back, to pin down which state changes
// are allowed to touch which fields. No worker runs and no video is opened, so the paths need not
// exist and the outcome rests on the database alone. The upgrade test is the exception: it makes
// the old table by hand, puts files where finished copies would be, and runs the schema before the
// upgrade. Rows are added with a status written directly in SQL, so a test can start from an
// indexed video without indexing one.
std::int64_t add(const std::string& path, const std::string& type, const std::string& status) {
    dao::NewMediaFile m;
    m.filename = path.substr(path.rfind('/') + 1);
    m.original_filename = m.filename;
    m.file_type = type;
    m.file_path = path;
    m.file_size = 10;
    const auto id = dao::create_media_file(m).id;
    db::connect()->execute("UPDATE media_files SET status = :s WHERE id = :id", {{"s", status}, {"id", id}});
    return id;
}

// Reads the row anew at each call, so a result held from before an update is stale. The id must
// exist, since the optional is dereferenced unchecked.
dao::MediaFileRow row_of(std::int64_t id) { return *dao::get_media_file_by_id(id); }

TEST(PlaybackState, FailureFieldsGoWithTheFailedStateOnly) {
    TempDb tdb;
    const auto video = add("/v/a.avi", "video", "indexed");
    const auto image = add("/p/a.jpg", "image", "indexed");
    EXPECT_TRUE(row_of(video).to_dict()["playback_status"].is_null()) << "not looked at yet";

    dao::set_playback_status(video, dao::PLAYBACK_FAILED, std::string("TRANSCODE_FAILED"), std::string("mp4: no"));
    auto dict = row_of(video).to_dict();
    EXPECT_EQ(dict["status"], "indexed") << "the copy's failure is not the media's";
    EXPECT_EQ(dict["playback_status"], "failed");
    EXPECT_EQ(dict["playback_error_code"], "TRANSCODE_FAILED");
    EXPECT_EQ(dict["playback_error_message"], "mp4: no");

    // Any other state clears them, whatever the caller passes.
    dao::set_playback_status(video, dao::PLAYBACK_WAITING, std::string("X"), std::string("y"));
    // Asked for again because the earlier dict is a copy taken before the update.
    dict = row_of(video).to_dict();
    EXPECT_EQ(dict["playback_status"], "waiting");
    EXPECT_TRUE(dict["playback_error_code"].is_null());
    EXPECT_TRUE(dict["playback_error_message"].is_null());

    // An image has no playback, whatever its row holds.
    dao::set_playback_status(image, dao::PLAYBACK_FAILED, std::string("X"), std::string("y"));
    dict = row_of(image).to_dict();
    EXPECT_TRUE(dict["playback_status"].is_null());
    EXPECT_TRUE(dict["playback_error_code"].is_null());
}

TEST(PlaybackState, TheWorkerBuildsTheOldestWaitingCopyOfAnIndexedVideo) {
    TempDb tdb;
    EXPECT_FALSE(dao::next_media_waiting_for_copy());
    const auto pending = add("/v/1.avi", "video", "pending");
    const auto failed = add("/v/2.avi", "video", "indexed");
    const auto later = add("/v/3.avi", "video", "indexed");
    const auto interrupted = add("/v/4.avi", "video", "indexed");
    // Waiting for a copy but not indexed, so it must be passed over although it was added first.
    dao::set_playback_status(pending, dao::PLAYBACK_WAITING);  // its frames first
    dao::set_playback_status(failed, dao::PLAYBACK_FAILED, std::string("TRANSCODE_FAILED"), std::string("no"));
    dao::set_playback_status(later, dao::PLAYBACK_WAITING);
    // Marked as building with no worker at it, as a process that stopped halfway would leave it.
    dao::set_playback_status(interrupted, dao::PLAYBACK_BUILDING);
    // The first row is not indexed and the second has failed, which leaves the third and fourth;
    // the third was added earlier.
    EXPECT_EQ(dao::next_media_waiting_for_copy(), later);
    dao::set_playback_status(later, dao::PLAYBACK_COPY);
    // A building row counts as one still to be built, so a copy that was cut short is found
    // without being set back to waiting first.
    EXPECT_EQ(dao::next_media_waiting_for_copy(), interrupted);
}

TEST(PlaybackState, AStartPutsCopiesCutShortAndPassingFailuresBackToWaiting) {
    TempDb tdb;
    const auto building = add("/v/1.avi", "video", "indexed");
    const auto full = add("/v/2.avi", "video", "indexed");
    const auto refused = add("/v/3.avi", "video", "indexed");
    const auto done = add("/v/4.avi", "video", "indexed");
    dao::set_playback_status(building, dao::PLAYBACK_BUILDING);
    dao::MediaProgress progress;
    // A value other than -1, so that the check further down proves the progress was reset and not
    // merely never set.
    progress.transcode_progress = 40;
    dao::update_media_progress(building, progress);
    // Differs from the next row only in its code and message. DISK_FULL is on the list passed
    // below and TRANSCODE_FAILED is not, which decides which failure is tried again.
    dao::set_playback_status(full, dao::PLAYBACK_FAILED, std::string("DISK_FULL"), std::string("full"));
    dao::set_playback_status(refused, dao::PLAYBACK_FAILED, std::string("TRANSCODE_FAILED"), std::string("no"));
    dao::set_playback_status(done, dao::PLAYBACK_COPY);

    // Two rows change: the one being built, whatever the list says, and the one that failed with a
    // listed code. SOURCE_MISSING matches no row here, and the finished copy is left alone.
    EXPECT_EQ(dao::requeue_interrupted_copies({"DISK_FULL", "SOURCE_MISSING"}), 2);
    EXPECT_EQ(row_of(building).playback_status, "waiting");
    EXPECT_EQ(row_of(building).transcode_progress, -1);
    EXPECT_EQ(row_of(full).playback_status, "waiting");
    EXPECT_FALSE(row_of(full).playback_error_code);
    EXPECT_EQ(row_of(refused).playback_status, "failed") << "tried again only when its media is";
    EXPECT_EQ(row_of(done).playback_status, "copy");
    // The two rows are waiting by now, none is building, and an empty list lets no failure
    // through.
    EXPECT_EQ(dao::requeue_interrupted_copies({}), 0);
}

// A database as the version before wrote it: no playback columns, a video that failed for its
// copy alone, videos indexed with and without a copy.
TEST(PlaybackState, UpgradeTakesAnOlderDatabaseOver) {
    TempDir dir;
    db::configure_engine_file(dir / "data.db", {});
    // Made before the schema is run, so the schema meets a table that already exists and holds
    // rows but lacks the playback columns.
    db::connect()->execute(
        "CREATE TABLE media_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, "
        "original_filename TEXT NOT NULL, file_type TEXT NOT NULL, file_path TEXT NOT NULL UNIQUE, source_path TEXT, "
        "file_size INTEGER NOT NULL DEFAULT 0, duration REAL, status TEXT NOT NULL DEFAULT 'pending', "
        "error_message TEXT DEFAULT '', error_code TEXT, import_job_id TEXT, frames_total INTEGER NOT NULL DEFAULT 0, "
        "frames_extracted INTEGER NOT NULL DEFAULT 0, frames_indexed INTEGER NOT NULL DEFAULT 0, "
        "transcode_progress INTEGER NOT NULL DEFAULT -1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    // Two videos are in error with the same type and status. Only their codes tell them apart, and
    // only the one that failed for its copy may be reset.
    const std::map<std::string, std::pair<std::string, std::string>> old = {
        {"copied.avi", {"video", "indexed"}},        {"plays.mp4", {"video", "indexed"}},
        {"copy_failed.avi", {"video", "error"}},     {"no_frames.mp4", {"video", "error"}},
        {"photo.jpg", {"image", "indexed"}},         {"waiting.mkv", {"video", "pending"}},
    };
    for (const auto& [name, what] : old) {
        // Each row gets 7 as frames_total, a mark that shows afterwards whether the upgrade reset
        // the row or left it alone.
        db::connect()->execute(
            "INSERT INTO media_files (filename, original_filename, file_type, file_path, status, error_code, "
            "error_message, frames_total, created_at, updated_at) VALUES (:n, :n, :t, :p, :s, :c, :m, 7, "
            "'2024-01-01 00:00:00', '2024-01-01 00:00:00')",
            {{"n", name},
             {"t", what.first},
             {"p", "/old/" + name},
             {"s", what.second},
             {"c", name == "copy_failed.avi" ? db::Param(std::string("TRANSCODE_FAILED"))
                   : name == "no_frames.mp4" ? db::Param(std::string("NO_FRAMES"))
                                             : db::Param(nullptr)},
             {"m", name == "copy_failed.avi" ? std::string("Could not prepare video for playback: ffmpeg failed")
                                             : std::string()}});
    }
    std::map<std::string, std::int64_t> ids;
    // The ids are read back by name, since the map is walked in alphabetical order and not in the
    // order written above.
    for (const auto& r : db::connect()->query("SELECT id, filename FROM media_files")) ids[r.text("filename")] = r.integer("id");
    const auto proxies = dir / "proxies";
    std::filesystem::create_directories(proxies);
    // A copy is found by its name, the row's id with .mp4, so the ids have to be known before
    // these files are made.
    std::ofstream(proxies / (std::to_string(ids["copied.avi"]) + ".mp4")) << "a finished copy";
    std::ofstream(proxies / (std::to_string(ids["plays.mp4"]) + ".mp4"));  // empty: no copy

    db::run_schema(test_support::schema_path());
    // True says that the upgrade did its work in this call; the repeat at the end must return
    // false.
    EXPECT_TRUE(db::_upgrade_playback_states(proxies));

    // Reads the database at each call, so it can be used again after later updates. A misspelt
    // name would be added to the map with id 0 instead of failing here.
    const auto state = [&](const char* name) { return row_of(ids[name]); };
    EXPECT_EQ(state("copied.avi").playback_status, "copy");
    // A file is there under the right name, but it is empty, so the video counts as playing from
    // its original.
    EXPECT_EQ(state("plays.mp4").playback_status, "original");
    EXPECT_EQ(state("copy_failed.avi").status, "pending") << "indexed first, its copy afterwards";
    EXPECT_FALSE(state("copy_failed.avi").error_code);
    // Back from 7 to 0: the row starts over, and a count left from the failed run would be wrong
    // for the new one.
    EXPECT_EQ(state("copy_failed.avi").frames_total, 0);
    EXPECT_FALSE(state("copy_failed.avi").playback_status) << "decided when it is indexed";
    EXPECT_EQ(state("no_frames.mp4").status, "error");
    // Its failure has nothing to do with a copy, so status and code both survive.
    EXPECT_EQ(state("no_frames.mp4").error_code, "NO_FRAMES");
    EXPECT_FALSE(state("photo.jpg").playback_status);
    EXPECT_FALSE(state("waiting.mkv").playback_status);
    EXPECT_EQ(state("photo.jpg").frames_total, 7) << "nothing else changes";

    // Once only: a video that fails for its copy from now on is not the upgrade's business.
    db::connect()->execute("UPDATE media_files SET status = 'error', error_code = 'TRANSCODE_FAILED' WHERE id = :id",
                           {{"id", ids["copy_failed.avi"]}});
    db::run_schema(test_support::schema_path());
    EXPECT_FALSE(db::_upgrade_playback_states(proxies));
    // The row looks just like the one that was reset the first time, so only a remembered earlier
    // run can explain that it stays in error.
    EXPECT_EQ(state("copy_failed.avi").status, "error");
}

}  // namespace
