// The library at 500 000 media rows, over HTTP on loopback against the application served in this
// process (no start-up recovery, so no worker runs until the bulk retry starts one):
//   - GET /api/media pages: first, middle and last, without a filter, by type, by status, by both;
//   - the same pages sorted by date taken (either way) and by date added, each against the
//     unsorted page at the same place, requests taking turns, as a ratio of the p50s;
//   - the months of the list (GET /api/media/months), against the count of the same rows;
//   - GET /api/media/bulk/{status}/count and GET /api/media/queue-status;
//   - bulk delete of 100 000 pending media, batch delete of 100 000 listed ids (each with one
//     stored vector), bulk retry of 100 000 failed media.
// Beside them, in the same run:
//   - the floor of HTTP and routing alone (GET /api/media/import/active);
//   - the list read as before, in process: every page sorted the whole table by the status rank;
//   - an id list of 10 000 bound as before, one named parameter per id, against one JSON array.
// Logging stays at INFO as in use (the console copy goes to /dev/null while a bulk action runs).
//
// usage: library_bench [ROWS [REQUESTS]]   (default 500000 and 31)
#include "bench_home.h"

#include "app/core_configuration.h"
#include "db/engine.h"
#include "db/schema.h"
#include "web/app.h"
#include "web/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using larkmoor::bench::measure_span;

constexpr const char* kFloorPath = "/api/media/import/active";
constexpr std::int64_t kBulk = 100000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

template <class Fn>
double time_ms(Fn&& fn) {
    const auto start = Clock::now();
    fn();
    return ms_since(start);
}

// Media ids 1..rows, oldest first, three to a second. By id modulo 5: 0 pending, 1 failed, the
// rest indexed; every fourth a video; one row being indexed. Dates taken a minute apart in an
// order unrelated to the ids (a step coprime to the row count walks them all), every tenth with
// an offset, the pending ones not known yet. The batch-deleted indexed rows
// (the first kBulk with id modulo 5 = 2 or 3) have one stored vector each.
void build_library(std::int64_t rows) {
    auto conn = larkmoor::db::connect();
    conn->execute("BEGIN");
    conn->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :rows) "
        "INSERT INTO media_files (id, filename, original_filename, file_type, file_path, source_path, file_size, "
        "status, error_code, error_message, frames_indexed, created_at, updated_at, taken_at, taken_utc, width, "
        "height) "
        "SELECT i, 'photo' || i || '.jpg', 'photo' || i || '.jpg', CASE WHEN i % 4 = 0 THEN 'video' ELSE 'image' END, "
        "'/nonexistent/library/photo' || i || '.jpg', '/nonexistent/library/photo' || i || '.jpg', 2000000, "
        "CASE i % 5 WHEN 0 THEN 'pending' WHEN 1 THEN 'error' ELSE 'indexed' END, "
        "CASE i % 5 WHEN 1 THEN 'IMAGE_DECODE_FAILED' END, CASE i % 5 WHEN 1 THEN 'Could not read image' ELSE '' END, "
        "CASE WHEN i % 4 = 0 THEN 40 ELSE 0 END, "
        "strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i / 3, 'unixepoch'), "
        "strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i / 3, 'unixepoch'), "
        "CASE WHEN i % 5 != 0 THEN strftime('%Y-%m-%dT%H:%M:%S', 1500000000 + ((i * 7919) % :rows) * 60, 'unixepoch') "
        "|| CASE WHEN i % 10 = 1 THEN '+00:00' ELSE '' END END, "
        "CASE WHEN i % 5 != 0 THEN 1500000000 + ((i * 7919) % :rows) * 60 END, "
        "CASE WHEN i % 5 != 0 THEN 4032 END, CASE WHEN i % 5 != 0 THEN 3024 END FROM n",
        {{"rows", rows}});
    conn->execute("UPDATE media_files SET status = 'indexing' WHERE id = :id", {{"id", rows / 2 + 2}});
    conn->execute(
        "INSERT INTO frame_embeddings (id, media_file_id, timestamp_sec, frame_path, embedding) "
        "SELECT id * 10000000, id, NULL, file_path, zeroblob(2048) FROM media_files "
        "WHERE id % 5 IN (2, 3) AND status = 'indexed' ORDER BY id LIMIT :n",
        {{"n", kBulk}});
    conn->execute("COMMIT");
}

std::vector<std::int64_t> batch_ids() {
    std::vector<std::int64_t> ids;
    larkmoor::db::connect()->for_each("SELECT media_file_id FROM frame_embeddings ORDER BY id", {},
                                      [&](const larkmoor::db::Cursor& c) { ids.push_back(c.integer(0)); });
    return ids;
}

// The console copy of the log goes to /dev/null while it lives.
class QuietConsole {
public:
    QuietConsole() : saved_(::dup(1)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietConsole() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

struct Server {
    const std::string token = larkmoor::web::new_access_token();
    std::unique_ptr<larkmoor::web::App> app = larkmoor::web::create_app(true, token);
    larkmoor::web::HttpServer http{*app};
    std::thread serving;

    Server() {
        http.bind("127.0.0.1", 0);
        serving = std::thread([this] { http.serve(); });
    }
    ~Server() {
        http.stop();
        serving.join();
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", http.bound_port());
        c.set_keep_alive(true);
        c.set_tcp_nodelay(true);
        c.set_read_timeout(600);
        c.set_bearer_token_auth(token);
        return c;
    }
};

Json checked(const httplib::Result& r, const std::string& what) {
    if (!r || r->status != 200) {
        throw std::runtime_error(what + " failed" + (r ? ": HTTP " + std::to_string(r->status) + " " + r->body : ""));
    }
    return Json::parse(r->body);
}

double get_ms(httplib::Client& client, const std::string& path) {
    const auto start = Clock::now();
    const auto r = client.Get(path);
    const double ms = ms_since(start);
    checked(r, "GET " + path);
    return ms;
}

struct Measured {
    std::string name;
    double p50 = 0, p95 = 0, floor_p50 = 0;
};

// Each request takes turns with the floor request (or another baseline), so a change in the
// machine's load touches both.
Measured measure_get(httplib::Client& client, const std::string& name, const std::string& path, int requests,
                     const std::string& baseline = kFloorPath) {
    std::vector<double> times, floor;
    for (int i = -2; i < requests; ++i) {
        const double t = get_ms(client, path), f = get_ms(client, baseline);
        if (i < 0) continue;
        times.push_back(t);
        floor.push_back(f);
    }
    return {name, percentile(times, 0.5), percentile(times, 0.95), percentile(floor, 0.5)};
}

std::int64_t total_of(httplib::Client& client, const std::string& query) {
    return checked(client.Get("/api/media?page_size=1" + query), "total")["data"]["total"].get<std::int64_t>();
}

std::vector<Measured> measure_pages(httplib::Client& client, int requests) {
    struct Filter {
        const char* label;
        std::string query;
    };
    const std::vector<Filter> filters = {{"no filter", ""},
                                         {"file_type=video", "&file_type=video"},
                                         {"status=indexed", "&status=indexed"},
                                         {"file_type=video&status=error", "&file_type=video&status=error"}};
    std::vector<Measured> out;
    for (const auto& f : filters) {
        const std::int64_t pages = std::max<std::int64_t>(1, (total_of(client, f.query) + 19) / 20);
        for (auto [where, page] : {std::pair{"first", std::int64_t{1}}, std::pair{"middle", (pages + 1) / 2},
                                   std::pair{"last", pages}}) {
            out.push_back(measure_get(client, std::string("page ") + where + ", " + f.label,
                                      "/api/media?page=" + std::to_string(page) + "&page_size=20" + f.query, requests));
        }
    }
    return out;
}

// Sorted pages, each against the unsorted page at the same place (as its baseline).
std::vector<Measured> measure_sorts(httplib::Client& client, int requests) {
    const std::int64_t pages = std::max<std::int64_t>(1, (total_of(client, "") + 19) / 20);
    std::vector<Measured> out;
    for (const char* sort : {"taken_desc", "taken_asc", "added_desc"}) {
        for (auto [where, page] : {std::pair{"first", std::int64_t{1}}, std::pair{"middle", (pages + 1) / 2},
                                   std::pair{"last", pages}}) {
            const std::string unsorted = "/api/media?page=" + std::to_string(page) + "&page_size=20";
            out.push_back(measure_get(client, std::string(sort) + ", page " + where, unsorted + "&sort=" + sort,
                                      requests, unsorted));
        }
    }
    // A folder that holds every row: the filter costs a range of the path index, in both.
    const std::string folder = "/api/media?page_size=20&folder=/nonexistent/library&page=";
    for (auto [where, page] : {std::pair{"first", std::int64_t{1}}, std::pair{"middle", (pages + 1) / 2}}) {
        const std::string unsorted = folder + std::to_string(page);
        out.push_back(measure_get(client, std::string("taken_desc in a folder, page ") + where,
                                  unsorted + "&sort=taken_desc", requests, unsorted));
    }
    return out;
}

// The months under the grid's headings: every row of the list read in its order, against counting
// the same rows (what the first page of the list does anyway).
std::vector<Measured> measure_months(httplib::Client& client, int requests) {
    std::vector<Measured> out;
    const std::string in_folder = "&folder=/nonexistent/library";
    for (const auto& [label, query] : {std::pair{"months, taken_desc", std::string("sort=taken_desc")},
                                      std::pair{"months, taken_asc", std::string("sort=taken_asc")},
                                      std::pair{"months, added_desc", std::string("sort=added_desc")},
                                      std::pair{"months, taken_desc in a folder", "sort=taken_desc" + in_folder},
                                      std::pair{"months, taken_desc, videos", std::string("sort=taken_desc&file_type=video")}}) {
        const std::string count = "/api/media?page_size=1&" + query;
        out.push_back(measure_get(client, label, "/api/media/months?" + query, requests, count));
    }
    return out;
}

// ---- before, in process ---------------------------------------------------------------------

// The page as it used to be read: the whole table sorted by the rank for every page (the "+ 0"
// keeps SQLite from the index that now serves the rank).
double old_page_ms(std::int64_t offset) {
    auto conn = larkmoor::db::connect();
    return time_ms([&] {
        conn->query("SELECT COUNT(*) AS n FROM media_files");
        conn->query(
            "SELECT * FROM media_files ORDER BY CASE status WHEN 'indexing' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END "
            "+ 0, created_at DESC LIMIT 20 OFFSET :offset",
            {{"offset", offset}});
    });
}

// 10 000 ids as 10 000 named parameters bound by name, as before, against one JSON array.
std::pair<double, double> id_binding_ms() {
    constexpr int kIds = 10000;
    auto conn = larkmoor::db::connect();
    std::string sql = "SELECT COUNT(*) FROM media_files WHERE id IN (";
    for (int i = 0; i < kIds; ++i) sql += (i ? ", :ids_" : ":ids_") + std::to_string(i);
    sql += ")";
    const double named = time_ms([&] {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn->raw(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
        for (int i = 0; i < kIds; ++i) {
            const std::string name = ":ids_" + std::to_string(i);
            sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, name.c_str()), i * 7);
        }
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
    });
    larkmoor::db::List ids;
    for (int i = 0; i < kIds; ++i) ids.values.emplace_back(std::int64_t{i * 7});
    const double json = time_ms([&] { conn->query("SELECT COUNT(*) FROM media_files WHERE id IN :ids", {{"ids", ids}}); });
    return {named, json};
}

// ---- report -------------------------------------------------------------------------------

void print_measured(const Measured& m) {
    std::printf("  %-44s %9.2f %9.2f %9.2f %8.1fx\n", m.name.c_str(), m.p50, m.p95, m.floor_p50, m.p50 / m.floor_p50);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto counts = larkmoor::bench::count_arguments(argc, argv);
        const std::int64_t rows = counts.size() > 0 ? counts[0] : 500000;
        const int requests = counts.size() > 1 ? static_cast<int>(counts[1]) : 31;
        larkmoor::bench::TempFolder root("larkmoor-library-bench");
        fs::create_directories(root.path() / "home" / ".larkmoor");
        ::setenv("HOME", (root.path() / "home").c_str(), 1);
        ::setenv("LOG_LEVEL", "INFO", 1);
        {
            QuietConsole quiet;
            larkmoor::config::core_configure();
            larkmoor::db::_run_schema();
        }
        std::fprintf(stderr, "building a library of %lld media rows...\n", static_cast<long long>(rows));
        const double build_s = time_ms([&] { build_library(rows); }) / 1000;

        std::fprintf(stderr, "the list as before, in process...\n");
        const double before_first = old_page_ms(0), before_middle = old_page_ms(rows / 2),
                     before_last = old_page_ms(rows - 20);
        const auto [named_ms, json_ms] = id_binding_ms();

        Server server;
        httplib::Client client = server.client();
        std::fprintf(stderr, "pages, counts and queue state over HTTP...\n");
        std::vector<Measured> reads = measure_pages(client, requests);
        reads.push_back(measure_get(client, "bulk/error/count", "/api/media/bulk/error/count", requests));
        reads.push_back(measure_get(client, "bulk/pending/count", "/api/media/bulk/pending/count", requests));
        reads.push_back(measure_get(client, "queue-status", "/api/media/queue-status", requests));
        std::fprintf(stderr, "sorted pages against unsorted ones...\n");
        const std::vector<Measured> sorts = measure_sorts(client, requests);
        std::fprintf(stderr, "months against counts...\n");
        const std::vector<Measured> months = measure_months(client, std::max(5, requests / 3));

        std::fprintf(stderr, "bulk actions...\n");
        const auto listed = batch_ids();
        Json body = {{"ids", listed}};
        const std::string payload = body.dump();
        larkmoor::bench::Span bulk_delete, batch_delete, bulk_retry;
        Json deleted, batch, retried;
        {
            QuietConsole quiet;
            bulk_delete = measure_span([&] {
                deleted = checked(client.Post("/api/media/bulk/pending/delete", "{}", "application/json"),
                                  "bulk delete")["data"];
            });
            batch_delete = measure_span([&] {
                batch = checked(client.Post("/api/media/batch-delete", payload, "application/json"), "batch delete");
            });
            bulk_retry = measure_span([&] {
                retried = checked(client.Post("/api/media/bulk/error/retry", "{}", "application/json"),
                                  "bulk retry")["data"];
            });
        }

        double load[1] = {0};
        (void)::getloadavg(load, 1);
        std::printf("\nLibrary at %lld media rows (built in %.1f s), %d requests each, load average %.2f\n",
                    static_cast<long long>(rows), build_s, requests, load[0]);
        std::printf("  %-44s %9s %9s %9s %9s\n", "over HTTP, kept-alive connection (ms)", "p50", "p95", "floor", "/floor");
        for (const auto& m : reads) print_measured(m);
        std::printf("  %-44s %9s %9s %9s %9s\n", "sorted page against the unsorted one (ms)", "p50", "p95", "unsorted",
                    "ratio");
        for (const auto& m : sorts) print_measured(m);
        std::printf("  %-44s %9s %9s %9s %9s\n", "months of the list against its count (ms)", "p50", "p95", "count",
                    "ratio");
        for (const auto& m : months) print_measured(m);
        std::printf("  the same pages read as before, in process (ms): first %.1f, middle %.1f, last %.1f\n",
                    before_first, before_middle, before_last);
        std::printf("  10 000 ids: one named parameter each %.1f ms, one JSON array %.1f ms (%.0fx)\n", named_ms,
                    json_ms, named_ms / json_ms);
        std::printf("  bulk delete of %lld pending media: %.2f s (%.2f s of CPU)\n",
                    static_cast<long long>(deleted["deleted"].get<std::int64_t>()), bulk_delete.wall, bulk_delete.cpu);
        std::printf("  batch delete of %zu listed ids, %zu deleted, one vector each: %.2f s (%.2f s of CPU)\n",
                    listed.size(), batch["data"]["deleted"].size(), batch_delete.wall, batch_delete.cpu);
        std::printf("  bulk retry of %lld failed media: %.2f s (%.2f s of CPU, the worker's start included)\n",
                    static_cast<long long>(retried["retried"].get<std::int64_t>()), bulk_retry.wall, bulk_retry.cpu);
        std::printf("goal: every read <= 20 ms p50; a sorted page <= 1.2x the unsorted one (p50); every bulk action on "
                    "100 000 media <= 5 s\n");
        std::fflush(stdout);
        // The worker the retry started would go on through 100 000 rows: end here.
        std::error_code ignored;
        fs::remove_all(root.path(), ignored);
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "library_bench: %s\n", e.what());
        return 1;
    }
}
