// Folder scans and file-list imports on real directory trees, with their job rows and the media
// rows they register in a real SQLite file. Registered media reach the real worker, which
// finds no model in the test's home and fails them; only registration is judged here.
#include "importer/importer.h"

#include "unit/indexing_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

namespace larkmoor::importer {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;

// Adds to the shared indexing fixture the library tree, the row lookups and the counter recording
// that the tests below have in common.
class Importer : public test_support::IndexingTest {
protected:
    // Every registered row by its path.
    static std::map<std::string, dao::MediaFileRow> rows_by_path() {
        std::map<std::string, dao::MediaFileRow> out;
        // A page size far above what the tests register puts every row on the first page. The path
        // is copied into the key before the row is moved from, because a pair builds its first
        // member first and std::move by itself moves nothing.
        for (auto& r : dao::list_media_files(1, 100000).first) out.emplace(r.file_path, std::move(r));
        return out;
    }

    static std::set<std::string> keys(const std::map<std::string, dao::MediaFileRow>& rows) {
        std::set<std::string> out;
        for (const auto& [path, row] : rows) out.insert(path);
        return out;
    }

    static void expect_counters(const dao::ImportJobRow& job, std::int64_t found, std::int64_t added,
                                std::int64_t skipped) {
        // A failure is reported at these lines and not at the caller's, so each carries the name
        // of its counter.
        EXPECT_EQ(job.files_found, found) << "found";
        EXPECT_EQ(job.files_added, added) << "added";
        EXPECT_EQ(job.files_skipped, skipped) << "skipped";
    }

    // From here on every counter write on a job row is recorded.
    static void record_job_progress() {
        auto conn = db::connect();
        // seq keeps the writes in the order they happened, which progress_writes() relies on.
        conn->execute("CREATE TABLE progress_writes (seq INTEGER PRIMARY KEY AUTOINCREMENT, found INTEGER, "
                      "added INTEGER, skipped INTEGER)");
        // An UPDATE OF trigger fires when the statement sets files_found, even to the value it
        // already had, so a repeated write of the same counters is recorded too. Updates that
        // leave that column out are not. It has to be in place before the import starts.
        conn->execute("CREATE TRIGGER record_progress AFTER UPDATE OF files_found ON import_jobs BEGIN "
                      "INSERT INTO progress_writes (found, added, skipped) VALUES (NEW.files_found, "
                      "NEW.files_added, NEW.files_skipped); END");
    }

    static std::vector<std::vector<std::int64_t>> progress_writes() {
        std::vector<std::vector<std::int64_t>> out;
        for (const auto& r : db::connect()->query("SELECT found, added, skipped FROM progress_writes ORDER BY seq")) {
            out.push_back({r.integer("found"), r.integer("added"), r.integer("skipped")});
        }
        return out;
    }

    // A library with every kind of entry a walk meets. Returns the paths it must register.
    std::set<std::string> make_library(const fs::path& root) {
        write_bytes(root / "a.jpg", "aaa");
        write_bytes(root / "B.PNG", "bbbb");
        write_bytes(root / ".hidden.jpg", "h");
        write_bytes(root / "clip.MP4", "video");
        write_bytes(root / "notes.txt", "not media");
        write_bytes(root / "sub" / "c.jpeg", "cc");
        write_bytes(root / "sub" / "deeper" / "d.webp", "dddd");
        write_bytes(root / "windows" / "e.gif", "e");              // only "Windows" is kept out
        write_bytes(root / "shots.png" / "f.jpg", "f");            // a directory named like a picture
        // Needs a file system that tells "Windows" from "windows"; on any other, the two would be
        // one directory and the expected set could not hold.
        write_bytes(root / "Windows" / "no1.jpg", "x");
        write_bytes(root / "AppData" / "no2.jpg", "x");
        write_bytes(root / "sub" / "node_modules" / "no3.jpg", "x");
        write_bytes(root / "sub" / "deeper" / "__pycache__" / "no4.jpg", "x");
        write_bytes(root / ".cache" / "no5.jpg", "x");
        write_bytes(root / "sub" / ".git" / "no6.jpg", "x");
        write_bytes(root / "Program Files" / "no7.jpg", "x");
        // Entering this link would register c.jpeg and d.webp a second time under another path.
        fs::create_directory_symlink(root / "sub", root / "linked_dir");  // never entered
        fs::create_directory_symlink(root / "sub", root / "album.jpg");   // neither entered nor a file
        fs::create_symlink(root / "a.jpg", root / "alias.jpg");           // a file, under its own name
        // The target is never created, so a stat that follows the link fails: the entry is counted
        // as found but gets no row.
        fs::create_symlink(root / "missing.jpg", root / "broken.jpg");    // met, but cannot be registered
        return {
            (root / "a.jpg").string(),      (root / "B.PNG").string(),
            (root / ".hidden.jpg").string(), (root / "clip.MP4").string(),
            (root / "sub/c.jpeg").string(), (root / "sub/deeper/d.webp").string(),
            (root / "windows/e.gif").string(), (root / "shots.png/f.jpg").string(),
            (root / "alias.jpg").string(),
        };
    }
};

TEST_F(Importer, FolderScanRegistersEveryMediaFileOutsideSkippedDirectories) {
    const fs::path root = files() / "library";
    const auto expected = make_library(root);

    const std::string job_id = start_folder_import(root.string());
    const auto job = finished_job(job_id);

    EXPECT_EQ(job.status, "completed");
    EXPECT_EQ(job.source_type, "folder");
    EXPECT_EQ(job.folder_path, root.string());
    EXPECT_FALSE(job.error_code);
    // The nine paths make_library returns, plus the broken link, make the ten found.
    expect_counters(job, 10, 9, 0);  // the broken link is met but not registered

    const auto rows = rows_by_path();
    EXPECT_EQ(keys(rows), expected);
    for (const auto& [path, r] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(r.filename, fs::path(path).filename().string());
        EXPECT_EQ(r.original_filename, r.filename);
        EXPECT_EQ(r.source_path, path);
        EXPECT_EQ(r.import_job_id, job_id);
        EXPECT_EQ(r.file_size, static_cast<std::int64_t>(fs::file_size(path)));  // a link: its target's size
    }
    EXPECT_EQ(rows.at((root / "clip.MP4").string()).file_type, "video");
    EXPECT_EQ(rows.at((root / "B.PNG").string()).file_type, "image");
    // The three bytes of a.jpg, not the length of the link's own path.
    EXPECT_EQ(rows.at((root / "alias.jpg").string()).file_size, 3);

    // Each registered row was queued once, and nothing else was.
    std::multiset<std::int64_t> queued;
    // A multiset keeps repeats, so an id queued twice makes the comparison fail where a set would
    // hide it.
    for (auto id : log().enqueued_ids()) queued.insert(id);
    std::multiset<std::int64_t> registered;
    for (const auto& [path, r] : rows) registered.insert(r.id);
    EXPECT_EQ(queued, registered);

    const std::string broken = (root / "broken.jpg").string();
    EXPECT_EQ(log().count_starting_with("utils.importer", "Cannot stat " + broken + ": "), 1u);
}

TEST_F(Importer, ScanningTheSameFolderAgainOnlySkips) {
    const fs::path root = files() / "library";
    make_library(root);
    const std::string first_id = start_folder_import(root.string());
    finished_job(first_id);
    // The first import's work has to be over before the counts are taken, or a late log entry of
    // it could pass for a second queueing.
    ASSERT_TRUE(indexer::_wait_until_idle(std::chrono::seconds(120)));
    const auto before = rows_by_path();
    const auto queued_before = log().enqueued_ids().size();

    const auto again = finished_job(start_folder_import(root.string()));

    EXPECT_EQ(again.status, "completed");
    // The nine known files are skipped, while the broken link is found again but neither added nor
    // skipped, so the counters need not add up.
    expect_counters(again, 10, 0, 9);
    EXPECT_EQ(log().enqueued_ids().size(), queued_before) << "a known file was queued again";
    const auto after = rows_by_path();
    EXPECT_EQ(keys(after), keys(before));
    // Skipping leaves the row alone, so it still belongs to the job that first registered it.
    for (const auto& [path, r] : after) EXPECT_EQ(r.import_job_id, first_id) << path;
}

TEST_F(Importer, TheChosenFolderIsScannedWhateverItsName) {
    for (const std::string name : {"Windows", "node_modules", ".git", ".photos"}) {
        SCOPED_TRACE(name);
        const fs::path root = files() / name;
        // The rule about names applies to directories met during the walk, not to the one the user
        // picked.
        write_bytes(root / "kept.jpg", "k");
        write_bytes(root / name / "inner.jpg", "i");  // the same name below the top is kept out

        const auto job = finished_job(start_folder_import(root.string()));

        EXPECT_EQ(job.status, "completed");
        // inner.jpg is not even counted as found, because its directory is never entered.
        expect_counters(job, 1, 1, 0);
        EXPECT_TRUE(dao::get_media_file_by_path((root / "kept.jpg").string()));
    }
}

TEST_F(Importer, RegisteredPathsAreAbsoluteAndNormalised) {
    const fs::path root = files() / "lib";
    write_bytes(root / "a.jpg", "a");
    write_bytes(root / "sub" / "b.jpg", "b");

    // The path goes into sub and back out, with a dot and doubled slashes, and still means lib.
    // Were such spellings stored as given, one file could be registered under several paths.
    const auto job = finished_job(start_folder_import(root.string() + "/./sub/..//"));

    EXPECT_EQ(job.status, "completed");
    expect_counters(job, 2, 2, 0);
    EXPECT_EQ(keys(rows_by_path()), (std::set<std::string>{(root / "a.jpg").string(), (root / "sub/b.jpg").string()}));
}

TEST_F(Importer, AFolderThatIsNotADirectoryFailsTheJob) {
    write_bytes(files() / "plain.jpg", "not a folder");
    // A path that does not exist, a regular file and an empty string. Each still gets a job, and
    // the failure is read from its row instead of being thrown at the caller.
    for (const std::string& folder : {(files() / "nowhere").string(), (files() / "plain.jpg").string(), std::string()}) {
        SCOPED_TRACE(folder);
        const auto job = finished_job(start_folder_import(folder));

        EXPECT_EQ(job.status, "failed");
        EXPECT_EQ(job.error_code, "FOLDER_NOT_FOUND");
        EXPECT_EQ(job.error_detail, "Folder not found: " + folder);
        expect_counters(job, 0, 0, 0);
    }
    // The picture passed as a folder must not be registered as a file either.
    EXPECT_EQ(dao::count_media_total(), 0);
}

TEST_F(Importer, AnUnlistableFolderCompletesEmptyAndAnUnlistableSubfolderIsPassedBy) {
    // Root may list a directory whatever its mode, so the chmod calls below would change nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    const fs::path root = files() / "locked";
    write_bytes(root / "a.jpg", "a");
    const fs::path open_root = files() / "open";
    write_bytes(open_root / "b.jpg", "b");
    write_bytes(open_root / "private" / "c.jpg", "c");
    // The files are written first, as nothing could be created in the directories after this.
    ASSERT_EQ(::chmod(root.c_str(), 0), 0);
    ASSERT_EQ(::chmod((open_root / "private").c_str(), 0), 0);
    // Gives the permissions back however the body ends from here on. That happens before the
    // fixture is torn down, which could not empty the directories otherwise.
    struct Restore {
        std::vector<fs::path> dirs;
        ~Restore() {
            for (const auto& d : dirs) ::chmod(d.c_str(), 0755);
        }
    } restore{{root, open_root / "private"}};

    const auto locked = finished_job(start_folder_import(root.string()));
    // Unlike a folder that does not exist, one that exists but cannot be listed completes with
    // nothing found.
    EXPECT_EQ(locked.status, "completed");
    expect_counters(locked, 0, 0, 0);
    EXPECT_EQ(log().count_starting_with("utils.importer", "Skipping unreadable directory during scan: "), 1u);

    const auto open = finished_job(start_folder_import(open_root.string()));
    EXPECT_EQ(open.status, "completed");
    expect_counters(open, 1, 1, 0);
    // The log keeps the message from the first scan, so this one has added a single line.
    EXPECT_EQ(log().count_starting_with("utils.importer", "Skipping unreadable directory during scan: "), 2u);
}

TEST_F(Importer, CountersAreWrittenEveryTwentyFifthMediaFileAndAtTheEnd) {
    record_job_progress();
    const fs::path root = files() / "many";
    // 60 media files are two full steps of 25 and a remainder of 10, which needs the write at the
    // end. Had the text files been counted, there would be 120 and writes at 75 and 100 as well.
    for (int i = 0; i < 60; ++i) {
        write_bytes(root / ("p" + std::to_string(i) + ".jpg"), "");  // empty: the worker fails it at once
        write_bytes(root / ("t" + std::to_string(i) + ".txt"), "");   // not media: never counted
    }
    const auto job = finished_job(start_folder_import(root.string()));
    EXPECT_EQ(job.status, "completed");
    expect_counters(job, 60, 60, 0);
    EXPECT_EQ(progress_writes(),
              (std::vector<std::vector<std::int64_t>>{{25, 25, 0}, {50, 50, 0}, {60, 60, 0}}));
}

TEST_F(Importer, FileListCountersAreWrittenTheSameWay) {
    record_job_progress();
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) {
        // None of these files exists, so each picture name is found but not added, and the .doc
        // names are passed over uncounted.
        paths.push_back((files() / ("gone" + std::to_string(i) + ".png")).string());
        paths.push_back((files() / ("gone" + std::to_string(i) + ".doc")).string());
    }
    const auto job = finished_job(start_files_import(paths));
    EXPECT_EQ(job.status, "completed");
    expect_counters(job, 50, 0, 0);
    // The 50th file brings a regular write and the end brings another with the same numbers: the
    // last write does not depend on a change since the one before.
    EXPECT_EQ(progress_writes(), (std::vector<std::vector<std::int64_t>>{{25, 0, 0}, {50, 0, 0}, {50, 0, 0}}));
}

TEST_F(Importer, FileListRegistersWhatExistsAndCountsTheRest) {
    const std::string good = (files() / "good.jpg").string();
    const std::string upper = (files() / "UPPER.JPEG").string();
    const std::string text = (files() / "readme.txt").string();
    const std::string gone = (files() / "gone.jpg").string();
    const std::string folder = (files() / "folder.png").string();
    write_bytes(good, "good");
    write_bytes(upper, "up");
    write_bytes(text, "t");
    fs::create_directory(folder);
    // Lets the path through "d" and back resolve on disk as well as in text.
    fs::create_directory(files() / "d");
    const std::string good_again = (files() / "d" / "." / ".." / "good.jpg").string();

    const std::string job_id = start_files_import({good, upper, text, gone, folder, good, good_again});
    const auto job = finished_job(job_id);

    EXPECT_EQ(job.status, "completed");
    EXPECT_EQ(job.source_type, "files");
    EXPECT_FALSE(job.folder_path);
    // Of the seven paths, readme.txt is not media, leaving 6. good, UPPER and the directory are
    // added, the repeated good.jpg and its longer spelling are skipped, and gone.jpg is neither: 3
    // + 2 + 1 = 6.
    expect_counters(job, 6, 3, 2);
    const auto rows = rows_by_path();
    // A directory with a picture's name is accepted when listed by hand, whereas a folder scan
    // walks into it, as it does with shots.png.
    EXPECT_EQ(keys(rows), (std::set<std::string>{good, upper, folder}));
    EXPECT_EQ(rows.at(good).file_size, 4);
    EXPECT_EQ(rows.at(upper).file_type, "image");
    EXPECT_EQ(rows.at(upper).import_job_id, job_id);
    EXPECT_EQ(log().count_starting_with("utils.importer", "Cannot stat " + gone + ": "), 1u);

    // The directory was registered; indexing is where it fails.
    ASSERT_TRUE(indexer::_wait_until_idle(std::chrono::seconds(120)));
    // Read only once the worker is idle; before that the row might not have reached its final
    // status.
    const auto dir_row = row(rows.at(folder).id);
    EXPECT_EQ(dir_row.status, "error");
    EXPECT_EQ(dir_row.error_code, "SOURCE_MISSING");
    EXPECT_EQ(dir_row.error_message, "Not a regular file: " + folder);
}

TEST_F(Importer, AnEmptyFileListCompletesAtOnce) {
    // Having nothing to import is a success with zero counters, not an error.
    const auto job = finished_job(start_files_import({}));
    EXPECT_EQ(job.status, "completed");
    expect_counters(job, 0, 0, 0);
}

}  // namespace
}  // namespace larkmoor::importer
