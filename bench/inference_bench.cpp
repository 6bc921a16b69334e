// CLIP inference cost per image at batch sizes 1 and 16, on models with ViT-B/32's shapes (random
// weights), EMBED_THREADS=2. Reported as time per image, and batch 16 against batch 1 as a ratio.
//
// The models are made on first use by
//   /usr/bin/python3 scripts/make_test_models.py --vit-b32 <build>/models-vitb32
// (about 580 MB, never committed); LARKMOOR_BENCH_MODELS points elsewhere.
#include "core/config.h"
#include "embed/embedding_service.h"
#include "embed/image_codecs.h"
#include "embed/onnx_runtime.h"
#include "platform/user_dirs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace es = larkmoor::embedding_service;

// The variable's value is taken as given, with no check that it exists. Without it the folder sits
// beside the executable's own folder: an executable in /x/build/bench gives
// /x/build/models-vitb32.
fs::path models_dir() {
    if (const char* dir = std::getenv("LARKMOOR_BENCH_MODELS")) return dir;
    return larkmoor::user_dirs::executable_dir().parent_path() / "models-vitb32";
}

// A private HOME whose model cache is the ViT-B/32-shaped models, made if missing.
class BenchEnvironment {
public:
    // The order matters: models first, then the private HOME that links to them, then the
    // environment variables. Code that reads HOME or EMBED_THREADS must run after this, so the
    // benchmarks call environment() before they ask for a session.
    BenchEnvironment() {
        const fs::path models = models_dir();
        // One missing model is enough to run the script, which is handed the parent folder of
        // both.
        if (!fs::exists(models / es::IMAGE_MODEL_SLUG) || !fs::exists(models / es::TEXT_MODEL_SLUG)) {
            // The single quotes keep a path with spaces together as one shell argument.
            const std::string command = std::string("/usr/bin/python3 '") + LARKMOOR_SOURCE_DIR +
                                        "/scripts/make_test_models.py' --vit-b32 '" + models.string() + "'";
            std::fprintf(stderr, "making benchmark models: %s\n", command.c_str());
            // Thrown before home_ is created, so nothing is left behind, which matters because the
            // destructor does not run for a constructor that throws.
            if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the benchmark models");
        }
        // The process id keeps two runs at the same time out of each other's folder.
        home_ = fs::temp_directory_path() / ("larkmoor-bench-" + std::to_string(::getpid()));
        fs::create_directories(home_ / ".larkmoor");
        // The target must be absolute, because a relative one would be resolved from the link's
        // own folder and not from the current directory.
        fs::create_directory_symlink(fs::absolute(models), home_ / ".larkmoor" / "fastembed_cache");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("EMBED_THREADS", "2", 1);

        // Photos of a typical size, so the full path includes a realistic decode and resize.
        std::mt19937 rng(7);
        larkmoor::image_codecs::RgbImage photo{640, 480, std::vector<std::uint8_t>(640 * 480 * 3)};
        // Sixteen files match the largest batch registered for BM_EmbedImageBatch, which takes the
        // first ones of this list.
        for (int i = 0; i < 16; ++i) {
            // The cast keeps the low 8 bits of each draw. With the fixed seed every run gets the
            // same pixels.
            for (auto& v : photo.pixels) v = static_cast<std::uint8_t>(rng());
            const fs::path file = home_ / ("photo" + std::to_string(i) + ".jpg");
            std::ofstream(file, std::ios::binary) << larkmoor::image_codecs::encode_jpeg(photo, 90);
            photos_.push_back(file);
        }
    }
    ~BenchEnvironment() {
        std::error_code ec;
        // This removes the link to the models but not the models themselves, so the next run finds
        // them again. The error_code overload keeps a failed removal from throwing out of a
        // destructor.
        fs::remove_all(home_, ec);
    }

    const std::vector<fs::path>& photos() const { return photos_; }

private:
    fs::path home_;
    std::vector<fs::path> photos_;
};

// Built on the first call, so a run whose filter selects no benchmark makes no models and no
// folder. The static is destroyed on normal exit, which is when the folder goes.
BenchEnvironment& environment() {
    static BenchEnvironment env;
    return env;
}

// Model run alone on a ready tensor: the inference cost.
void BM_VisionInference(benchmark::State& state) {
    environment();
    const auto batch = static_cast<int64_t>(state.range(0));
    Ort::Session& session = es::_get_image_session();
    // One image is 3 * 224 * 224 = 150528 floats, and sixteen are 2408448.
    std::vector<float> pixels(static_cast<std::size_t>(batch) * 3 * 224 * 224);
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    for (float& v : pixels) v = normal(rng);
    for (auto _ : state) {
        std::vector<Ort::Value> inputs;
        inputs.push_back(larkmoor::onnx_runtime::tensor_view(pixels, {batch, 3, 224, 224}));
        benchmark::DoNotOptimize(
            larkmoor::onnx_runtime::run_for_matrix(session, {"pixel_values"}, inputs, "image_embeds", batch, 512));
    }
    state.SetItemsProcessed(state.iterations() * batch);
    // The rate is images per second, and kInvert turns it into seconds per image: 160 images in 8
    // s are 20 per second, shown as 0.05 s. RatioReporter looks the counter up by this exact name.
    state.counters["s_per_image"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                        benchmark::Counter::kIs1000);
}
// The argument, the minimum time and the real-time setting all become part of the run's name,
// which main() spells out in full. Change one here and the keys there must follow.
BENCHMARK(BM_VisionInference)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The whole path from JPEG files: decode, resize, crop, normalise, run.
void BM_EmbedImageBatch(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    // Copies the first batch paths, so batch must not exceed the number of photos.
    const std::vector<fs::path> paths(environment().photos().begin(),
                                      environment().photos().begin() + static_cast<std::ptrdiff_t>(batch));
    // Called ahead of the loop so that loading the model is not counted in the first iteration.
    es::_get_image_session();
    for (auto _ : state) benchmark::DoNotOptimize(es::embed_image_batch(paths, batch));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
    state.counters["s_per_image"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                        benchmark::Counter::kIs1000);
}
BENCHMARK(BM_EmbedImageBatch)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_EmbedTextQuery(benchmark::State& state) {
    environment();
    es::_get_text_session();
    // No s_per_image counter is set here, so this benchmark stays out of the ratios.
    for (auto _ : state) benchmark::DoNotOptimize(es::embed_text_query("a photo of a dog playing in the snow"));
}
BENCHMARK(BM_EmbedTextQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Console output plus the per-image time of each run, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class does the console printing, which would be lost without this call.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (auto it = run.counters.find("s_per_image"); it != run.counters.end()) {
                // Seconds become milliseconds, 0.05 to 50. A later run with the same name replaces
                // the earlier value.
                per_image_ms[run.benchmark_name()] = it->second.value * 1000.0;
            }
        }
    }
    std::map<std::string, double> per_image_ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize() has already taken out the flags it knows, so whatever remains is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nPer-image time, batch 16 against batch 1 (EMBED_THREADS=2):\n");
    for (const char* name : {"BM_VisionInference", "BM_EmbedImageBatch"}) {
        const auto one = reporter.per_image_ms.find(std::string(name) + "/1/min_time:3.000/real_time");
        const auto sixteen = reporter.per_image_ms.find(std::string(name) + "/16/min_time:3.000/real_time");
        // A benchmark left out by a filter has no entry, and its line is skipped.
        if (one == reporter.per_image_ms.end() || sixteen == reporter.per_image_ms.end()) continue;
        // Below 1 means batching pays: 40 ms alone and 30 ms in a batch print as 0.750.
        std::printf("  %-20s batch 1: %8.2f ms/image   batch 16: %8.2f ms/image   ratio 16/1: %.3f\n", name,
                    one->second, sixteen->second, sixteen->second / one->second);
    }
    return 0;
}
