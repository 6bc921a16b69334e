// The library list read along its indexes, the months it falls in, and id lists of any length.
#include "dao/media_file_dao.h"
#include "dao/media_months.h"
#include "db/engine.h"
#include "support/temp_db.h"
#include "support/time_zone.h"
#include "vector/vector_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace larkmoor;
using larkmoor::test_support::TempDb;

namespace {

struct Seed {
    const char* status;
    const char* file_type;
    const char* created_at;
};

// Every status (and one no status value names), both types, and runs of equal timestamps that
// cross page boundaries.
const std::vector<Seed> kSeeds = [] {
    // The status repeats every 8 rows, the time every 6 and the type every 3, so the pattern of
    // all three together repeats after 24. Row i = 3, for example, takes statuses[15 % 8] =
    // "error", type "video" and times[21 % 6] = "2024-01-03 10:00:00".
    std::vector<Seed> seeds;
    const char* statuses[] = {"indexed", "pending", "error", "indexed", "pending", "odd", "indexed", "error"};
    const char* times[] = {"2024-01-01 00:00:01", "2024-01-01 00:00:02", "2024-01-01 00:00:02",
                           "2024-01-03 10:00:00", "2023-12-31 23:59:59", "2024-01-01 00:00:02"};
    for (int i = 0; i < 47; ++i) {
        seeds.push_back({statuses[(i * 5) % 8], i % 3 == 0 ? "video" : "image", times[(i * 7) % 6]});
    }
    // Index 20 would have been "pending" (100 % 8 = 4). It becomes the only "indexing" row, so
    // exactly one row can head the status order.
    seeds[20].status = "indexing";
    return seeds;
}();

// Rows go in by plain SQL because each needs a status and a creation time of its own choosing. In
// a fresh database seed i gets id i + 1, and the tests that compute values from the id rely on
// this insertion order.
void insert_seeds() {
    auto conn = db::connect();
    int n = 0;
    for (const auto& s : kSeeds) {
        const std::string path = "/lib/m" + std::to_string(n++);
        conn->execute(
            "INSERT INTO media_files (filename, original_filename, file_type, file_path, status, created_at, "
            "updated_at) VALUES (:p, :p, :t, :p, :s, :c, :c)",
            {{"p", path}, {"t", s.file_type}, {"s", s.status}, {"c", s.created_at}});
    }
}

// The order the list has always had, spelled as a plain sort (with the id settling equal keys).
std::vector<std::int64_t> reference_order(const std::string& where, const db::Params& params) {
    // The `+ 0` and `|| ''` turn the sort keys into expressions that an index on the bare columns
    // cannot serve, so SQLite has to sort here. That keeps this order independent of the index
    // reads it is compared with. The fixed-width timestamps sort correctly as text.
    std::vector<std::int64_t> ids;
    db::connect()->for_each(
        "SELECT id FROM media_files" + where +
            " ORDER BY CASE status WHEN 'indexing' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END + 0, "
            "created_at || '' DESC, id + 0 DESC",
        params, [&](const db::Cursor& c) { ids.push_back(c.integer(0)); });
    return ids;
}

}  // namespace

TEST(LibraryQueries, EveryPageOfEveryFilterFollowsTheStatusOrder) {
    TempDb tdb;
    insert_seeds();
    // `where` and `params` must select the same rows as `file_type` and `status`: the first pair
    // drives the reference query, the second the DAO call.
    struct Filter {
        std::optional<std::string> file_type, status;
        std::string where;
        db::Params params;
    };
    // An empty string has to act like an absent filter, so the first two entries both expect all
    // 47 rows. "nothing" matches no row and checks that an empty result still reports a total of
    // 0.
    const std::vector<Filter> filters = {
        {{}, {}, "", {}},
        {"", "", "", {}},
        {"video", {}, " WHERE file_type = :t", {{"t", "video"}}},
        {{}, "indexed", " WHERE status = :s", {{"s", "indexed"}}},
        {{}, "pending", " WHERE status = :s", {{"s", "pending"}}},
        {"image", "error", " WHERE file_type = :t AND status = :s", {{"t", "image"}, {"s", "error"}}},
        {{}, "nothing", " WHERE status = :s", {{"s", "nothing"}}},
    };
    for (const auto& f : filters) {
        const auto expected = reference_order(f.where, f.params);
        for (std::int64_t page_size : {1, 4, 7, 20, 100}) {
            std::vector<std::int64_t> seen;
            // With 47 rows and a page size of 7 this gives 6 + 2 = 8 pages: six full ones, one of
            // 5 rows and an empty one. When the size divides the count, as 1 does, two empty pages
            // are read.
            const std::int64_t pages = static_cast<std::int64_t>(expected.size()) / page_size + 2;  // one past the end
            for (std::int64_t page = 1; page <= pages; ++page) {
                auto [rows, total] = dao::list_media_files(page, page_size, f.file_type, f.status);
                EXPECT_EQ(total, static_cast<std::int64_t>(expected.size()));
                EXPECT_LE(static_cast<std::int64_t>(rows.size()), page_size);
                for (const auto& r : rows) seen.push_back(r.id);
            }
            // The pages are joined before comparing, so a row repeated or skipped where one page
            // meets the next shows up, even among equal timestamps.
            EXPECT_EQ(seen, expected) << "filter" << f.where << " page size " << page_size;
        }
    }
    // The first rows are the one being indexed, then the newest waiting one.
    auto [first, total] = dao::list_media_files(1, 2);
    // Two pending rows share the newest time, ids 22 and 46. The checks look at status and time
    // only, so they hold whichever of the two comes first.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].status, "indexing");
    EXPECT_EQ(first[1].status, "pending");
    EXPECT_EQ(first[1].created_at, "2024-01-03 10:00:00");
}

// SQLite allows at most this many parameters in one statement; lists go past it.
TEST(LibraryQueries, IdListsLongerThanTheParameterLimitWork) {
    TempDb tdb;
    std::int64_t limit = 0;
    {
        auto conn = db::connect();
        // A negative new value makes sqlite3_limit report the current limit without changing it,
        // so the test follows whatever limit the linked SQLite was built with.
        limit = sqlite3_limit(conn->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        // The recursive query produces ids 1 to limit + 500 inside one statement, which needs a
        // single parameter however many rows it makes.
        conn->execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :count) "
            "INSERT INTO media_files (id, filename, original_filename, file_type, file_path, status, created_at, "
            "updated_at) SELECT i, 'm', 'm', 'image', '/lib/' || i, 'error', '2024-01-01 00:00:00', "
            "'2024-01-01 00:00:00' FROM n",
            {{"count", limit + 500}});
        // Each media row gets exactly one embedding, so a count of 0 after the deletion proves
        // that no part of the long id list was left out.
        conn->execute(
            "INSERT INTO frame_embeddings (id, media_file_id, embedding) "
            "SELECT id * 10000000, id, zeroblob(2048) FROM media_files");
    }
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= limit + 500; ++id) ids.push_back(id);

    EXPECT_EQ(dao::get_media_files_by_ids(ids).size(), ids.size());
    vector_store::delete_by_media_ids(ids);
    EXPECT_EQ(vector_store::count_embeddings(), 0);

    // Every id but the first twenty, some twice, and ids no row has.
    std::vector<std::int64_t> doomed(ids.begin() + 20, ids.end());
    doomed.insert(doomed.end(), {21, 22, limit + 9000, -4});
    auto removed = dao::delete_media_files_returning_ids(doomed);
    // Sorting first means the test asks nothing about the order in which the deleted ids come
    // back.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, std::vector<std::int64_t>(ids.begin() + 20, ids.end()));
    EXPECT_EQ(dao::count_media_total(), 20);
    // The result counts rows really deleted: limit + 500 ids are passed, but only the first twenty
    // still have a row.
    EXPECT_EQ(dao::delete_media_files(ids), 20);
}

TEST(LibraryQueries, EveryPageOfEverySortAndFolderFollowsItsOrder) {
    TempDb tdb;
    insert_seeds();
    // Dates with ties and some not known yet; three folders, one a sibling whose name the other's
    // begins with, and '%' and '_' in names.
    db::connect()->execute(
        "UPDATE media_files SET taken_utc = CASE WHEN id % 6 = 0 THEN NULL ELSE (id * 37) % 11 END, "
        "file_path = CASE id % 3 WHEN 0 THEN '/lib/a_b%/m' WHEN 1 THEN '/lib/aXbY/m' ELSE '/lib/a_b%2/m' END || id");
    // `reference` is pasted into the ORDER BY clause. Because the id ends every order, ties have
    // one right answer: ids 2 and 13 both get taken_utc 8. Id 11 gets 0, a known date that must
    // not be mistaken for NULL.
    struct Order {
        dao::MediaOrder order;
        const char* reference;  // the same order as a plain sort, unknown dates counting as the oldest
    };
    // `taken_utc IS NULL` is 0 for known dates and 1 for unknown ones, so it puts the unknown
    // last; `IS NOT NULL` puts them first. Each oldest order is thus the exact reverse of its
    // newest one, ids included.
    const std::vector<Order> orders = {
        {dao::MediaOrder::taken_newest, "taken_utc IS NULL, taken_utc DESC, id DESC"},
        {dao::MediaOrder::taken_oldest, "taken_utc IS NOT NULL, taken_utc ASC, id ASC"},
        {dao::MediaOrder::added_newest, "created_at DESC, id DESC"},
        {dao::MediaOrder::added_oldest, "created_at ASC, id ASC"},
    };
    struct Filter {
        std::optional<std::string> file_type, status, prefix;
        std::string where;
    };
    // The folder prefix must be matched literally. Read as a LIKE pattern, `_` and `%` in
    // "/lib/a_b%/" would also let in "/lib/aXbY/m1" and "/lib/a_b%2/m2"; literally only the ids
    // divisible by 3 match. The 10 in substr is the length of that prefix and has to change with
    // it. "/lib/" begins every path, so that filter leaves only the type to select by.
    const std::vector<Filter> filters = {
        {{}, {}, {}, ""},
        {"video", {}, {}, " WHERE file_type = 'video'"},
        {{}, "indexed", {}, " WHERE status = 'indexed'"},
        {{}, {}, "/lib/a_b%/", " WHERE substr(file_path, 1, 10) = '/lib/a_b%/'"},
        {"image", {}, "/lib/", " WHERE file_type = 'image'"},
        {{}, {}, "/lib/a_b/", " WHERE 0"},
    };
    for (const auto& o : orders) {
        for (const auto& f : filters) {
            std::vector<std::int64_t> expected;
            db::connect()->for_each("SELECT id FROM media_files" + f.where + " ORDER BY " + o.reference, {},
                                    [&](const db::Cursor& c) { expected.push_back(c.integer(0)); });
            for (std::int64_t page_size : {1, 4, 7, 100}) {
                std::vector<std::int64_t> seen;
                const std::int64_t pages = static_cast<std::int64_t>(expected.size()) / page_size + 2;
                for (std::int64_t page = 1; page <= pages; ++page) {
                    auto [rows, total] = dao::list_media_files(page, page_size, f.file_type, f.status, o.order, f.prefix);
                    EXPECT_EQ(total, static_cast<std::int64_t>(expected.size()));
                    for (const auto& r : rows) seen.push_back(r.id);
                }
                EXPECT_EQ(seen, expected) << o.reference << " /" << f.where << " page size " << page_size;
            }
        }
    }
}

namespace {

using Months = std::vector<std::pair<std::optional<std::string>, std::int64_t>>;

// Reduces the runs to plain pairs that can be compared with a literal list. A missing month stays
// an empty optional.
Months months_of(const std::vector<dao::MediaMonth>& runs) {
    Months out;
    for (const auto& r : runs) out.emplace_back(r.month, r.count);
    return out;
}

}  // namespace

TEST(LibraryQueries, MonthsAreTheRunsOfTheListInItsOrder) {
    TempDb tdb;
    // POSIX zone strings count hours west of UTC as positive, hence the minus sign for a zone to
    // the east.
    test_support::TimeZone zone("CET-1");  // one hour east of UTC, all year
    // `taken_utc` decides a row's place in the list, while the text of `taken_at` decides its
    // month. The third photo shows the difference from local time: 23:00 UTC is already December
    // in the test zone, yet it counts as "2019-11".
    struct Row {
        const char* path;
        const char* taken_at;  // as the file tells it
        std::optional<std::int64_t> taken_utc;
        const char* created_at;  // UTC
    };
    // The second photo's clock says December, but in UTC it lies between two November ones.
    const std::vector<Row> rows = {
        {"/lib/a/1", "2019-11-30T20:00:00Z", 1575144000, "2024-01-31 22:00:00"},
        {"/lib/a/2", "2019-12-01T00:30:00+02:00", 1575153000, "2024-01-31 23:30:00"},
        {"/lib/b/3", "2019-11-30T23:00:00Z", 1575154800, "2024-02-01 00:30:00"},
        {"/lib/b/4", "2019-12-05T10:00:00", 1575540000, "2024-02-01 00:30:00"},
        {"/lib/a/5", nullptr, std::nullopt, "2024-03-01 12:00:00"},
        {"/lib/a/6", "2020-01-01T00:00:00", 1577836800, "2024-03-01 12:00:00"},
    };
    auto conn = db::connect();
    for (const auto& r : rows) {
        // A missing date must be stored as NULL, not as an empty text, to form the run without a
        // month.
        conn->execute(
            "INSERT INTO media_files (filename, original_filename, file_type, file_path, status, created_at, "
            "updated_at, taken_at, taken_utc) VALUES (:p, :p, 'image', :p, 'indexed', :c, :c, :t, :u)",
            {{"p", r.path}, {"c", r.created_at}, {"t", r.taken_at ? db::Param(std::string(r.taken_at)) : db::Param(nullptr)},
             {"u", r.taken_utc ? db::Param(*r.taken_utc) : db::Param(nullptr)}});
    }
    const std::optional<std::string> none;
    struct Case {
        dao::MediaOrder order;
        std::optional<std::string> prefix;
        Months expected;
    };
    // A month appears once per run, not once per list: by time taken, rows 4, 3, 2 and 1 give
    // December, November, December, November. For the added orders the UTC time is first moved to
    // local time, so 23:30 on 31 January becomes 00:30 on 1 February and that month counts 3.
    const std::vector<Case> cases = {
        {dao::MediaOrder::taken_newest, {},
         {{"2020-01", 1}, {"2019-12", 1}, {"2019-11", 1}, {"2019-12", 1}, {"2019-11", 1}, {none, 1}}},
        {dao::MediaOrder::taken_oldest, {},
         {{none, 1}, {"2019-11", 1}, {"2019-12", 1}, {"2019-11", 1}, {"2019-12", 1}, {"2020-01", 1}}},
        {dao::MediaOrder::taken_newest, "/lib/a/", {{"2020-01", 1}, {"2019-12", 1}, {"2019-11", 1}, {none, 1}}},
        // Added: in local time the last day of January ends an hour early.
        {dao::MediaOrder::added_newest, {}, {{"2024-03", 2}, {"2024-02", 3}, {"2024-01", 1}}},
        {dao::MediaOrder::added_oldest, "/lib/b/", {{"2024-02", 2}}},
        {dao::MediaOrder::added_oldest, "/lib/c/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.order));
        const auto months = dao::list_media_months(c.order, {}, {}, c.prefix);
        EXPECT_EQ(months_of(months), c.expected) << c.prefix.value_or("");
        // The runs add up to the list, page by page in the same order.
        auto [list, total] = dao::list_media_files(1, 100, {}, {}, c.order, c.prefix);
        std::int64_t sum = 0;
        for (const auto& m : months) sum += m.count;
        EXPECT_EQ(sum, total);
        std::size_t at = 0;
        for (const auto& m : months) {
            // Walks the list and the runs together, `at` carrying on from one run to the next. The
            // size check keeps counts that are too high from reading past the end of the list.
            for (std::int64_t k = 0; k < m.count && at < list.size(); ++k, ++at) {
                // Only the taken orders can be checked by cutting the text to "2019-12"; the added
                // ones would need the shift to local time first.
                if (c.order == dao::MediaOrder::taken_newest || c.order == dao::MediaOrder::taken_oldest) {
                    EXPECT_EQ(list[at].taken_at ? std::optional(list[at].taken_at->substr(0, 7)) : none, m.month);
                }
            }
        }
    }
    // Sorted by status first, the list does not run through time, so asking for its months has to
    // fail rather than return something.
    EXPECT_THROW(dao::list_media_months(dao::MediaOrder::status_then_added), std::invalid_argument);
}
