#pragma once
// Shared set-up of the vector store tests: a fresh SQLite file with the real schema, media
// rows to hang vectors on, deterministic unit vectors, the module's log lines, and the cache
// and the table read side by side.
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "db/schema.h"
#include "vector/dot_kernel.h"
#include "vector/scan_pool.h"
#include "vector/vector_cache.h"
#include "vector/vector_store.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace larkmoor::vector_store::testing {

inline constexpr std::int64_t kPointIdMultiplier = 10000000;
inline constexpr std::size_t kDefaultSplitLoadRows = 100000;

// A unit vector that depends only on `seed`.
inline std::vector<float> unit_vector(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(EMBEDDING_DIM);
    double sum = 0;
    for (float& x : v) {
        x = normal(rng);
        sum += double(x) * x;
    }
    const auto inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= inv;
    return v;
}

// cos(angle) * e0 + sin(angle) * e1: its dot product with e0 is cos(angle).
inline std::vector<float> at_angle(double angle) {
    std::vector<float> v(EMBEDDING_DIM, 0.0F);
    v[0] = static_cast<float>(std::cos(angle));
    v[1] = static_cast<float>(std::sin(angle));
    return v;
}

inline std::vector<float> axis(std::size_t i) {
    std::vector<float> v(EMBEDDING_DIM, 0.0F);
    v[i] = 1.0F;
    return v;
}

inline float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

inline EmbeddingItem image_item(std::int64_t media_id, std::vector<float> v) {
    return {media_id * kPointIdMultiplier, std::move(v), media_id, std::nullopt, "/photos/" + std::to_string(media_id)};
}

inline EmbeddingItem frame_item(std::int64_t media_id, int position, double second, std::vector<float> v) {
    return {media_id * kPointIdMultiplier + position, std::move(v), media_id, second,
            "/frames/" + std::to_string(media_id) + "/" + std::to_string(position) + ".jpg"};
}

// One row as both the cache and the table hold it.
struct StoredRow {
    std::int64_t id;
    std::int64_t media_file_id;
    std::optional<double> timestamp_sec;
    std::optional<std::string> frame_path;
    std::vector<float> vector;
    bool operator==(const StoredRow&) const = default;
};

// The rows a snapshot shows: image rows, then frame rows, each kind in cache order.
inline std::vector<StoredRow> rows_of(const CacheSnapshot& s) {
    std::vector<StoredRow> rows;
    for (const bool frames : {false, true}) {
        for (std::size_t i = 0; i < s.of(frames).rows; ++i) {
            if (!s.visible(frames, i)) continue;
            const SearchHit h = s.hit(frames, i);
            const float* v = s.of(frames).block(i).row(i % kBlockRows);
            rows.push_back({h.id, h.media_file_id, h.timestamp_sec, h.frame_path, std::vector<float>(v, v + EMBEDDING_DIM)});
        }
    }
    return rows;
}

// Scans with one SIMD level and one split of the work for as long as it lives, then goes back
// to the defaults.
class ScanSetting {
public:
    ScanSetting(const std::string& kernel, std::size_t participants, std::size_t min_rows_per_participant) {
        use_dot_kernel(kernel);
        set_scan_split(participants, min_rows_per_participant);
    }
    ~ScanSetting() {
        use_dot_kernel(dot_kernels_supported().front());
        set_scan_split(0);
    }
    ScanSetting(const ScanSetting&) = delete;
    ScanSetting& operator=(const ScanSetting&) = delete;
};

// The dot product as the plain (non-SIMD) level computes it, whichever level is in use: every
// level must give it to the last bit.
inline float plain_dot(const std::vector<float>& row, const std::vector<float>& query) {
    const std::string in_use = dot_kernel_name();
    use_dot_kernel("default");
    float score = 0;
    dot_rows(row.data(), 1, query.data(), &score);
    use_dot_kernel(in_use);
    return score;
}

// Every SIMD level this CPU has, each with the scan on 1, 2 and 15 threads (also on a machine
// with fewer cores, where the threads take turns).
inline std::vector<std::pair<std::string, std::size_t>> kernels_and_splits() {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& kernel : dot_kernels_supported()) {
        for (std::size_t threads : {1, 2, 15}) out.emplace_back(kernel, threads);
    }
    return out;
}

class VectorStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("larkmoor_vector_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        db::configure_engine_file(dir_ / "t.db");
        db::run_schema(std::filesystem::path(LARKMOOR_SOURCE_DIR) / "sql/schema.sql");
        invalidate_cache();  // the cache is process-wide; the previous test's is of another file
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        // No line ending, so lines compare as written.
        log_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, ""));
        logging::get("utils.vector_store")->sinks().push_back(log_);
    }

    void TearDown() override {
        _wait_for_background_loads();  // they log into the sink taken away below
        _set_load_hook(nullptr);
        _set_split_load_rows(kDefaultSplitLoadRows);
        auto& sinks = logging::get("utils.vector_store")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
        invalidate_cache();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::int64_t new_media(const std::string& type = "video") {
        dao::NewMediaFile m;
        m.filename = "m";  // appended, not concatenated: GCC 12 warns wrongly on "m" + string
        m.filename += std::to_string(next_media_++);
        m.original_filename = m.filename;
        m.file_type = type;
        m.file_path = (dir_ / m.filename).string();
        return dao::create_media_file(m).id;
    }

    std::vector<std::string> log_lines() const { return log_->last_formatted(); }
    std::size_t count_lines(const std::string& line) const {
        auto lines = log_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::size_t load_lines() const {
        auto lines = log_lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("info|Vector cache loaded: ");
        }));
    }

    static bool cache_loaded() { return _is_loaded(); }

    // The cache's rows (images, then frames, each in cache order); loads nothing.
    static std::vector<StoredRow> cache_rows() { return rows_of(_snapshot_if_loaded()); }

    // The table's rows with a valid vector, in id order, decoded independently of the module.
    static std::vector<StoredRow> table_rows() {
        std::vector<StoredRow> rows;
        db::connect()->for_each(
            "SELECT id, media_file_id, timestamp_sec, frame_path, embedding FROM frame_embeddings ORDER BY id", {},
            [&](const db::Cursor& c) {
                auto [p, n] = c.blob(4);
                if (n != EMBEDDING_DIM * 4) return;
                std::vector<float> v(EMBEDDING_DIM);
                std::memcpy(v.data(), p, n);  // the test machine is little-endian
                rows.push_back({c.integer(0), c.integer(1),
                                c.is_null(2) ? std::nullopt : std::optional<double>(c.real(2)),
                                c.is_null(3) ? std::nullopt : std::optional<std::string>(c.text(3)), v});
            });
        return rows;
    }

    // The cache holds exactly the table's valid rows (in any order).
    static void expect_cache_matches_table() {
        auto cached = cache_rows();
        auto by_id = [](const StoredRow& a, const StoredRow& b) { return a.id < b.id; };
        std::sort(cached.begin(), cached.end(), by_id);
        EXPECT_EQ(cached, table_rows());
    }

    static std::vector<std::int64_t> ids_of(const std::vector<SearchHit>& hits) {
        std::vector<std::int64_t> ids;
        for (const auto& h : hits) ids.push_back(h.id);
        return ids;
    }

    std::filesystem::path dir_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
    int next_media_ = 0;
};

}  // namespace larkmoor::vector_store::testing
