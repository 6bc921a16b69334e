// Dates taken and picture sizes in the library: read from EXIF (with and without its offset, a
// rotated photo, a HEIC photo), from a video's container, or else from the file's modification
// time; the list sorted by them and by date added, and cut to a folder; and a database from before
// these fields, filled in the background at the next start without indexing anything again.
#include "blackbox/library_support.h"
#include "blackbox/video_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// ---- fixtures: EXIF written by hand into a JPEG's APP1 segment ------------------------------

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

struct Exif {
    int orientation = 0;      // 0: no tag
    std::string date;         // DateTimeOriginal, "" for none
    std::string offset;       // OffsetTimeOriginal, "" for none
};

// A little-endian TIFF block: IFD0 with the orientation and a pointer to the EXIF IFD, which holds
// the date and its offset; the texts follow the two directories.
std::string tiff_block(const Exif& exif) {
    struct Entry {
        unsigned tag, type;
        std::uint32_t count, value;
        std::string data;  // ASCII text stored after the directories
    };
    std::vector<Entry> ifd0, sub;
    if (exif.orientation) ifd0.push_back({0x0112, 3, 1, static_cast<std::uint32_t>(exif.orientation), ""});
    if (!exif.date.empty()) sub.push_back({0x9003, 2, static_cast<std::uint32_t>(exif.date.size() + 1), 0, exif.date + '\0'});
    if (!exif.offset.empty()) sub.push_back({0x9011, 2, static_cast<std::uint32_t>(exif.offset.size() + 1), 0, exif.offset + '\0'});
    if (!sub.empty()) ifd0.push_back({0x8769, 4, 1, 0, ""});
    auto dir_size = [](const std::vector<Entry>& d) { return static_cast<std::uint32_t>(2 + 12 * d.size() + 4); };
    const std::uint32_t ifd0_at = 8, sub_at = ifd0_at + dir_size(ifd0);
    std::uint32_t data_at = sub_at + (sub.empty() ? 0 : dir_size(sub));
    std::string data;
    auto write_dir = [&](std::string& out, std::vector<Entry>& dir) {
        put16(out, static_cast<unsigned>(dir.size()));
        for (auto& e : dir) {
            if (e.tag == 0x8769) e.value = sub_at;
            if (!e.data.empty()) {
                e.value = data_at + static_cast<std::uint32_t>(data.size());
                data += e.data;
            }
            put16(out, e.tag);
            put16(out, e.type);
            put32(out, e.count);
            put32(out, e.value);  // a SHORT sits in the first two bytes, little-endian
        }
        put32(out, 0);
    };
    std::string out = "II";
    put16(out, 42);
    put32(out, ifd0_at);
    write_dir(out, ifd0);
    if (!sub.empty()) write_dir(out, sub);
    return out + data;
}

void write_photo(const fs::path& file, int width, int height, Colour colour, const Exif& exif) {
    write_jpeg(file, width, height, colour, 8);
    if (exif.orientation == 0 && exif.date.empty()) return;
    std::ifstream in(file, std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::string payload = std::string("Exif\0\0", 6) + tiff_block(exif);
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(((payload.size() + 2) >> 8) & 0xFF);
    segment += static_cast<char>((payload.size() + 2) & 0xFF);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << jpeg.substr(0, 2) << segment << payload << jpeg.substr(2);
}

void make_heic(const fs::path& file, const Exif& exif) {
    // heif-enc tells its input's format by the name; the JPEG goes before the import sees it.
    const fs::path jpeg = file.parent_path() / (file.stem().string() + "-source.jpg");
    write_photo(jpeg, 48, 32, {40, 160, 90}, exif);
    process::Options options;
    options.timeout = std::chrono::seconds(120);
    // heif-enc carries the JPEG's EXIF block into the HEIC file.
    const auto result = process::run({"heif-enc", "-q", "60", "-o", file.string(), jpeg.string()}, options);
    fs::remove(jpeg);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
}

void set_mtime(const fs::path& file, std::int64_t unix_seconds) {
    const std::chrono::sys_seconds at{std::chrono::seconds(unix_seconds)};
    fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
}

// ---- the library ------------------------------------------------------------------------------

struct Expected {
    const char* file;  // under the library folder
    const char* taken_at;
    int width, height;
};

// Sorted newest first by the instant, which text order would get wrong: 17:45 without an offset
// (the program runs in UTC) comes after 18:30+01:00 (17:30 UTC).
const std::vector<Expected> kExpected = {
    {"aXbYZ/dated.mp4", "2021-06-01T10:20:30Z", 64, 48},
    {"aXbYZ/phone.heic", "2020-02-03T04:05:06-03:00", 48, 32},
    {"a_b%/rotated.jpg", "2019-12-24T17:45:00", 30, 40},
    {"a_b%/offset.jpg", "2019-12-24T18:30:00+01:00", 40, 30},
    {"a_b%/plain.jpg", "2015-03-04T05:06:07+00:00", 40, 30},
    {"a_b%2/undated.mp4", "2012-01-01T00:00:00+00:00", 64, 48},
};

class Library {
public:
    Library() {
        install_test_models(home_.path());
        write_photo(file("a_b%/plain.jpg"), 40, 30, {200, 40, 40}, {});
        set_mtime(file("a_b%/plain.jpg"), 1425445567);  // 2015-03-04 05:06:07 UTC
        write_photo(file("a_b%/offset.jpg"), 40, 30, {40, 40, 200}, {0, "2019:12:24 18:30:00", "+01:00"});
        write_photo(file("a_b%/rotated.jpg"), 40, 30, {200, 200, 40}, {6, "2019:12:24 17:45:00", ""});
        make_heic(file("aXbYZ/phone.heic"), {0, "2020:02:03 04:05:06", "-03:00"});
        const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
        auto with_time = h264;
        with_time.insert(with_time.end(), {"-metadata", "creation_time=2021-06-01T10:20:30Z"});
        make_video(file("aXbYZ/dated.mp4"), {"testsrc=size=64x48:rate=5:d=2"}, with_time);
        make_video(file("a_b%2/undated.mp4"), {"testsrc=size=64x48:rate=5:d=2"}, h264);
        set_mtime(file("a_b%2/undated.mp4"), 1325376000);  // 2012-01-01 00:00:00 UTC
    }

    fs::path root() const { return disk_.path() / "lib"; }
    fs::path file(const std::string& name) const { return root() / name; }
    fs::path data() const { return home_.path() / ".larkmoor"; }

    void start() {
        app_ = std::make_unique<RunningApp>(home_.path(), std::map<std::string, std::string>{{"TZ", "UTC"}});
        ASSERT_TRUE(app_->wait_ready());
    }
    void stop() { EXPECT_EQ(app_->stop(), 0); }
    RunningApp& app() { return *app_; }

    void import_and_index() {
        auto c = app_->client();
        const Json started = post_json(c, "/api/media/import/folder", {{"folder", root().string()}});
        ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
        const auto job = wait_for_job(c, started["data"]["job_id"]);
        ASSERT_EQ(job["status"], "completed");
        Database db(database_file(data()));
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
        ASSERT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'"), 6);
    }

    Json page(const std::string& query) {
        auto c = app_->client();
        return json_of(c.Get(("/api/media?page_size=100" + query).c_str()));
    }
    // The list's files (relative to the library folder) in the order of the answer.
    std::vector<std::string> order(const std::string& query) {
        std::vector<std::string> files;
        const Json answer = page(query);
        for (const auto& m : answer["data"]["list"]) {
            files.push_back(fs::relative(m["file_path"].get<std::string>(), root()).string());
        }
        return files;
    }

private:
    TempDir home_, disk_;
    std::unique_ptr<RunningApp> app_;
};

std::vector<std::string> files_of(const std::vector<Expected>& expected) {
    std::vector<std::string> out;
    for (const auto& e : expected) out.push_back(e.file);
    return out;
}

void expect_details(Library& library) {
    std::map<std::string, Json> by_file;
    const Json answer = library.page("");
    for (const auto& m : answer["data"]["list"]) {
        by_file[fs::relative(m["file_path"].get<std::string>(), library.root()).string()] = m;
    }
    for (const auto& e : kExpected) {
        SCOPED_TRACE(e.file);
        ASSERT_TRUE(by_file.count(e.file)) << answer.dump();
        const Json& m = by_file[e.file];
        EXPECT_EQ(m["taken_at"], e.taken_at);
        EXPECT_EQ(m["width"], e.width);
        EXPECT_EQ(m["height"], e.height);
    }
}

}  // namespace

TEST(MediaDates, DatesSizesSortsAndFolders) {
    SKIP_WITHOUT_MODELS();
    Library library;
    library.start();
    library.import_and_index();
    expect_details(library);

    // One media read alone carries them too.
    const Json any = library.page("&page_size=1")["data"]["list"][0];
    auto c = library.app().client();
    const Json one = json_of(c.Get(("/api/media/" + std::to_string(any["id"].get<std::int64_t>())).c_str()))["data"];
    EXPECT_EQ(one["taken_at"], any["taken_at"]);
    EXPECT_EQ(one["width"], any["width"]);

    const auto newest_first = files_of(kExpected);
    const std::vector<std::string> oldest_first(newest_first.rbegin(), newest_first.rend());
    EXPECT_EQ(library.order("&sort=taken_desc"), newest_first);
    EXPECT_EQ(library.order("&sort=taken_asc"), oldest_first);
    // Paged: the same order a page at a time, from the front and (past half-way) from the end.
    std::vector<std::string> paged;
    for (int p = 1; p <= 3; ++p) {
        auto part = library.order("&sort=taken_desc&page_size=2&page=" + std::to_string(p));
        paged.insert(paged.end(), part.begin(), part.end());
    }
    EXPECT_EQ(paged, newest_first);

    // Added: registration order, by id.
    std::vector<std::pair<std::int64_t, std::string>> by_id;
    const Json all = library.page("");
    for (const auto& m : all["data"]["list"]) {
        by_id.emplace_back(m["id"].get<std::int64_t>(), fs::relative(m["file_path"].get<std::string>(), library.root()).string());
    }
    std::sort(by_id.begin(), by_id.end());
    std::vector<std::string> added_first;
    for (const auto& [id, f] : by_id) added_first.push_back(f);
    EXPECT_EQ(library.order("&sort=added_asc"), added_first);
    EXPECT_EQ(library.order("&sort=added_desc"), std::vector<std::string>(added_first.rbegin(), added_first.rend()));

    // Folders: '%' and '_' are plain characters, a sibling whose name only begins the same is not
    // inside, a trailing separator changes nothing; combined with a sort and the type filter.
    const std::string lib = library.root().string();
    struct FolderCase {
        std::string query;
        std::vector<std::string> expected;
    };
    const std::vector<FolderCase> folder_cases = {
        {"&sort=taken_desc&folder=" + lib + "/a_b%25", {"a_b%/rotated.jpg", "a_b%/offset.jpg", "a_b%/plain.jpg"}},
        {"&sort=taken_desc&folder=" + lib + "/a_b%25/", {"a_b%/rotated.jpg", "a_b%/offset.jpg", "a_b%/plain.jpg"}},
        {"&sort=taken_asc&folder=" + lib + "/aXbYZ", {"aXbYZ/phone.heic", "aXbYZ/dated.mp4"}},
        {"&sort=taken_desc&file_type=video&folder=" + lib, {"aXbYZ/dated.mp4", "a_b%2/undated.mp4"}},
        {"&sort=taken_desc&folder=" + lib, newest_first},
        {"&folder=" + lib + "/a_b%25/plain.jpg", {}},
        {"&folder=" + lib + "/a", {}},
    };
    for (const auto& f : folder_cases) {
        EXPECT_EQ(library.order(f.query), f.expected) << f.query;
        EXPECT_EQ(library.page(f.query)["data"]["total"], f.expected.size()) << f.query;
    }

    // The months the list falls in, in its order: for the grid's headings.
    auto months = [&](const std::string& query) {
        const Json answer = json_of(c.Get(("/api/media/months?" + query).c_str()));
        std::vector<std::pair<std::string, std::int64_t>> runs;
        for (const auto& m : answer["data"]["months"]) runs.emplace_back(m["month"].get<std::string>(), m["count"].get<std::int64_t>());
        return std::make_pair(runs, answer["data"]["total"].get<std::int64_t>());
    };
    using Runs = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(months("sort=taken_desc"),
              std::make_pair(Runs{{"2021-06", 1}, {"2020-02", 1}, {"2019-12", 2}, {"2015-03", 1}, {"2012-01", 1}}, std::int64_t{6}));
    EXPECT_EQ(months("sort=taken_asc&folder=" + lib + "/a_b%25"), std::make_pair(Runs{{"2015-03", 1}, {"2019-12", 2}}, std::int64_t{3}));
    const std::string added = all["data"]["list"][0]["created_at"].get<std::string>().substr(0, 7);  // the program runs in UTC
    EXPECT_EQ(months("sort=added_desc&file_type=video").second, 2);
    EXPECT_EQ(months("sort=added_desc&file_type=video").first.front().first, added);

    // Bad values are refused with a reason; empty ones mean none.
    for (const char* bad : {"&sort=newest", "&sort=TAKEN_DESC", "&folder=lib/a_b%25"}) {
        auto r = c.Get((std::string("/api/media?") + bad).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_FALSE(Json::parse(r->body)["success"].get<bool>()) << bad;
    }
    for (const char* bad : {"", "sort=newest", "sort=taken_desc&folder=lib"}) {
        auto r = c.Get((std::string("/api/media/months?") + bad).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
    }
    EXPECT_EQ(library.page("&sort=&folder=")["data"]["total"], 6);
    library.stop();
}

TEST(MediaDates, AnOlderLibraryIsFilledInWithoutIndexingAgain) {
    SKIP_WITHOUT_MODELS();
    Library library;
    library.start();
    library.import_and_index();
    library.stop();

    // The database as an older version left it: no such columns (nor their indexes).
    std::int64_t vectors = 0;
    {
        Database db(database_file(library.data()));
        for (const char* index : {"ix_media_files_taken_path", "ix_media_files_type_taken_at", "ix_media_files_status_taken_at",
                                  "ix_media_files_added_path", "ix_media_files_without_details"}) {
            db.execute(std::string("DROP INDEX ") + index);
        }
        for (const char* column : {"taken_at", "taken_utc", "width", "height"}) {
            db.execute(std::string("ALTER TABLE media_files DROP COLUMN ") + column);
        }
        vectors = db.count("SELECT COUNT(*) FROM frame_embeddings");
        // And a file that failed (imported by itself, outside the folder the start-up rescan
        // looks at): what could not be read has no date to show, before or after.
        const fs::path broken = library.root().parent_path() / "broken.jpg";
        std::ofstream(broken, std::ios::binary) << "not a picture";
        db.execute("INSERT INTO media_files (filename, original_filename, file_type, file_path, status, error_code, "
                   "created_at, updated_at) VALUES ('broken.jpg', 'broken.jpg', 'image', '" +
                   broken.string() + "', 'error', 'DECODE_FAILED', datetime('now'), datetime('now'))");
    }
    const std::string log_before = library.app().log_text();

    library.start();
    Database db(database_file(library.data()));
    ASSERT_TRUE(wait_for([&] {
        return library.app().log_text().substr(log_before.size()).find("Filled in the date and size of 6 media") !=
               std::string::npos;
    }));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE taken_at IS NULL AND filename = 'broken.jpg'"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE taken_at IS NULL"), 1);
    expect_details(library);
    auto with_broken = files_of(kExpected);
    with_broken.push_back("../broken.jpg");  // its date is not known: last
    EXPECT_EQ(library.order("&sort=taken_desc"), with_broken);
    // Nothing was indexed or embedded again, and nothing was lost.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'"), 6);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), vectors);
    const std::string log_after = library.app().log_text().substr(log_before.size());
    EXPECT_EQ(log_after.find("Indexing media_id="), std::string::npos);
    library.stop();
}
