// The program's own files are never media: a link to its database imported and indexed leaves the
// database whole while another SQLite connection uses it; its data directory cannot be imported;
// and pictures far too wide for their file size cannot make it run out of memory.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>
#include <future>
#include <thread>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

const char* kOwnData = "This folder holds Larkmoor's own data";

const fs::path kImages = fs::path(LARKMOOR_TEST_DATA_DIR) / "images";

std::string import_folder(RunningApp& app, const fs::path& folder) {
    auto client = app.client();
    const Json answer = post_json(client, "/api/media/import/folder", {{"folder", folder.string()}});
    const std::string job = answer["data"]["job_id"].get<std::string>();
    EXPECT_EQ(wait_for_job(client, job)["status"], "completed") << folder;
    return job;
}

TEST(OwnFiles, ALinkToTheDatabaseIsRefusedAndNothingIsLostWhileAnotherReaderComesAndGoes) {
    SKIP_WITHOUT_MODELS();
    if (!fs::exists(kImages / "photo_4000x3000.jpg")) GTEST_SKIP() << "image fixtures missing";
    HomeWithModels home;
    TempDir library, later;
    const fs::path data = home.dir.path() / ".larkmoor";
    fs::copy_file(kImages / "photo_4000x3000.jpg", library.path() / "photo.jpg");
    fs::copy_file(kImages / "photo_4000x3000.jpg", later.path() / "later.jpg");
    {
        RunningApp app(home.dir.path());
        ASSERT_TRUE(app.wait_ready());
        // A hard link is the database under another name in another folder; symbolic links lead
        // into the data directory, which no import takes anything from.
        fs::create_hard_link(data / "data.db", library.path() / "db.jpg");
        fs::create_hard_link(data / "data.db", library.path() / "db.mp4");
        fs::create_symlink(data / "data.db", library.path() / "link.jpg");
        fs::create_symlink(data / "data.db-wal", library.path() / "wal.png");
        auto client = app.client();
        ASSERT_EQ(client.Put("/api/settings/language", R"({"value": "de"})", "application/json")->status, 200);
        {
            // A second reader, as a backup script would be, open while everything is indexed.
            Database reader(database_file(data));
            reader.count("SELECT COUNT(*) FROM media_files");
            import_folder(app, library.path());
            ASSERT_TRUE(wait_for([&] { return all_settled(reader); }));
            reader.count("SELECT COUNT(*) FROM settings");
        }
        // The reader went: had the program dropped its locks on the database, that reader would
        // have taken the WAL for its own and removed it, and what follows would be written into
        // a deleted file.
        ASSERT_TRUE(fs::exists(data / "data.db-wal"));
        import_folder(app, later.path());
        Database db(database_file(data));
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
        EXPECT_EQ(app.stop(), 0);
    }
    RunningApp again(home.dir.path());
    ASSERT_TRUE(again.wait_ready());
    Database db(database_file(data));
    EXPECT_EQ(db.rows("PRAGMA integrity_check").at(0).begin()->second, "ok");
    auto rows = rows_by_name(db);
    std::string names;
    for (const auto& [name, row] : rows) names += name + "=" + row.at("status").value_or("") + " ";
    ASSERT_EQ(rows.size(), 4u) << names;
    EXPECT_EQ(rows["photo.jpg"]["status"], "indexed");
    EXPECT_EQ(rows["later.jpg"]["status"], "indexed");
    for (const char* link : {"db.jpg", "db.mp4"}) {
        EXPECT_EQ(rows[link]["status"], "error") << link;
        EXPECT_EQ(rows[link]["error_code"], "SOURCE_UNREADABLE") << link;
        EXPECT_NE(rows[link]["error_message"].value_or("").find("Larkmoor's own database"), std::string::npos) << link;
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM library_folders"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM settings WHERE key = 'language' AND value = 'de'"), 1);
    // Nothing of the database was ever answered as a thumbnail either.
    auto client = again.client();
    for (const char* link : {"db.jpg", "db.mp4"}) {
        const auto thumb = client.Get(("/api/files/thumb/" + *rows[link]["id"]).c_str());
        ASSERT_TRUE(thumb);
        EXPECT_NE(thumb->status, 200) << link;
        EXPECT_EQ(thumb->body.find("SQLite format 3"), std::string::npos) << link;
    }
}

TEST(OwnFiles, TheDataDirectoryAndWhatHoldsItCannotBeImported) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    const fs::path data = app.data_dir();
    fs::create_directories(data / "thumbs" / "1");
    write_jpeg(data / "thumbs" / "1" / "image.jpg", 64, 64, {200, 10, 10});
    TempDir elsewhere;
    fs::create_directory_symlink(data, elsewhere.path() / "shortcut");
    for (const fs::path& folder : {data, data / "thumbs", home.path(), elsewhere.path() / "shortcut"}) {
        const auto answer = client.Post("/api/media/import/folder", Json{{"folder", folder.string()}}.dump(), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403) << folder;
        EXPECT_EQ(json_of(answer)["message"], kOwnData) << folder;
    }
    const auto files = client.Post("/api/media/import/files",
                                   Json{{"paths", {(data / "thumbs" / "1" / "image.jpg").string()}}}.dump(),
                                   "application/json");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->status, 403);
    EXPECT_EQ(json_of(files)["message"], kOwnData);
    Database db(database_file(data));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM import_jobs"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM library_folders"), 0);
}

// A memory cgroup (v2, or v1's memory hierarchy) below this process's own, limited to `bytes`;
// removed again when it goes. Empty when the machine offers none that can be written.
class MemoryCgroup {
public:
    explicit MemoryCgroup(std::uint64_t bytes) {
        std::ifstream in("/proc/self/cgroup");
        std::string line;
        while (std::getline(in, line)) {
            const auto first = line.find(':'), second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string group = line.substr(second + 1);
            if (controllers == "memory" && try_make("/sys/fs/cgroup/memory" + group, "memory.limit_in_bytes", bytes)) return;
            if (controllers.empty() && try_make("/sys/fs/cgroup" + group, "memory.max", bytes)) return;
        }
    }
    ~MemoryCgroup() {
        if (dir_.empty()) return;
        // Its processes have ended; the directory goes once the kernel has let go of them.
        wait_for([&] { return ::rmdir(dir_.c_str()) == 0 || errno == ENOENT; }, std::chrono::seconds(10));
    }
    bool usable() const { return !dir_.empty(); }
    bool adopt(int pid) const {
        std::ofstream(dir_ / "cgroup.procs") << pid << "\n";
        std::ifstream procs(dir_ / "cgroup.procs");
        for (int member = 0; procs >> member;) {
            if (member == pid) return true;
        }
        return false;
    }
    // Whether the kernel ended a process of the group for want of memory.
    bool oom_killed() const {
        for (const char* file : {"memory.events", "memory.oom_control"}) {
            std::ifstream in(dir_ / file);
            std::string key;
            for (std::uint64_t value = 0; in >> key >> value;) {
                if ((key == "oom_kill" || key == "oom") && value > 0) return true;
            }
        }
        return false;
    }

private:
    bool try_make(const fs::path& parent, const char* limit_file, std::uint64_t bytes) {
        if (!fs::exists(parent / limit_file) && !fs::exists(parent / "cgroup.procs")) return false;
        const fs::path dir = parent / ("larkmoor-test-" + std::to_string(::getpid()));
        std::error_code ec;
        if (!fs::create_directory(dir, ec) && !fs::is_directory(dir)) return false;
        std::ofstream(dir / limit_file) << bytes << "\n";
        std::uint64_t set = 0;
        std::ifstream(dir / limit_file) >> set;
        if (set != bytes) {
            ::rmdir(dir.c_str());
            return false;
        }
        dir_ = dir;
        return true;
    }
    fs::path dir_;
};

// A PNG of width x height in one grey, which compresses to a few hundred kilobytes.
void write_wide_png(const fs::path& file, int width, int height) {
    image_codecs::ensure_codecs();
    VipsImage* grey = nullptr;
    ASSERT_EQ(vips_black(&grey, width, height, "bands", 3, nullptr), 0);
    ASSERT_EQ(vips_pngsave(grey, file.c_str(), "compression", 9, nullptr), 0);
    g_object_unref(grey);
}

TEST(OwnFiles, TenThumbnailsOfVeryWidePicturesAtOnceStayWithinThreeGigabytes) {
    constexpr std::uint64_t kLimit = 3ULL << 30;
    MemoryCgroup cgroup(kLimit);
    if (!cgroup.usable()) GTEST_SKIP() << "no writable memory cgroup on this machine (needs root and cgroup v1 or v2)";
    TempDir home, library;
    constexpr int kPictures = 10;
    for (int i = 0; i < kPictures; ++i) write_wide_png(library.path() / ("wide" + std::to_string(i) + ".png"), 1'000'000, 150);
    ASSERT_LT(fs::file_size(library.path() / "wide0.png"), 2'000'000u);
    RunningApp app(home.path());
    ASSERT_TRUE(cgroup.adopt(app.child().pid()));
    ASSERT_TRUE(app.wait_ready());
    import_folder(app, library.path());
    Database db(database_file(app.data_dir()));
    const auto rows = db.rows("SELECT id FROM media_files ORDER BY id");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kPictures));
    std::vector<std::future<int>> answers;
    for (const auto& row : rows) {
        answers.push_back(std::async(std::launch::async, [&app, id = *row.at("id")] {
            auto client = app.client();
            client.set_read_timeout(600);
            const auto answer = client.Get(("/api/files/thumb/" + id).c_str());
            return answer ? answer->status : 0;
        }));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
    EXPECT_TRUE(app.child().running());
    EXPECT_FALSE(cgroup.oom_killed());
    EXPECT_EQ(app.stop(), 0);
}

}  // namespace
