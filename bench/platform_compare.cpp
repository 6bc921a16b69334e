// The same two measurements on whichever system runs it, printed as one JSON line, so that the
// Windows build under Wine can be set against the Linux build in the same run
// (bench/windows_compare.sh): exact top-50 search over 100 000 in-memory vectors with the dot
// kernel the CPU gets, and decoding plus preprocessing of 1-megapixel JPEGs as the indexer does
// them (the model run itself is left out: no real weights exist here).
#include "embed/image_codecs.h"
#include "embed/preprocess.h"
#include "platform/paths.h"
#include "vector/dot_kernel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <vector>

namespace vs = larkmoor::vector_store;
namespace ic = larkmoor::image_codecs;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double search_ms(std::size_t count, int rounds) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<float> matrix(count * vs::EMBEDDING_DIM);
    for (float& x : matrix) x = normal(rng);
    std::vector<float> query(vs::EMBEDDING_DIM);
    for (float& x : query) x = normal(rng);
    std::vector<float> scores(count);
    std::vector<std::uint32_t> order(count);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        vs::dot_rows(matrix.data(), count, query.data(), scores.data());
        std::iota(order.begin(), order.end(), 0u);
        std::partial_sort(order.begin(), order.begin() + 50, order.end(),
                          [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; });
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(times);
}

double jpeg_ms(const std::filesystem::path& dir, int images) {
    std::vector<std::filesystem::path> files;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(0, 255);
    for (int i = 0; i < images; ++i) {
        ic::RgbImage image;
        image.width = 1152;
        image.height = 864;  // about one megapixel
        image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
        for (std::size_t p = 0; p < image.pixels.size(); ++p) {
            image.pixels[p] = static_cast<std::uint8_t>((p / 3 % image.width + noise(rng) / 8 + i * 40) & 0xFF);
        }
        files.push_back(dir / ("photo-" + std::to_string(i) + ".jpg"));
        std::ofstream(files.back(), std::ios::binary) << ic::encode_jpeg(image, 90);
    }
    std::vector<double> times;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (const auto& file : files) larkmoor::preprocess::preprocess_image(file, larkmoor::preprocess::Decode::reduced);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / images);
    }
    for (const auto& file : files) std::filesystem::remove(file);
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    ic::ensure_codecs();
    const double search = search_ms(100000, 30);
    const double jpeg = jpeg_ms(dir, 20);
    std::printf("{\"kernel\": \"%s\", \"search_ms\": %.3f, \"jpeg_ms\": %.3f}\n", vs::dot_kernel_name(), search, jpeg);
    return 0;
}
