// A library built directly through the stores (half image vectors, one media row each; half
// frames of 2 000 videos), measured end to end, every figure beside a baseline of the same run:
//   - data.db bytes per stored vector;
//   - loading the vector cache against reading the same blobs with one SQLite statement;
//   - a search during a running load waits for it, and a vector stored during it is found;
//   - the everyday search in process (both scans and the merge) against the memory-read floor
//     of the whole cache;
//   - the built program's start-up to its first HTTP answer with this library against an empty
//     one, and its resident memory per stored vector once the cache is loaded;
//   - GET /api/search through HTTP with the query's text embedding taken out by measurement:
//     the same run times embed_text_query in-process on the same model and subtracts its median.
// Beside the HTTP search, on the same database:
//   - in-process search_vectors + merge (_search_and_merge), the floor the HTTP path adds to,
//     alone and right after a text embedding, as the route runs them;
//   - GET /api/media/import/active, the floor of HTTP and routing alone.
// Both requests are timed on one kept-alive connection (as a browser sends them) and on a new
// connection each.
//   - GET /api/search?like={id} ("find similar": a stored vector is the query, no embedding) for a
//     picture and for a video with t, against GET /api/search?q= on the same kept-alive connection,
//     taking turns with the requests above; each answer is checked once first (the frame nearest
//     to t used, the media itself left out).
// The vectors are random unit vectors; the text side runs on the small test models, since its
// cost is subtracted anyway.
//
// usage: search_http_bench [VECTORS [REQUESTS]]   (default 100000 and 200; make bench runs the
// defaults, the 1 000 000-vector library is `search_http_bench 1000000 100`)
// The program is <build>/larkmoor unless LARKMOOR_BINARY names another.
#include "bench_home.h"
#include "cache_floor.h"

#include "app/app_core.h"
#include "app/core_configuration.h"
#include "core/config.h"
#include "dao/common.h"
#include "db/engine.h"
#include "db/schema.h"
#include "embed/embedding_service.h"
#include "indexer/indexer.h"
#include "platform/process.h"
#include "vector/vector_cache.h"
#include "vector/vector_store.h"
#include "web/search_merge.h"

#include <sqlite3.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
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
    double p50 = 0, p90 = 0, p95 = 0;
};

Latency latency_of(const std::vector<double>& samples) {
    return {percentile(samples, 0.5), percentile(samples, 0.9), percentile(samples, 0.95)};
}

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

// `count` rounds of every task once, each round starting one task further on; the samples of
// each task in the order given.
std::vector<std::vector<double>> timed_interleaved(int count, const std::vector<std::function<void()>>& tasks) {
    std::vector<std::vector<double>> samples(tasks.size());
    for (int round = 0; round < count; ++round) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const std::size_t task = (i + static_cast<std::size_t>(round)) % tasks.size();
            const auto start = Clock::now();
            tasks[task]();
            samples[task].push_back(ms_since(start));
        }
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

constexpr std::int64_t kVideos = 2000;

struct Library {
    std::int64_t vectors = 0, images = 0, videos = 0, frames_per_video = 0;
    std::int64_t media_rows() const { return images + videos; }
};

Library library_shape(std::int64_t vectors) {
    Library l;
    l.vectors = vectors;
    l.images = vectors / 2;
    l.videos = std::min(kVideos, vectors - l.images);
    l.frames_per_video = l.videos > 0 ? (vectors - l.images) / l.videos : 0;
    l.vectors = l.images + l.videos * l.frames_per_video;
    return l;
}

// A "find similar" request on the stored library: a picture's vector, or a video's kept frame
// nearest to `second`.
struct LikeQuery {
    std::int64_t media_id = 0;
    std::optional<double> second;  // t sent
    std::optional<double> frame;   // the kept frame's second the answer must name
    std::string path;
};

// A picture and a video from the middle of the library (image 1's vector is replaced during the
// load measurement); the video's t falls between two kept frames, nearer the earlier one.
std::vector<LikeQuery> like_queries(const Library& l) {
    LikeQuery picture{l.images / 2, std::nullopt, std::nullopt, ""};
    const auto middle_frame = static_cast<double>((l.frames_per_video - 1) / 2);
    LikeQuery video{l.images + l.videos / 2, middle_frame + 0.3, middle_frame, ""};
    for (LikeQuery* q : {&picture, &video}) {
        q->path = "/api/search?like=" + std::to_string(q->media_id);
        if (q->second) {
            char t[32];
            std::snprintf(t, sizeof t, "&t=%.1f", *q->second);
            q->path += t;
        }
    }
    return {picture, video};
}

fs::path photo_path(const fs::path& photos_dir, std::int64_t id) {
    return photos_dir / ("album" + std::to_string(id / 500)) / ("IMG_" + std::to_string(id) + ".jpg");
}

// Indexed media rows (images first, then the videos) and their vectors. The rows go in one
// transaction, as a per-row commit would take minutes; the vectors go through the store itself.
void fill_library(const Library& l, const fs::path& photos_dir, const fs::path& frames_dir) {
    const std::string now = larkmoor::dao::now_text();
    {
        auto conn = larkmoor::db::connect();
        conn->execute("BEGIN");
        for (std::int64_t id = 1; id <= l.media_rows(); ++id) {
            const bool image = id <= l.images;
            const std::string path = image ? photo_path(photos_dir, id).string()
                                           : (photos_dir / ("clip" + std::to_string(id) + ".mp4")).string();
            const std::string name = fs::path(path).filename().string();
            conn->execute(image ? "INSERT INTO media_files (id, filename, original_filename, file_type, file_path, "
                                  "source_path, file_size, status, created_at, updated_at) VALUES (:id, :name, :name, "
                                  "'image', :path, :path, 2500000, 'indexed', :now, :now)"
                                : "INSERT INTO media_files (id, filename, original_filename, file_type, file_path, "
                                  "source_path, file_size, duration, status, created_at, updated_at) VALUES (:id, "
                                  ":name, :name, 'video', :path, :path, 2500000, 60.0, 'indexed', :now, :now)",
                          {{"id", id}, {"name", name}, {"path", path}, {"now", now}});
        }
        conn->execute("COMMIT");
    }
    constexpr std::size_t kBatch = 2000;
    std::mt19937_64 rng(42);
    std::vector<vs::EmbeddingItem> batch;
    auto add = [&](vs::EmbeddingItem item) {
        random_unit_vector(rng, item.embedding);
        batch.push_back(std::move(item));
        if (batch.size() == kBatch) {
            vs::upsert_embeddings(batch);
            batch.clear();
        }
    };
    for (std::int64_t id = 1; id <= l.images; ++id) {
        add({id * larkmoor::indexer::_POINT_ID_MULTIPLIER, {}, id, std::nullopt, photo_path(photos_dir, id).string()});
    }
    for (std::int64_t id = l.images + 1; id <= l.media_rows(); ++id) {
        for (std::int64_t p = 1; p <= l.frames_per_video; ++p) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_t%06lld.jpg", static_cast<long long>(p - 1));
            add({id * larkmoor::indexer::_POINT_ID_MULTIPLIER + p, {}, id, double(p - 1),
                 (frames_dir / std::to_string(id) / name).string()});
        }
    }
    vs::upsert_embeddings(batch);
}

// ---- storage and cache load -----------------------------------------------------------------

std::uintmax_t database_bytes() {
    auto conn = larkmoor::db::connect();
    conn->query("PRAGMA wal_checkpoint(TRUNCATE)");
    return fs::file_size(larkmoor::db::engine().file());
}

// The blobs read with one statement, each one's bytes touched: what any load has to do.
double read_blobs_ms() {
    const auto start = Clock::now();
    auto conn = larkmoor::db::connect();
    std::uint64_t sum = 0;
    conn->for_each("SELECT embedding FROM frame_embeddings", {}, [&](const larkmoor::db::Cursor& row) {
        const auto [bytes, size] = row.blob(0);
        sum += size ? static_cast<const unsigned char*>(bytes)[size - 1] : 0;
    });
    if (sum == 42) std::fprintf(stderr, " ");
    return ms_since(start);
}

double cache_load_ms() {
    vs::invalidate_cache();
    const auto start = Clock::now();
    vs::_acquire_snapshot();
    return ms_since(start);
}

struct LoadFigures {
    double blobs = 0, load = 0;
    double waited = 0;        // a search that arrived right after the load began
    bool store_kept = false;  // a vector stored during the load was found afterwards
};

LoadFigures measure_load() {
    LoadFigures f;
    read_blobs_ms();  // the file into the page cache, for both
    std::vector<double> blobs, loads;
    for (int i = 0; i < 2; ++i) {
        blobs.push_back(read_blobs_ms());
        loads.push_back(cache_load_ms());
    }
    f.blobs = *std::min_element(blobs.begin(), blobs.end());
    f.load = *std::min_element(loads.begin(), loads.end());

    // A store and a search while a background load runs.
    vs::invalidate_cache();
    vs::start_loading_cache();
    const auto start = Clock::now();
    vs::EmbeddingItem item{1 * larkmoor::indexer::_POINT_ID_MULTIPLIER, std::vector<float>(es::EMBEDDING_DIM, 0.0F), 1,
                           std::nullopt, std::string("/stored/during/load.jpg")};
    item.embedding[3] = 1.0F;  // replaces image 1's vector
    vs::upsert_embeddings(std::vector{item});
    const auto hits = vs::search_vectors(item.embedding, 1, std::nullopt, true);
    f.waited = ms_since(start);
    f.store_kept = hits.size() == 1 && hits[0].frame_path == item.frame_path && hits[0].score > 0.999;
    return f;
}

// ---- in-process baseline ------------------------------------------------------------------

struct InProcess {
    double text_embedding_median = 0;
    Latency floor;          // every cached float read once, same threads
    double cache_load = 0;  // the first search
    Latency vectors;        // the two scans alone (images, video moments), as the route runs them
    Latency search;         // the scans with the merge: media rows read, results built
    Latency route;          // the text embedding right before them, as the route runs it
};

// The scans _search_and_merge makes for a query without a media type.
void scan_both_kinds(const es::Embedding& query) {
    using namespace larkmoor::web::search;
    vs::search_images_and_frames(query, IMAGE_TOP_K * 3, VIDEO_TOP_K * VIDEO_FRAMES_PER_MEDIA * 2);
}

InProcess measure_in_process(int requests) {
    InProcess m;
    es::embed_text_query(kQuery);  // loads the model
    m.text_embedding_median = percentile(timed_ms(requests, [] { es::embed_text_query(kQuery); }), 0.5);
    const es::Embedding query = es::embed_text_query(kQuery);
    m.cache_load = timed_ms(1, [&] { larkmoor::web::search::_search_and_merge(query, ""); }).front();
    // Interleaved, so that whatever drifts over the run (the page cache, the kernel's own work on
    // fresh memory, the host) weighs on the floor and on the searches alike.
    const auto cache = vs::_acquire_snapshot();
    const auto samples = timed_interleaved(requests, {
        [&] { larkmoor::bench::read_cache_floor(cache); },
        [&] { scan_both_kinds(query); },
        [&] { larkmoor::web::search::_search_and_merge(query, ""); },
        [&] { larkmoor::web::search::_search_and_merge(es::embed_text_query(kQuery), ""); },
    });
    m.floor = latency_of(samples[0]);
    m.vectors = latency_of(samples[1]);
    m.search = latency_of(samples[2]);
    m.route = latency_of(samples[3]);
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
    explicit RunningProgram(const fs::path& home = {})
        : port_(larkmoor::app_core::find_free_port()),
          data_dir_((home.empty() ? fs::path(std::getenv("HOME") ? std::getenv("HOME") : ".") : home) / ".larkmoor") {
        larkmoor::process::Options options;
        options.env["PORT"] = std::to_string(port_);
        if (!home.empty()) options.env["HOME"] = home.string();
        const auto started = Clock::now();
        options.stdout_mode = larkmoor::process::Output::discard;
        options.stderr_mode = larkmoor::process::Output::discard;
        child_.emplace(larkmoor::process::Child::start({program_path().string(), "--no-window"}, options));
        wait_ready();
        startup_ms_ = ms_since(started);
    }

    double startup_ms() const { return startup_ms_; }

    // Resident memory of the program, in bytes.
    double rss_bytes() const {
        std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
        }
        return 0;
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
        c.set_bearer_token_auth(access_token());
        return c;
    }

private:
    // Every client shows the token the program keeps for this user.
    std::string access_token() const {
        std::ifstream in(data_dir_ / "access_token");
        std::string token;
        std::getline(in, token);
        return token;
    }

    void wait_ready() {
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        while (Clock::now() < deadline) {
            if (!child_->running()) throw std::runtime_error("the program ended during start-up");
            httplib::Client c("127.0.0.1", port_);
            c.set_connection_timeout(1);
            c.set_bearer_token_auth(access_token());
            if (auto r = c.Get(kFloorPath); r && r->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the program did not answer within 2 minutes");
    }

    int port_;
    fs::path data_dir_;
    double startup_ms_ = 0;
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

// A "find similar" answer names the media and the frame it took, holds results, and leaves the
// media itself out; a wrong answer would make its timing meaningless.
void check_like_answer(httplib::Client& client, const LikeQuery& like) {
    const auto response = client.Get(like.path);
    if (!response || response->status != 200) throw std::runtime_error("GET " + like.path + " failed");
    const auto data = nlohmann::json::parse(response->body).at("data");
    const auto& named = data.at("like");
    const bool frame_ok = like.frame ? named.at("timestamp_sec") == *like.frame : named.at("timestamp_sec").is_null();
    bool self_left_out = true;
    for (const auto& r : data.at("results")) self_left_out = self_left_out && r.at("media_id") != like.media_id;
    if (named.at("media_id") != like.media_id || !frame_ok || data.at("results").empty() || !self_left_out) {
        throw std::runtime_error("GET " + like.path + " gave an unexpected answer: " + response->body.substr(0, 300));
    }
}

struct OverHttp {
    double first_search = 0;            // waits for the background load
    Latency search, floor;              // one kept-alive connection
    Latency search_fresh, floor_fresh;  // a new connection per request
    std::vector<Latency> like;          // like_queries' order, kept-alive
};

// The kinds of request take turns, so that a change in the machine's load touches all alike.
OverHttp measure_over_http(int requests, const std::vector<LikeQuery>& likes) {
    RunningProgram program;
    httplib::Client kept = program.client(true);
    httplib::Client fresh = program.client(false);
    OverHttp m;
    m.first_search = get_ms(kept, kSearchPath);
    for (const auto& like : likes) check_like_answer(kept, like);
    std::vector<double> search, floor, search_fresh, floor_fresh;
    std::vector<std::vector<double>> like_samples(likes.size());
    for (int i = -kWarmUpRequests; i < requests; ++i) {
        const double times[] = {get_ms(kept, kSearchPath), get_ms(kept, kFloorPath), get_ms(fresh, kSearchPath),
                                get_ms(fresh, kFloorPath)};
        std::vector<double> like_times;
        for (const auto& like : likes) like_times.push_back(get_ms(kept, like.path.c_str()));
        if (i < 0) continue;
        search.push_back(times[0]);
        floor.push_back(times[1]);
        search_fresh.push_back(times[2]);
        floor_fresh.push_back(times[3]);
        for (std::size_t k = 0; k < likes.size(); ++k) like_samples[k].push_back(like_times[k]);
    }
    m.search = latency_of(search);
    m.floor = latency_of(floor);
    m.search_fresh = latency_of(search_fresh);
    m.floor_fresh = latency_of(floor_fresh);
    for (const auto& samples : like_samples) m.like.push_back(latency_of(samples));
    return m;
}

struct Startup {
    double library = 0, empty = 0;      // start to first answer, medians
    double rss_library = 0, rss_empty = 0;
};

// Starts alternate between the library's HOME and one with an empty database, three each. Memory
// is read once the cache is loaded (a search answered).
Startup measure_startup(const fs::path& empty_home) {
    std::vector<double> library, empty;
    Startup s;
    for (int i = 0; i < 3; ++i) {
        {
            RunningProgram program;
            library.push_back(program.startup_ms());
            if (i == 0) {
                httplib::Client client = program.client(true);
                get_ms(client, kSearchPath);
                s.rss_library = program.rss_bytes();
            }
        }
        {
            RunningProgram program(empty_home);
            empty.push_back(program.startup_ms());
            if (i == 0) {
                httplib::Client client = program.client(true);
                get_ms(client, kSearchPath);
                s.rss_empty = program.rss_bytes();
            }
        }
    }
    s.library = percentile(library, 0.5);
    s.empty = percentile(empty, 0.5);
    return s;
}

// ---- report -------------------------------------------------------------------------------

void print_latency(const char* name, const Latency& latency) {
    std::printf("  %-56s %10.3f %10.3f\n", name, latency.p50, latency.p95);
}

// "Find similar" beside the text search of the same rotation, p50 and p90.
void print_like_report(int requests, const std::vector<LikeQuery>& likes, const InProcess& local,
                       const OverHttp& http) {
    std::printf("\n/api/search?like= against /api/search?q=, kept-alive connection, %d requests each\n", requests);
    std::printf("  %-56s %10s %10s\n", "", "p50 ms", "p90 ms");
    const auto row = [](const std::string& name, const Latency& latency) {
        std::printf("  %-56s %10.3f %10.3f\n", name.c_str(), latency.p50, latency.p90);
    };
    const auto what = [](const LikeQuery& like) {
        return like.frame ? "video, frame " + std::to_string(static_cast<int>(*like.frame)) + " s" : std::string("picture");
    };
    row("HTTP GET /api/search?q= (text, baseline)", http.search);
    for (std::size_t k = 0; k < likes.size(); ++k) {
        row("HTTP GET " + likes[k].path + " (" + what(likes[k]) + ")", http.like[k]);
    }
    const double text_without_embedding = http.search.p50 - local.text_embedding_median;
    for (std::size_t k = 0; k < likes.size(); ++k) {
        std::printf("like/text, %s: p50 ratio %.3f, p90 ratio %.3f (goal <= 1); against the text search less its "
                    "embedding: p50 ratio %.3f\n",
                    what(likes[k]).c_str(), http.like[k].p50 / http.search.p50, http.like[k].p90 / http.search.p90,
                    http.like[k].p50 / text_without_embedding);
    }
    std::printf("the text side here embeds with the small test model (median %.3f ms in process); with the real "
                "ViT-B/32 text model it costs more, so like/text is lower still\n",
                local.text_embedding_median);
}

void print_report(const Library& l, int requests, std::uintmax_t db_bytes, const LoadFigures& load,
                  const Startup& startup, const InProcess& local, const OverHttp& http) {
    const double n = static_cast<double>(l.vectors);
    std::printf("\nlibrary: %lld vectors (%lld images, %lld videos x %lld frames), %lld media rows\n",
                static_cast<long long>(l.vectors), static_cast<long long>(l.images), static_cast<long long>(l.videos),
                static_cast<long long>(l.frames_per_video), static_cast<long long>(l.media_rows()));
    std::printf("data.db: %.0f bytes per vector (%.3f KiB; the vector alone is 2048 bytes)\n", double(db_bytes) / n,
                double(db_bytes) / n / 1024);
    std::printf("cache load %.0f ms, one statement reading the same blobs %.0f ms: ratio %.2f (goal <= 1.5)\n", load.load,
                load.blobs, load.load / load.blobs);
    std::printf("search issued right after a background load began: answered after %.0f ms (the load takes %.0f ms); "
                "vector stored during the load %s\n",
                load.waited, load.load, load.store_kept ? "found" : "LOST");
    std::printf("start-up to first answer: library %.0f ms, empty %.0f ms: ratio %.2f (goal <= 1.2)\n", startup.library,
                startup.empty, startup.library / startup.empty);
    std::printf("resident memory with the cache loaded: library %.0f MiB, empty %.0f MiB: %.0f bytes per vector "
                "(%.3f KiB; goal < 2.2 KB)\n",
                startup.rss_library / 1048576, startup.rss_empty / 1048576, (startup.rss_library - startup.rss_empty) / n,
                (startup.rss_library - startup.rss_empty) / n / 1024);
    std::printf("everyday search in process (both scans + merge) p50 %.2f ms, memory-read floor of the whole cache p50 "
                "%.2f ms: ratio %.2f (goal <= 1.3)\n",
                local.search.p50, local.floor.p50, local.search.p50 / local.floor.p50);
    std::printf("\n/api/search, %d requests each, small text model\n", requests);
    std::printf("  %-56s %10s %10s\n", "", "p50 ms", "p95 ms");
    print_latency("HTTP GET /api/search, kept-alive connection (raw)", http.search);
    print_latency("HTTP GET /api/media/import/active, kept-alive (floor)", http.floor);
    print_latency("HTTP GET /api/search, new connection each (raw)", http.search_fresh);
    print_latency("HTTP GET /api/media/import/active, new connection each", http.floor_fresh);
    std::printf("  %-56s %10.3f\n", "in-process embed_text_query (median)", local.text_embedding_median);
    print_latency("in-process memory-read floor of the whole cache", local.floor);
    print_latency("in-process search_images_and_frames (both kinds, one pass)", local.vectors);
    print_latency("in-process search_vectors + merge", local.search);
    print_latency("in-process embed_text_query, then search_vectors + merge", local.route);
    std::printf("  %-56s %10.1f\n", "first HTTP search after start (waits for the load)", http.first_search);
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
        const Library library = library_shape(counts.size() > 0 ? counts[0] : 100000);
        const int requests = counts.size() > 1 ? static_cast<int>(counts[1]) : 200;
        larkmoor::bench::TempFolder root("larkmoor-search-http-bench");
        const auto models = larkmoor::bench::model_cache(larkmoor::bench::Models::small);
        const fs::path empty_home = root.path() / "empty-home";
        larkmoor::bench::use_home(empty_home, models);
        larkmoor::bench::use_home(root.path() / "home", models);
        ::setenv("LOG_LEVEL", "WARNING", 0);  // readable output; the program logs no line per search anyway
        larkmoor::config::core_configure();
        larkmoor::db::_run_schema();

        std::fprintf(stderr, "storing %lld vectors...\n", static_cast<long long>(library.vectors));
        const auto filled = Clock::now();
        fill_library(library, root.path() / "photos", larkmoor::config::get().frames_dir);
        std::fprintf(stderr, "stored in %.1f s; measuring the cache load...\n", ms_since(filled) / 1000);
        const auto db_bytes = database_bytes();
        const LoadFigures load = measure_load();
        std::fprintf(stderr, "measuring in-process...\n");
        const InProcess local = measure_in_process(requests);
        std::fprintf(stderr, "measuring start-up...\n");
        const Startup startup = measure_startup(empty_home);
        std::fprintf(stderr, "measuring over HTTP...\n");
        const auto likes = like_queries(library);
        const OverHttp http = measure_over_http(requests, likes);
        print_report(library, requests, db_bytes, load, startup, local, http);
        print_like_report(requests, likes, local, http);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "search_http_bench: %s\n", e.what());
        return 1;
    }
}
