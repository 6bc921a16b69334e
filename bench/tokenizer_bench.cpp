// Loading CLIP's tokenizer.json and encoding search queries. Loading is compared with parsing
// the same JSON alone; encoding of repeated (cached) words with words seen for the first time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "embed/tokenizer.h"

namespace {

using larkmoor::tokenizer::Tokenizer;

const std::filesystem::path kClipTokenizer =
    std::filesystem::path(LARKMOOR_SOURCE_DIR) / ".." / "shared" / "fixtures" / "clip" / "tokenizer.json";

// A file that can't be opened gives an empty string rather than an error, so callers check
// fixture_missing first.
std::string read_definition() {
    std::ifstream in(kClipTokenizer, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return std::move(buffer).str();
}

// SkipWithError only marks the run as failed and doesn't leave the benchmark function, so each
// caller must return when this gives true.
bool fixture_missing(benchmark::State& state) {
    if (std::filesystem::exists(kClipTokenizer)) return false;
    state.SkipWithError("CLIP tokenizer.json not found in the shared fixtures folder");
    return true;
}

void BM_ParseJsonOnly(benchmark::State& state) {
    if (fixture_missing(state)) return;
    const std::string text = read_definition();
    // The parsed value is a temporary, so freeing it is timed along with the parse.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_ParseJsonOnly)->Unit(benchmark::kMillisecond);

void BM_LoadTokenizer(benchmark::State& state) {
    if (fixture_missing(state)) return;
    const std::string text = read_definition();
    // Takes the text already in memory, as BM_ParseJsonOnly does, so the gap between the two is
    // the cost beyond parsing and file reading stays out of both.
    for (auto _ : state) benchmark::DoNotOptimize(Tokenizer::from_json(text));
}
BENCHMARK(BM_LoadTokenizer)->Unit(benchmark::kMillisecond);

void BM_EncodeRepeatedQuery(benchmark::State& state) {
    if (fixture_missing(state)) return;
    Tokenizer tokenizer = Tokenizer::from_file(kClipTokenizer);
    tokenizer.enable_fixed_length();
    // One tokenizer serves the whole loop, so words cached by the first pass are there for the
    // later ones.
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode("a photo of a dog on the beach at sunset"));
}
BENCHMARK(BM_EncodeRepeatedQuery)->Unit(benchmark::kMicrosecond);

// Nine-word queries of made-up words, more of them than the word cache holds, so nearly every
// word is merged from scratch.
void BM_EncodeUnseenWords(benchmark::State& state) {
    if (fixture_missing(state)) return;
    Tokenizer tokenizer = Tokenizer::from_file(kClipTokenizer);
    tokenizer.enable_fixed_length();
    // Built before the timed loop so that string building isn't measured.
    std::vector<std::string> queries;
    for (unsigned q = 0; q < 4000; ++q) {
        std::string query;
        for (unsigned w = 0; w < 9; ++w) {
            // Numbers the words 1 to 36000 without repeats; starting at 1 gives each at least one
            // letter before the suffix.
            unsigned n = q * 9 + w + 1;
            if (!query.empty()) query += ' ';
            // Writes n in base 26, lowest digit first, so different numbers give different words:
            // 1 becomes "bing", 27 "bbing".
            while (n > 0) {
                query += static_cast<char>('a' + n % 26);
                n /= 26;
            }
            query += "ing";
        }
        queries.push_back(std::move(query));
    }
    std::size_t i = 0;
    // Wraps to the first query after 4000 iterations.
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(queries[i++ % queries.size()]));
}
BENCHMARK(BM_EncodeUnseenWords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
