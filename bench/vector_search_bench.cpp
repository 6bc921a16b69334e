// Exact vector search against the memory-bandwidth floor, on the same cache in the same run:
// search_vectors (k = 50, no filters) and a plain read of every cached row (the sum of all its
// floats, split over the same scan pool). The vectors are normalised random ones, stored
// through upsert_embeddings into a real SQLite file and loaded by the first search.
#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "db/schema.h"
#include "cache_floor.h"
#include "vector/vector_store.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

namespace vs = larkmoor::vector_store;

namespace {

constexpr std::int64_t kPointIdMultiplier = 10000000;
constexpr std::int64_t kTopK = 50;

// A normalised vector from a cheap generator; the values only need to look random.
void random_unit_vector(std::mt19937_64& rng, std::vector<float>& v) {
    v.resize(vs::EMBEDDING_DIM);
    double sum = 0;
    for (float& x : v) {
        x = static_cast<float>(static_cast<std::int64_t>(rng() >> 11) - (std::int64_t(1) << 52)) * 0x1p-52F;
        sum += double(x) * x;
    }
    const auto inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= inv;
}

struct Dataset {
    std::size_t rows = 0;
    std::filesystem::path dir;
    std::vector<float> query;

    ~Dataset() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

Dataset& dataset() {
    static Dataset d;
    return d;
}

// Makes a database of `rows` vectors the current one and loads the cache from it.
void use_dataset(std::size_t rows) {
    Dataset& d = dataset();
    if (d.rows == rows) return;
    std::error_code ignored;
    if (!d.dir.empty()) std::filesystem::remove_all(d.dir, ignored);
    d.dir = std::filesystem::temp_directory_path() /
            ("larkmoor_vector_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rows));
    std::filesystem::create_directories(d.dir);
    larkmoor::db::configure_engine_file(d.dir / "bench.db");
    larkmoor::db::run_schema(std::filesystem::path(LARKMOOR_SOURCE_DIR) / "sql/schema.sql");
    vs::invalidate_cache();

    const auto started = std::chrono::steady_clock::now();
    std::mt19937_64 rng(rows);
    constexpr std::size_t kPerMedia = 10000;
    constexpr std::size_t kBatch = 2000;
    std::vector<vs::EmbeddingItem> batch;
    for (std::size_t done = 0; done < rows;) {
        larkmoor::dao::NewMediaFile m;
        m.filename = "v" + std::to_string(done) + ".mp4";
        m.original_filename = m.filename;
        m.file_type = "video";
        m.file_path = (d.dir / m.filename).string();
        const std::int64_t media = larkmoor::dao::create_media_file(m).id;
        const std::size_t end = std::min(rows, done + kPerMedia);
        for (std::size_t position = 1; done < end; ++done, ++position) {
            vs::EmbeddingItem item;
            item.id = media * kPointIdMultiplier + static_cast<std::int64_t>(position);
            item.media_file_id = media;
            item.timestamp_sec = static_cast<double>(position - 1);
            item.frame_path = (d.dir / "frames" / std::to_string(media) / (std::to_string(position) + ".jpg")).string();
            random_unit_vector(rng, item.embedding);
            batch.push_back(std::move(item));
            if (batch.size() == kBatch) {
                vs::upsert_embeddings(batch);
                batch.clear();
            }
        }
    }
    vs::upsert_embeddings(batch);
    const auto stored = std::chrono::steady_clock::now();
    random_unit_vector(rng, d.query);
    vs::search_vectors(d.query, kTopK);  // loads the cache
    const auto loaded = std::chrono::steady_clock::now();
    std::fprintf(stderr, "dataset %zu rows: stored in %.1f s, cache loaded in %.1f s\n", rows,
                 std::chrono::duration<double>(stored - started).count(),
                 std::chrono::duration<double>(loaded - stored).count());
    d.rows = rows;
}

void set_bytes(benchmark::State& state, std::size_t rows) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * vs::EMBEDDING_DIM * sizeof(float)));
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SearchVectors(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    use_dataset(rows);
    const auto& query = dataset().query;
    for (auto _ : state) {
        auto hits = vs::search_vectors(query, kTopK);
        benchmark::DoNotOptimize(hits.data());
    }
    set_bytes(state, rows);
}

void BM_ReadMatrixFloor(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    use_dataset(rows);
    const auto cache = vs::_acquire_snapshot();
    for (auto _ : state) {
        float total = larkmoor::bench::read_cache_floor(cache);
        benchmark::DoNotOptimize(total);
    }
    set_bytes(state, rows);
}

// Registered size by size, so each dataset is built once and both measurements of a size run
// back to back.
void sizes(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_ReadMatrixFloor)->Arg(100000)->Apply(sizes);
BENCHMARK(BM_SearchVectors)->Arg(100000)->Apply(sizes);
BENCHMARK(BM_ReadMatrixFloor)->Arg(1000000)->Apply(sizes);
BENCHMARK(BM_SearchVectors)->Arg(1000000)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
