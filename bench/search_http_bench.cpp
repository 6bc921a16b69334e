// Latency of GET /api/search through HTTP on the built program, at 100 000 stored image vectors,
// with the query's text embedding taken out by measurement: the same run times embed_text_query
// in-process on the same model and subtracts its median. Beside it, on the same database:
//   - in-process search_vectors + merge (_search_and_merge), the floor the HTTP path adds to,
//     alone and right after a text embedding, as the route runs them;
//   - GET /api/media/import/active, the floor of HTTP and routing alone.
// Both requests are timed on one kept-alive connection (as a browser sends them) and on a new
// connection each.
// The vectors are random unit vectors; the text side runs on the small test models, since its
// cost is subtracted anyway.
//
// usage: search_http_bench [VECTORS [REQUESTS]]   (default 100000 and 200)
// The program is <build>/larkmoor unless LARKMOOR_BINARY names another.
#include "bench_home.h"

#include "app/app_core.h"
#include "app/core_configuration.h"
#include "core/config.h"
#include "dao/common.h"
#include "db/engine.h"
#include "db/schema.h"
#include "embed/embedding_service.h"
#include "indexer/indexer.h"
#include "platform/process.h"
#include "vector/vector_store.h"
#include "web/search_merge.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace es = larkmoor::embedding_service;
namespace vs = larkmoor::vector_store;
using Clock = std::chrono::steady_clock;

// A colour word: the small text model embeds it to a non-zero vector.
constexpr const char* kQuery = "a red car";
constexpr const char* kSearchPath = "/api/search?q=a%20red%20car";
constexpr const char* kFloorPath = "/api/media/import/active";
constexpr int kWarmUpRequests = 10;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value below which `share` of the sorted samples lie (nearest rank).
double percentile(std::vector<double> samples, double share) {
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

struct Latency {
    double p50 = 0, p95 = 0;
};

Latency latency_of(const std::vector<double>& samples) { return {percentile(samples, 0.5), percentile(samples, 0.95)}; }

template <class Fn>
std::vector<double> timed_ms(int count, Fn&& fn) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        fn();
        samples.push_back(ms_since(start));
    }
    return samples;
}

// ---- the stored library -------------------------------------------------------------------

void random_unit_vector(std::mt19937_64& rng, std::vector<float>& v) {
    std::normal_distribution<float> normal;
    v.resize(es::EMBEDDING_DIM);
    double sum = 0;
    for (float& x : v) {
        x = normal(rng);
        sum += static_cast<double>(x) * x;
    }
    const auto inv = static_cast<float>(1 / std::sqrt(sum));
    for (float& x : v) x *= inv;
}

// One indexed image row per vector. The rows go in one transaction, as a per-row commit would
// take minutes; the vectors go through the store itself.
void fill_library(std::int64_t count, const fs::path& photos_dir) {
    const std::string now = larkmoor::dao::now_text();
    {
        auto conn = larkmoor::db::connect();
        conn->execute("BEGIN");
        for (std::int64_t id = 1; id <= count; ++id) {
            const std::string name = "photo" + std::to_string(id) + ".jpg";
            conn->execute(
                "INSERT INTO media_files (id, filename, original_filename, file_type, file_path, source_path, "
                "file_size, status, created_at, updated_at) VALUES (:id, :name, :name, 'image', :path, :path, "
                "2500000, 'indexed', :now, :now)",
                {{"id", id}, {"name", name}, {"path", (photos_dir / name).string()}, {"now", now}});
        }
        conn->execute("COMMIT");
    }
    constexpr std::int64_t kBatch = 2000;
    std::mt19937_64 rng(42);
    std::vector<vs::EmbeddingItem> batch;
    for (std::int64_t id = 1; id <= count; ++id) {
        vs::EmbeddingItem item;
        item.id = id * larkmoor::indexer::_POINT_ID_MULTIPLIER;
        item.media_file_id = id;
        item.frame_path = (photos_dir / ("photo" + std::to_string(id) + ".jpg")).string();
        random_unit_vector(rng, item.embedding);
        batch.push_back(std::move(item));
        if (static_cast<std::int64_t>(batch.size()) == kBatch || id == count) {
            vs::upsert_embeddings(batch);
            batch.clear();
        }
    }
}

// ---- in-process baseline ------------------------------------------------------------------

struct InProcess {
    double text_embedding_median = 0;
    double cache_load = 0;  // the first search
    Latency vectors;        // the two scans alone (images, video moments), as the route runs them
    Latency search;         // the scans with the merge: media rows read, results built
    Latency route;          // the text embedding right before them, as the route runs it
};

// The scans _search_and_merge makes for a query without a media type.
void scan_both_kinds(const es::Embedding& query) {
    using namespace larkmoor::web::search;
    vs::search_vectors(query, IMAGE_TOP_K * 3, std::nullopt, true);
    vs::search_vectors(query, VIDEO_TOP_K * VIDEO_FRAMES_PER_MEDIA * 2, std::nullopt, false);
}

InProcess measure_in_process(int requests) {
    InProcess m;
    es::embed_text_query(kQuery);  // loads the model
    m.text_embedding_median = percentile(timed_ms(requests, [] { es::embed_text_query(kQuery); }), 0.5);
    const es::Embedding query = es::embed_text_query(kQuery);
    m.cache_load = timed_ms(1, [&] { larkmoor::web::search::_search_and_merge(query, ""); }).front();
    m.vectors = latency_of(timed_ms(requests, [&] { scan_both_kinds(query); }));
    m.search = latency_of(timed_ms(requests, [&] { larkmoor::web::search::_search_and_merge(query, ""); }));
    m.route = latency_of(timed_ms(requests, [&] {
        larkmoor::web::search::_search_and_merge(es::embed_text_query(kQuery), "");
    }));
    vs::invalidate_cache();  // the program loads its own copy; ours need not stay in memory
    return m;
}

// ---- the program over HTTP ----------------------------------------------------------------

fs::path program_path() {
    if (const char* chosen = std::getenv("LARKMOOR_BINARY")) return chosen;
    return larkmoor::bench::build_dir() / "larkmoor";
}

// The built program, headless on a free port, on this process's HOME.
class RunningProgram {
public:
    RunningProgram() : port_(larkmoor::app_core::find_free_port()) {
        larkmoor::process::Options options;
        options.env["PORT"] = std::to_string(port_);
        options.stdout_mode = larkmoor::process::Output::discard;
        options.stderr_mode = larkmoor::process::Output::discard;
        child_.emplace(larkmoor::process::Child::start({program_path().string(), "--no-window"}, options));
        wait_ready();
    }
    ~RunningProgram() {
        if (child_) child_->stop();
    }

    // Kept alive, as a browser keeps it: then the connection is not part of a search. Without
    // Nagle's algorithm on our side, as browsers do, so that any wait seen is the server's.
    httplib::Client client(bool keep_alive) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(keep_alive);
        c.set_tcp_nodelay(true);
        c.set_read_timeout(120);
        return c;
    }

private:
    void wait_ready() {
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        while (Clock::now() < deadline) {
            if (!child_->running()) throw std::runtime_error("the program ended during start-up");
            httplib::Client c("127.0.0.1", port_);
            c.set_connection_timeout(1);
            if (auto r = c.Get(kFloorPath); r && r->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the program did not answer within 2 minutes");
    }

    int port_;
    std::optional<larkmoor::process::Child> child_;
};

double get_ms(httplib::Client& client, const char* path) {
    const auto start = Clock::now();
    const auto response = client.Get(path);
    const double ms = ms_since(start);
    if (!response || response->status != 200) {
        throw std::runtime_error(std::string("GET ") + path + " failed" +
                                 (response ? ": HTTP " + std::to_string(response->status) : ""));
    }
    return ms;
}

struct OverHttp {
    double first_search = 0;            // loads the vector cache
    Latency search, floor;              // one kept-alive connection
    Latency search_fresh, floor_fresh;  // a new connection per request
};

// The four kinds of request take turns, so that a change in the machine's load touches all alike.
OverHttp measure_over_http(int requests) {
    RunningProgram program;
    httplib::Client kept = program.client(true);
    httplib::Client fresh = program.client(false);
    OverHttp m;
    m.first_search = get_ms(kept, kSearchPath);
    std::vector<double> search, floor, search_fresh, floor_fresh;
    for (int i = -kWarmUpRequests; i < requests; ++i) {
        const double times[] = {get_ms(kept, kSearchPath), get_ms(kept, kFloorPath), get_ms(fresh, kSearchPath),
                                get_ms(fresh, kFloorPath)};
        if (i < 0) continue;
        search.push_back(times[0]);
        floor.push_back(times[1]);
        search_fresh.push_back(times[2]);
        floor_fresh.push_back(times[3]);
    }
    m.search = latency_of(search);
    m.floor = latency_of(floor);
    m.search_fresh = latency_of(search_fresh);
    m.floor_fresh = latency_of(floor_fresh);
    return m;
}

// ---- report -------------------------------------------------------------------------------

void print_latency(const char* name, const Latency& latency) {
    std::printf("  %-56s %10.3f %10.3f\n", name, latency.p50, latency.p95);
}

void print_report(std::int64_t vectors, int requests, const InProcess& local, const OverHttp& http) {
    std::printf("\n/api/search at %lld stored image vectors, %d requests each, small text model\n",
                static_cast<long long>(vectors), requests);
    std::printf("  %-56s %10s %10s\n", "", "p50 ms", "p95 ms");
    print_latency("HTTP GET /api/search, kept-alive connection (raw)", http.search);
    print_latency("HTTP GET /api/media/import/active, kept-alive (floor)", http.floor);
    print_latency("HTTP GET /api/search, new connection each (raw)", http.search_fresh);
    print_latency("HTTP GET /api/media/import/active, new connection each", http.floor_fresh);
    std::printf("  %-56s %10.3f\n", "in-process embed_text_query (median)", local.text_embedding_median);
    print_latency("in-process search_vectors, images + video moments", local.vectors);
    print_latency("in-process search_vectors + merge", local.search);
    print_latency("in-process embed_text_query, then search_vectors + merge", local.route);
    std::printf("  %-56s %10.1f\n", "first HTTP search after start (cache load)", http.first_search);
    std::printf("  %-56s %10.1f\n", "first in-process search (cache load)", local.cache_load);
    const double kept = http.search.p50 - local.text_embedding_median;
    const double fresh = http.search_fresh.p50 - local.text_embedding_median;
    std::printf("search p50 without the text embedding (goal < 10 ms): kept-alive %.3f ms, new connection %.3f ms\n",
                kept, fresh);
    std::printf("ratio against in-process search_vectors + merge p50: kept-alive %.3f, new connection %.3f\n",
                kept / local.search.p50, fresh / local.search.p50);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto counts = larkmoor::bench::count_arguments(argc, argv);
        const std::int64_t vectors = counts.size() > 0 ? counts[0] : 100000;
        const int requests = counts.size() > 1 ? static_cast<int>(counts[1]) : 200;
        larkmoor::bench::TempFolder root("larkmoor-search-http-bench");
        larkmoor::bench::use_home(root.path() / "home", larkmoor::bench::model_cache(larkmoor::bench::Models::small));
        ::setenv("LOG_LEVEL", "WARNING", 0);  // readable output; the program logs no line per search anyway
        larkmoor::config::core_configure();
        larkmoor::db::_run_schema();

        std::fprintf(stderr, "storing %lld vectors...\n", static_cast<long long>(vectors));
        const auto filled = Clock::now();
        fill_library(vectors, root.path() / "photos");
        std::fprintf(stderr, "stored in %.1f s; measuring in-process...\n", ms_since(filled) / 1000);
        const InProcess local = measure_in_process(requests);
        std::fprintf(stderr, "measuring over HTTP...\n");
        const OverHttp http = measure_over_http(requests);
        print_report(vectors, requests, local, http);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "search_http_bench: %s\n", e.what());
        return 1;
    }
}
