// What may be decoded, and how much of it at once: a file is decoded only as the format its bytes
// are, and only if that is one of ours; the program's own database files are refused under any
// name without being opened; and decodes share one memory budget, waiting for it or refused when
// they could never fit.
#include "embed/decode_budget.h"
#include "embed/image_codecs.h"
#include "embed/image_sniff.h"
#include "embed/photo_facts.h"
#include "indexer/error_codes.h"
#include "indexer/indexer.h"
#include "platform/opened_file.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <vips/vips.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>

using namespace larkmoor;
using namespace larkmoor::image_codecs;
using larkmoor::test_support::TempDb;
using larkmoor::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary destroyed at the end of the statement, so the file is flushed and
// closed before the caller hands its path to a decoder.
void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// A grey PNG of the given size, made by libvips.
std::string png_bytes(int width, int height) {
    // libvips has to be initialised before its operations are used, and this helper may run before
    // any decode has.
    ensure_codecs();
    VipsImage* black = nullptr;
    // Three bands of one byte each, so the decoded picture takes width * height * 3 bytes; 2000 x
    // 300 gives 1,800,000, the figure the budget tests are built on.
    EXPECT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
    void* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vips_pngsave_buffer(black, &buffer, &size, nullptr), 0);
    g_object_unref(black);
    // libvips hands over a buffer the caller must free, so the bytes are copied out before g_free.
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// A 2 x 2 BMP, 24 bits a pixel, rows padded to four bytes.
std::string bmp_bytes() {
    // Least significant byte first: the file size 70 in four bytes becomes 46 00 00 00.
    auto le = [](std::uint32_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    // The lengths are given because a literal without them would end at its first zero byte. Two
    // pixels take 6 bytes and 2 of padding, so the two rows make 16.
    const std::string rows = std::string("\x00\x00\xFF\xFF\xFF\xFF\x00\x00", 8) + std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00", 8);
    // The fields up to the pixel offset make 14 bytes and the info header 40, hence the offset 54
    // and a file size of 54 + 16 = 70.
    return "BM" + le(54 + rows.size(), 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(2, 4) + le(2, 4) + le(1, 2) +
           le(24, 2) + le(0, 4) + le(rows.size(), 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4) + rows;
}

// An SQLite database in WAL mode, as a user might keep one.
void write_sqlite(const fs::path& file) {
    sqlite3* db = nullptr;
    // A failed ASSERT only leaves this helper; the calling test carries on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE notes(t); INSERT INTO notes VALUES ('x');", nullptr, nullptr,
                 nullptr);
    // Closing the last connection removes the -wal and -shm files, but the file's header still
    // says WAL, so opening and reading it as a database would create them again. That is the trace
    // the sqlite test looks for.
    sqlite3_close(db);
}

// A sorted set, so two listings compare equal whatever order the directory is read in.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Every road a picture is decoded on.
const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>>& decoders() {
    // Results are dropped, as the callers only ask whether a road throws. The names serve in
    // messages, and the budget tests also compare them to leave out read_photo_facts, so a renamed
    // entry must be renamed there too.
    static const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> all = {
        {"decode_rgb", [](const fs::path& p) { decode_rgb(p); }},
        {"thumbnail_jpeg", [](const fs::path& p) { thumbnail_jpeg(p, 256, 256, 80); }},
        {"transcode_to_jpeg", [](const fs::path& p) { transcode_to_jpeg(p, 88); }},
        {"read_photo_facts", [](const fs::path& p) { read_photo_facts(p); }},
    };
    return all;
}

TEST(ImageSniff, TellsOurFormatsByTheirBytesAlone) {
    using namespace std::string_literals;
    const struct {
        // The s suffix keeps zero bytes that a plain literal would end at. Literals such as "\x18"
        // "ftyp" are split because a hex escape swallows every hex digit after it, and f is one.
        std::string head;
        // Empty when the head must be turned down, which includes an empty head and a JPEG marker
        // cut to two bytes.
        std::optional<ImageKind> kind;
    } cases[] = {
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, ImageKind::jpeg},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, ImageKind::png},
        {"GIF89a\x01\0\x01\0"s, ImageKind::gif},
        {"GIF87a\x01\0\x01\0"s, ImageKind::gif},
        {"RIFF\x24\0\0\0WEBPVP8 "s, ImageKind::webp},
        {bmp_bytes().substr(0, 32), ImageKind::bmp},
        {"\0\0\0\x18" "ftypheic\0\0\0\0mif1heic"s, ImageKind::heif},
        {"\0\0\0\x18" "ftypmif1\0\0\0\0mif1heic"s, ImageKind::heif},
        {"BM-not-a-bitmap-header-at-all"s, std::nullopt},                     // "BM" alone is text
        {"\0\0\0\x18" "ftypisom\0\0\0\0isomiso2"s, std::nullopt},             // an MP4
        {"\0\0\0\x1C" "ftypavif\0\0\0\0avifmif1"s, std::nullopt},             // AVIF is not ours
        {"RIFF\x24\0\0\0WAVEfmt "s, std::nullopt},
        {"%PDF-1.7\n"s, std::nullopt},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, std::nullopt},
        {"push graphic-context\nviewbox 0 0 1 1\n"s, std::nullopt},           // MVG
        {"SQLite format 3\0"s, std::nullopt},
        {"II*\0\x08\0\0\0"s, ImageKind::tiff},
        {"MM\0*\0\0\0\x08"s, ImageKind::tiff},
        {""s, std::nullopt},
        {"\xFF\xD8"s, std::nullopt},                                          // cut short
    };
    for (const auto& c : cases) {
        // substr stops at the end of the string, so heads shorter than 12 bytes, even the empty
        // one, are fine here.
        EXPECT_EQ(sniff_image(c.head), c.kind) << "head of " << c.head.size() << " bytes: " << c.head.substr(0, 12);
    }
}

TEST(ImageContent, DecidesHowAFileIsDecodedWhateverItsName) {
    TempDir dir;
    // Two of the names contradict their bytes, so a decoder chosen by extension would fail on
    // them; the sizes show that the real content was read.
    const struct {
        const char* name;
        std::string bytes;
        int width, height;
    } decodable[] = {
        {"really_a_png.jpg", png_bytes(40, 30), 40, 30},
        {"picture.bmp", bmp_bytes(), 2, 2},
        {"really_a_bmp.png", bmp_bytes(), 2, 2},
    };
    for (const auto& c : decodable) {
        write_bytes(dir / c.name, c.bytes);
        const RgbImage image = decode_rgb(dir / c.name);
        EXPECT_EQ(image.width, c.width) << c.name;
        EXPECT_EQ(image.height, c.height) << c.name;
        EXPECT_FALSE(thumbnail_jpeg(dir / c.name, 256, 256, 80).empty()) << c.name;
    }
}

TEST(ImageContent, RefusesWhatIsNoneOfOurFormatsAndCreatesNothingBesideIt) {
    // A libvips build may carry loaders for PDF, SVG, ImageMagick's drawing commands and Netpbm,
    // so the refusal must not rest on a loader being absent. The Netpbm picture is complete, 2 x 2
    // x 3 = 12 bytes of pixels, and so cannot be turned down as cut short.
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"document.jpg", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"},
        {"drawing.png", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>"},
        {"vector.jpg", "push graphic-context\nviewbox 0 0 10 10\nfill red\nrectangle 0 0 10 10\npop graphic-context\n"},
        {"netpbm.png", "P6\n2 2\n255\n" + std::string(12, '\x7F')},
    };
    for (const auto& c : refused) {
        for (const auto& [road, decode] : decoders()) {
            // A fresh directory for each pair, so that a file left behind by one road is not
            // blamed on the next.
            TempDir dir;
            write_bytes(dir / c.name, c.bytes);
            try {
                decode(dir / c.name);
                ADD_FAILURE() << road << " decoded " << c.name;
            } catch (const ImageDecodeError& e) {
                // The wording is checked as well as the type, since a loader that was tried and
                // then failed could raise the same type.
                EXPECT_NE(std::string(e.what()).find("not a JPEG, PNG, GIF, WebP, BMP, HEIF or TIFF"), std::string::npos)
                    << road << ": " << e.what();
            }
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{c.name}) << road << " " << c.name;
        }
    }
}

TEST(ImageContent, NeverOpensAUsersSqliteFileNamedAsAPicture) {
    for (const auto& [road, decode] : decoders()) {
        TempDir dir;
        write_sqlite(dir / "notes.jpg");
        // Taken after the database is closed, so that only what the decoder adds can make a
        // difference.
        const auto before = names_in(dir.path());
        EXPECT_THROW(decode(dir / "notes.jpg"), ImageDecodeError) << road;
        // A loader taking it for a database would leave notes.jpg-wal or -shm behind.
        EXPECT_EQ(names_in(dir.path()), before) << road;
    }
}

// Keeps a database in use, with its companion files, next to a folder where links with picture
// names can point at them.
class DatabaseFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine's own connection (in WAL mode) stays open, so that its companions exist.
        db::connect()->query_one("SELECT COUNT(*) AS n FROM media_files");
    }
    // Members are constructed before SetUp runs, so the temporary database is in place when the
    // connection is made.
    TempDb db_;
    TempDir library_;
};

TEST_F(DatabaseFiles, AreRefusedUnderAnyNameByEveryOpen) {
    // The -wal link below needs a real target; if WAL mode were off, that case would test a
    // dangling link instead.
    ASSERT_TRUE(fs::exists(db_.file().string() + "-wal"));
    const struct {
        const char* link;
        fs::path target;
        bool hard;
    } cases[] = {
        {"db.jpg", db_.file(), false},
        {"wal.png", db_.file().string() + "-wal", false},
        {"shm.heic", db_.file().string() + "-shm", false},
        {"hard.jpg", db_.file(), true},
    };
    for (const auto& c : cases) {
        const fs::path link = library_ / c.link;
        if (c.hard) {
            // A hard link has no target path to resolve, so only the file's identity can give it
            // away. It also needs both temporary directories on one file system, or creating it
            // throws.
            fs::create_hard_link(c.target, link);
        } else {
            fs::create_symlink(c.target, link);
        }
        for (const auto& [road, decode] : decoders()) {
            // A database is no picture, so a plain ImageDecodeError could come from the byte
            // check; UntouchableFile shows that the file itself was recognised.
            EXPECT_THROW(decode(link), UntouchableFile) << road << " " << c.link;
        }
        EXPECT_THROW(refuse_untouchable(link), UntouchableFile) << c.link;
        // The indexer's check reports through a code instead of throwing, and its detail names the
        // link it was given, not the target.
        const auto check = indexer::_check_source_readable(link.string());
        EXPECT_FALSE(check.ok) << c.link;
        EXPECT_EQ(check.code, error_codes::SOURCE_UNREADABLE) << c.link;
        EXPECT_EQ(check.detail, indexer::OWN_DATABASE_DETAIL + link.string());
    }
    // An ordinary picture beside them still opens.
    write_bytes(library_ / "fine.png", png_bytes(8, 8));
    EXPECT_EQ(decode_rgb(library_ / "fine.png").width, 8);
    EXPECT_NO_THROW(refuse_untouchable(library_ / "fine.png"));
    EXPECT_TRUE(indexer::_check_source_readable((library_ / "fine.png").string()).ok);
}

TEST(DecodeBudgetHolds, WhatFitsAndGivesItBackOnce) {
    DecodeBudget budget(100);
    auto first = budget.try_hold(60);
    ASSERT_TRUE(first);
    // 60 + 41 = 101 is over the limit of 100, while 60 + 40 below just reaches it. The refused
    // request must leave the count alone, or the 40 would no longer fit.
    EXPECT_FALSE(budget.try_hold(41));  // would go over
    auto second = budget.try_hold(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.held(), 100u);
    DecodeBudget::Hold moved = std::move(first);
    first.release();  // moved from: gives nothing back
    EXPECT_EQ(budget.held(), 100u);
    // The first release takes 100 down to 40; the second must find nothing left to return.
    moved.release();
    moved.release();
    EXPECT_EQ(budget.held(), 40u);
    EXPECT_FALSE(budget.can_ever_hold(101));
    // Judged against the limit alone: 40 is still held, and 100 is nevertheless possible later.
    EXPECT_TRUE(budget.can_ever_hold(100));
}

class ProcessBudget : public ::testing::Test {
protected:
    // The budget belongs to the whole process, so a test's setting would otherwise carry over into
    // later tests. TearDown runs even when an ASSERT has ended the body early.
    void TearDown() override { _set_decode_budget(0); }
    TempDir dir_;
};

TEST_F(ProcessBudget, RefusesADecodeThatCouldNeverFit) {
    write_bytes(dir_ / "wide.png", png_bytes(2000, 300));  // 1.8 MB of pixels
    // 1,048,576 bytes against the 1,800,000 needed, so waiting could not help and the decode must
    // be refused at once.
    _set_decode_budget(1024 * 1024);
    for (const auto& [road, decode] : decoders()) {
        if (std::string(road) == "read_photo_facts") continue;  // reads the header only
        try {
            decode(dir_ / "wide.png");
            ADD_FAILURE() << road << " decoded past the budget";
        } catch (const ImageDecodeError& e) {
            // 1,800,000 / 1,048,576 is about 1.7, shown as 2 MB.
            EXPECT_NE(std::string(e.what()).find("2000x300 pixels need 2 MB to decode, more than the 1 MB set aside"),
                      std::string::npos)
                << road << ": " << e.what();
        }
    }
    EXPECT_EQ(read_photo_facts(dir_ / "wide.png").width, 2000);
    // A refusal must not leave a hold behind.
    EXPECT_EQ(decode_budget().held(), 0u);
}

TEST_F(ProcessBudget, MakesADecodeWaitUntilOthersGiveTheirMemoryBack) {
    write_bytes(dir_ / "wide.png", png_bytes(2000, 300));
    // With 3 of the 4 MB taken, 1,048,576 bytes are left: too few for 1,800,000 now, but enough
    // once the hold is returned, so the decode waits and is not refused.
    _set_decode_budget(4 * 1024 * 1024);
    for (const auto& [road, decode] : decoders()) {
        if (std::string(road) == "read_photo_facts") continue;
        auto others = decode_budget().try_hold(3 * 1024 * 1024);  // another decode's pixels
        ASSERT_TRUE(others);
        // The async policy forces a thread of its own. A deferred call would not start until
        // get(), and wait_for would report deferred instead of timeout.
        auto waiting = std::async(std::launch::async, decode, dir_ / "wide.png");
        // It cannot have finished while the memory is taken; a slow machine only makes this wait longer.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << road;
        // This must come before get(), which blocks until the decode has its memory. For the same
        // reason the check above is an EXPECT: leaving early would destroy the future first, and
        // its destructor would wait for a decode still held up by this hold.
        others.release();
        // get() rethrows whatever the decode threw on its thread.
        EXPECT_NO_THROW(waiting.get()) << road;
        EXPECT_EQ(decode_budget().held(), 0u) << road;
    }
}

}  // namespace
