// Decoding and CLIP preprocessing of a 12-megapixel JPEG, the indexer's common case.
// Compare with scripts/bench_pil_preprocess.py on the same file (LARKMOOR_BENCH_IMAGE, or the
// test fixtures' photo_4000x3000.jpg, or a synthetic one written to a temporary folder).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "embed/image_codecs.h"
#include "embed/preprocess.h"

namespace {

namespace fs = std::filesystem;
using larkmoor::image_codecs::RgbImage;

// A deterministic photo-like picture: gradients, texture, noise and hard edges.
RgbImage synthetic_photo(int width, int height) {
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    // A fixed seed, so the same size always gives the same picture.
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps at 32 bits, which the generator relies on.
            state = state * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise runs from -8 to 7. One value serves all
            // three channels, which makes it grain in brightness and not in colour.
            const int noise = static_cast<int>(state >> 28) - 8;
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            // Tiles of 400 by 300 pixels, flat where column plus row divides by 7: at 4000 by
            // 3000, tile (0, 0) and the diagonals whose sums are 7 and 14.
            const bool block = ((x / 400) + (y / 300)) % 7 == 0;
            const double r = block ? 40 : 90 + 110 * u + 30 * std::sin(7 * v + 3 * u);
            // The last term repeats about every 7 pixels along a row (2 pi / 0.9), which gives
            // fine texture.
            const double g = block ? 200 : 60 + 120 * v * (1 - u) + 12 * std::sin(x * 0.9 + y * 0.35);
            const double b = block ? 90 : 200 - 150 * u * v;
            // Rows follow each other with three bytes per pixel: at width 4000, x = 1 and y = 2
            // start at byte 24003.
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            // Clamped before the cast, since converting a double outside the byte's range is
            // undefined.
            p[0] = static_cast<std::uint8_t>(std::clamp(r + noise, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(g + noise, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(b + noise, 0.0, 255.0));
        }
    }
    return image;
}

const fs::path& bench_image() {
    // The choice is made once, and later calls return the same path without looking at the disk.
    static const fs::path path = [] {
        if (const char* chosen = std::getenv("LARKMOOR_BENCH_IMAGE")) return fs::path(chosen);
        const fs::path fixture = fs::path(LARKMOOR_SOURCE_DIR) / "build/testdata/images/photo_4000x3000.jpg";
        if (fs::exists(fixture)) return fixture;
        const fs::path generated = fs::temp_directory_path() / "larkmoor_bench_photo_4000x3000.jpg";
        // The picture stays in the temporary folder for later runs, so delete it after changing
        // synthetic_photo() or the old one is used.
        if (!fs::exists(generated)) {
            const std::string jpeg = larkmoor::image_codecs::encode_jpeg(synthetic_photo(4000, 3000), 90);
            // The temporary stream closes at the end of this statement, so the file is complete
            // before its path is returned.
            std::ofstream(generated, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
        }
        return generated;
    }();
    return path;
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        // The image is made afresh in each iteration, so its allocation and release count in the
        // time.
        RgbImage image = larkmoor::image_codecs::decode_rgb(bench_image());
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.SetLabel(bench_image().filename().string());
}

void BM_ResizeCropNormalise(benchmark::State& state) {
    // Decoded outside the loop, and the tensor is reused, so neither the decoding nor that
    // allocation is measured.
    const RgbImage image = larkmoor::image_codecs::decode_rgb(bench_image());
    std::vector<float> tensor(larkmoor::preprocess::kTensorSize);
    for (auto _ : state) {
        larkmoor::preprocess::preprocess_into(image, tensor.data());
        benchmark::DoNotOptimize(tensor.data());
    }
    state.SetLabel(std::to_string(image.width) + "x" + std::to_string(image.height));
}

void BM_PreprocessFile(benchmark::State& state) {
    for (auto _ : state) {
        // Uses the default decode mode, the one difference from BM_PreprocessFileReduced, so the
        // two times show what reduced decoding saves.
        std::vector<float> tensor = larkmoor::preprocess::preprocess_image(bench_image());
        benchmark::DoNotOptimize(tensor.data());
    }
}

// As indexing runs it: a large JPEG decoded at reduced scale.
void BM_PreprocessFileReduced(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<float> tensor =
            larkmoor::preprocess::preprocess_image(bench_image(), larkmoor::preprocess::Decode::reduced);
        benchmark::DoNotOptimize(tensor.data());
    }
}

}  // namespace

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResizeCropNormalise)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PreprocessFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PreprocessFileReduced)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
