// Indexing throughput of JPEG photos, from registration to every row "indexed", at 1 and 12
// megapixels on models with ViT-B/32's shapes (random weights), EMBED_THREADS=2. Beside it, in
// the same run and on the same images:
//   - the model alone on ready tensors (pure inference), the bound indexing can approach;
//   - each step of the pipeline timed on its own: decode, resize+crop+normalise, inference, and
//     the database work (old vectors removed, new one stored, status set);
//   - the reference pipeline: PIL + numpy preprocessing (scripts/bench_pil_pipeline.py) plus our
//     own measured inference time per image, since the model run is the same in both.
//
// The indexing worker runs at lowered priority, so on a shared machine its speed follows the
// others' load. Every measurement here runs at that same priority, imports and pure inference
// take turns in rounds, and the ratio is taken within each round. The CPU each side obtained is
// printed with it, to show whether both ran under like conditions.
//
// usage: indexing_bench [IMAGES_1MP [IMAGES_12MP]]   (default 24 and 8)
// Models: see bench_home.h (LARKMOOR_BENCH_MODELS, else <build>/models-vitb32, made when missing).
#include "bench_home.h"

#include "app/core_configuration.h"
#include "core/config.h"
#include "dao/import_job_dao.h"
#include "dao/media_file_dao.h"
#include "db/schema.h"
#include "embed/embedding_service.h"
#include "embed/image_codecs.h"
#include "embed/onnx_runtime.h"
#include "embed/preprocess.h"
#include "importer/importer.h"
#include "indexer/indexer.h"
#include "platform/process.h"
#include "vector/vector_store.h"

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace es = larkmoor::embedding_service;
using larkmoor::image_codecs::RgbImage;
using Clock = std::chrono::steady_clock;
using larkmoor::bench::measure_span;
using larkmoor::bench::Span;

constexpr int kStageRepeats = 3;  // each step of each image; the median counts
constexpr int kRounds = 3;        // an import of each set, then a pure inference pass; medians count
constexpr int kJpegQuality = 90;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

template <class Fn>
double median_ms(int repeats, Fn&& fn) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        fn();
        times.push_back(ms_since(start));
    }
    return median(times);
}

// ---- images -------------------------------------------------------------------------------

struct Ellipse {
    double cx, cy, rx, ry;
    std::uint8_t rgb[3];
};

// A photo-like picture that differs with the seed: sky and ground gradients, textured ground,
// a few solid shapes with hard edges, and a little sensor-like noise, so that JPEG has real
// detail to code and the decoder real work to do.
RgbImage synthetic_photo(int width, int height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto unit = [&] { return std::uniform_real_distribution<double>(0, 1)(rng); };
    auto channel = [&] { return static_cast<std::uint8_t>(rng() % 256); };
    const double horizon = (0.3 + 0.4 * unit()) * height;
    const double sky_top[3] = {40 + 60 * unit(), 90 + 60 * unit(), 180 + 70 * unit()};
    const double sky_low[3] = {180 + 70 * unit(), 180 + 60 * unit(), 200 + 50 * unit()};
    const double ground_a[3] = {60 + 80 * unit(), 70 + 80 * unit(), 30 + 60 * unit()};
    const double ground_b[3] = {120 + 80 * unit(), 100 + 60 * unit(), 50 + 60 * unit()};
    std::vector<Ellipse> shapes(6 + rng() % 6);
    for (auto& s : shapes) {
        s = {unit() * width, unit() * height, (0.03 + 0.12 * unit()) * width, (0.03 + 0.12 * unit()) * height,
             {channel(), channel(), channel()}};
    }
    // Texture as separable waves: one table per axis keeps the per-pixel work small.
    const double fx = 0.05 + 0.4 * unit(), fy = 0.05 + 0.4 * unit(), amplitude = 6 + 14 * unit();
    std::vector<double> wave_x(width), wave_y(height);
    for (int x = 0; x < width; ++x) wave_x[x] = amplitude * std::sin(fx * x);
    for (int y = 0; y < height; ++y) wave_y[y] = amplitude * std::sin(fy * y + 1.7);

    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    std::uint32_t noise_state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double c[3];
            if (y < horizon) {
                const double t = y / horizon;
                for (int k = 0; k < 3; ++k) c[k] = sky_top[k] + (sky_low[k] - sky_top[k]) * t;
            } else {
                const double t = static_cast<double>(x) / width, texture = wave_x[x] + wave_y[y];
                for (int k = 0; k < 3; ++k) c[k] = ground_a[k] + (ground_b[k] - ground_a[k]) * t + texture;
            }
            for (const auto& s : shapes) {
                const double dx = (x - s.cx) / s.rx, dy = (y - s.cy) / s.ry;
                if (dx * dx + dy * dy < 1) {
                    for (int k = 0; k < 3; ++k) c[k] = s.rgb[k] + 0.5 * wave_x[x];
                }
            }
            noise_state = noise_state * 1664525u + 1013904223u;
            const double noise = static_cast<double>(noise_state >> 28) - 7.5;  // -7.5 .. 7.5
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::clamp(c[k] + noise, 0.0, 255.0));
        }
    }
    return image;
}

struct ImageSet {
    std::string label;
    std::string slug;  // for folder names
    fs::path folder;
    std::vector<fs::path> files;
    double mean_file_mb = 0;
};

ImageSet write_image_set(const std::string& label, const std::string& slug, const fs::path& root, int width,
                         int height, int count, std::uint32_t seed) {
    ImageSet set{label, slug, root / ("images-" + slug), {}, 0};
    const fs::path& folder = set.folder;
    fs::create_directories(folder);
    std::uintmax_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::string jpeg =
            larkmoor::image_codecs::encode_jpeg(synthetic_photo(width, height, seed + static_cast<std::uint32_t>(i)),
                                                kJpegQuality);
        const fs::path file = folder / ("photo" + std::to_string(i) + ".jpg");
        std::ofstream(file, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
        bytes += jpeg.size();
        set.files.push_back(file);
    }
    set.mean_file_mb = static_cast<double>(bytes) / count / 1e6;
    return set;
}

// ---- end to end ---------------------------------------------------------------------------

// Links the set's files into a folder no import has seen, so every run registers new rows.
fs::path fresh_copy(const ImageSet& set, const fs::path& folder) {
    fs::create_directories(folder);
    for (const fs::path& file : set.files) fs::create_hard_link(file, folder / file.filename());
    return folder;
}

// Imports the folder and returns once the import job has finished and the indexer ran dry.
void import_and_index(const fs::path& folder) {
    const std::string job = larkmoor::importer::start_folder_import(folder.string());
    // The job's thread enqueues as it walks; the indexer is idle only for good once it is done.
    while (larkmoor::dao::get_import_job(job)->status == "scanning") {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!larkmoor::indexer::_wait_until_idle(std::chrono::minutes(30))) throw std::runtime_error("indexing timed out");
}

void require_all_indexed(const fs::path& folder, std::size_t expected) {
    std::size_t indexed = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto row = larkmoor::dao::get_media_file_by_path(entry.path().string());
        if (row && row->status == "indexed") ++indexed;
    }
    if (indexed != expected) {
        throw std::runtime_error(folder.string() + ": " + std::to_string(indexed) + " of " + std::to_string(expected) +
                                 " images indexed");
    }
}

// ---- the model and the steps on their own --------------------------------------------------

// Decoding as the pipeline does it: rows streamed a band at a time, nothing resampled.
void stream_decode(const fs::path& file) {
    larkmoor::image_codecs::RgbRowReader reader(file);
    std::vector<std::uint8_t> band(static_cast<std::size_t>(reader.width()) * 3 * 64);
    while (reader.read(band.data(), 64) > 0) {
    }
}

es::Embedding infer(std::vector<float>& tensor) {
    std::vector<Ort::Value> inputs;
    inputs.push_back(larkmoor::onnx_runtime::tensor_view(tensor, {1, 3, larkmoor::preprocess::kInputSize,
                                                                  larkmoor::preprocess::kInputSize}));
    es::Embedding embedding = larkmoor::onnx_runtime::run_for_matrix(es::_get_image_session(), {"pixel_values"}, inputs,
                                                                     "image_embeds", 1,
                                                                     static_cast<std::int64_t>(es::EMBEDDING_DIM));
    es::_normalise(embedding);
    return embedding;
}

// The model alone, image after image, on tensors made beforehand.
Span inference_pass(std::vector<std::vector<float>>& tensors) {
    Span span;
    larkmoor::bench::at_worker_priority([&] { span = measure_span([&] { for (auto& tensor : tensors) infer(tensor); }); });
    return span;
}

// What _index_image does around the model: old vectors out, the new one in, the status set.
void store(std::int64_t media_id, const fs::path& file, const es::Embedding& embedding) {
    larkmoor::vector_store::delete_by_media_id(media_id);
    larkmoor::vector_store::EmbeddingItem item;
    item.id = media_id * larkmoor::indexer::_POINT_ID_MULTIPLIER;
    item.media_file_id = media_id;
    item.embedding = embedding;
    item.frame_path = file.string();
    larkmoor::vector_store::upsert_embeddings(std::span(&item, 1));
    larkmoor::dao::update_media_status(media_id, "indexed");
}

// Mean per-image milliseconds of each step (each image's median over kStageRepeats).
struct Steps {
    double decode = 0, resize = 0, inference = 0, database = 0;
    double fused_preprocess = 0;  // decode and resize interleaved, on the exact path
    double reduced_preprocess = 0;  // the same as indexing runs it: large JPEGs at reduced scale
    double total() const { return decode + resize + inference + database; }
};

Steps measure_steps(const fs::path& indexed_folder) {
    std::vector<double> decode, resize, inference, database, fused, reduced;
    for (const auto& entry : fs::directory_iterator(indexed_folder)) {
        const fs::path file = entry.path();
        const std::int64_t media_id = larkmoor::dao::get_media_file_by_path(file.string()).value().id;
        const RgbImage image = larkmoor::image_codecs::decode_rgb(file);
        std::vector<float> tensor(larkmoor::preprocess::kTensorSize);
        es::Embedding embedding;
        decode.push_back(median_ms(kStageRepeats, [&] { stream_decode(file); }));
        resize.push_back(
            median_ms(kStageRepeats, [&] { larkmoor::preprocess::preprocess_into(image, tensor.data()); }));
        inference.push_back(median_ms(kStageRepeats, [&] { embedding = infer(tensor); }));
        database.push_back(median_ms(kStageRepeats, [&] { store(media_id, file, embedding); }));
        fused.push_back(median_ms(kStageRepeats, [&] { larkmoor::preprocess::preprocess_image(file); }));
        reduced.push_back(median_ms(kStageRepeats, [&] {
            larkmoor::preprocess::preprocess_image(file, larkmoor::preprocess::Decode::reduced);
        }));
    }
    return {mean(decode), mean(resize), mean(inference), mean(database), mean(fused), mean(reduced)};
}

// ---- reference ----------------------------------------------------------------------------

struct PilSteps {
    double decode = 0, resize = 0;
};

PilSteps measure_pil(const ImageSet& set) {
    larkmoor::process::Command command{"/usr/bin/python3", std::string(LARKMOOR_SOURCE_DIR) +
                                                                "/scripts/bench_pil_pipeline.py",
                                       "--repeat", std::to_string(kStageRepeats)};
    for (const fs::path& file : set.files) command.push_back(file.string());
    larkmoor::process::Options options;
    options.timeout = std::chrono::minutes(20);
    const auto result = larkmoor::process::run(command, options);
    if (result.exit_code != 0) throw std::runtime_error("PIL reference failed: " + result.stderr_text);
    const auto figures = nlohmann::json::parse(result.stdout_text);
    return {figures.at("decode_ms").get<double>(), figures.at("resize_crop_normalise_ms").get<double>()};
}

// ---- one image set ------------------------------------------------------------------------

// One import of the whole set, then one inference pass over its tensors, back to back.
struct Round {
    Span indexing, inference;
};

struct SetFigures {
    const ImageSet* set = nullptr;
    std::vector<Round> rounds;
    Steps steps;
    PilSteps pil;

    double images() const { return static_cast<double>(set->files.size()); }
};

std::vector<std::vector<float>> tensors_of(const ImageSet& set) {
    std::vector<std::vector<float>> tensors;
    for (const fs::path& file : set.files) tensors.push_back(larkmoor::preprocess::preprocess_image(file));
    return tensors;
}

// Returns the folder of the last import, whose rows serve the database step.
fs::path measure_rounds(const ImageSet& set, const fs::path& runs_dir, std::vector<Round>& rounds) {
    auto tensors = tensors_of(set);
    fs::path folder;
    for (int round = 0; round < kRounds; ++round) {
        folder = fresh_copy(set, runs_dir / (set.slug + "-run" + std::to_string(round)));
        const Span indexing = measure_span([&] { import_and_index(folder); });
        require_all_indexed(folder, set.files.size());
        rounds.push_back({indexing, inference_pass(tensors)});
    }
    return folder;
}

SetFigures measure_set(const ImageSet& set, const fs::path& runs_dir) {
    SetFigures f;
    f.set = &set;
    std::fprintf(stderr, "measuring %s: imports and pure inference...\n", set.label.c_str());
    const fs::path indexed_folder = measure_rounds(set, runs_dir, f.rounds);
    std::fprintf(stderr, "measuring %s: steps...\n", set.label.c_str());
    larkmoor::bench::at_worker_priority([&] { f.steps = measure_steps(indexed_folder); });
    std::fprintf(stderr, "measuring %s: PIL reference...\n", set.label.c_str());
    larkmoor::bench::at_worker_priority([&] { f.pil = measure_pil(set); });  // the child inherits the priority
    return f;
}

// ---- figures of one round -----------------------------------------------------------------

using RoundFigure = double (*)(const SetFigures&, const Round&);

double end_to_end_rate(const SetFigures& f, const Round& r) { return f.images() / r.indexing.wall; }
double end_to_end_ms(const SetFigures& f, const Round& r) { return 1000 * r.indexing.wall / f.images(); }
double inference_rate(const SetFigures& f, const Round& r) { return f.images() / r.inference.wall; }
double ratio_to_inference(const SetFigures&, const Round& r) { return r.inference.wall / r.indexing.wall; }
double cpu_ratio_to_inference(const SetFigures&, const Round& r) { return r.inference.cpu / r.indexing.cpu; }
double cores_indexing(const SetFigures&, const Round& r) { return r.indexing.cpu / r.indexing.wall; }
double cores_inference(const SetFigures&, const Round& r) { return r.inference.cpu / r.inference.wall; }
// The best ratio any schedule reaches on this machine once every core is busy: the model's CPU
// time per image against that plus the single-threaded work around it (preprocessing as indexed
// and the database), which no overlap can take off the cores.
double ceiling_ratio(const SetFigures& f, const Round& r) {
    const double inference_cpu_ms = 1000 * r.inference.cpu / f.images();
    return inference_cpu_ms / (inference_cpu_ms + f.steps.reduced_preprocess + f.steps.database);
}
// PIL's preprocessing and our model run, image after image.
double reference_rate(const SetFigures& f, const Round& r) {
    return 1000 / (f.pil.decode + f.pil.resize + 1000 * r.inference.wall / f.images());
}
double ratio_to_reference(const SetFigures& f, const Round& r) {
    return end_to_end_rate(f, r) / reference_rate(f, r);
}

double median_over_rounds(const SetFigures& f, RoundFigure figure) {
    std::vector<double> values;
    for (const Round& r : f.rounds) values.push_back(figure(f, r));
    return median(values);
}

// ---- the reduced decode's distance from the exact one --------------------------------------

// Differences in levels (0..255) between the 224x224 crops of the exact full-size decode and of
// the reduced decode the pipeline uses, over every byte of every picture.
struct Distance {
    std::string label;
    std::size_t pictures = 0, reduced = 0;  // pictures, and those a JPEG reduction applied to
    double mean = 0;
    int max = 0;
};

Distance distance_over(const std::string& label, const std::vector<fs::path>& files) {
    using larkmoor::preprocess::Decode;
    Distance d{label};
    double sum = 0;
    std::size_t bytes = 0;
    for (const fs::path& file : files) {
        RgbImage exact, fast;
        try {
            exact = larkmoor::preprocess::preprocess_crop(file, Decode::full);
            fast = larkmoor::preprocess::preprocess_crop(file, Decode::reduced);
        } catch (const std::exception&) {
            continue;  // not a picture this build decodes (a HEIC without libheif, say)
        }
        ++d.pictures;
        if (larkmoor::image_codecs::RgbRowReader(file, 2 * larkmoor::preprocess::kInputSize).width() !=
            larkmoor::image_codecs::RgbRowReader(file).width()) {
            ++d.reduced;
        }
        for (std::size_t i = 0; i < exact.pixels.size(); ++i) {
            const int diff = std::abs(static_cast<int>(exact.pixels[i]) - static_cast<int>(fast.pixels[i]));
            sum += diff;
            d.max = std::max(d.max, diff);
        }
        bytes += exact.pixels.size();
    }
    d.mean = bytes ? sum / static_cast<double>(bytes) : 0;
    return d;
}

// The test fixtures (scripts/make_test_fixtures.sh into <build>/testdata), when they are there.
std::vector<fs::path> fixture_pictures() {
    std::vector<fs::path> files;
    const fs::path dir = larkmoor::bench::build_dir() / "testdata" / "images";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto ext = entry.path().extension().string();
        if (ext == ".rgb" || ext == ".json" || ext == ".bin" || ext == ".npy") continue;
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void print_distances(const std::vector<Distance>& distances) {
    std::printf("  reduced JPEG decode vs exact decode, 224x224 crops (levels 0..255):\n");
    for (const auto& d : distances) {
        std::printf("  %-44s %3zu pictures (%zu reduced): mean %.3f, max %d\n", d.label.c_str(), d.pictures, d.reduced,
                    d.mean, d.max);
    }
}

// ---- report -------------------------------------------------------------------------------

void print_row(const char* name, const std::vector<SetFigures>& sets, double (*value)(const SetFigures&),
               const char* format = "%12.2f") {
    std::printf("  %-44s", name);
    for (const auto& f : sets) std::printf(format, value(f));
    std::printf("\n");
}

void print_round_row(const char* name, const std::vector<SetFigures>& sets, RoundFigure figure,
                     const char* format = "%12.2f") {
    std::printf("  %-44s", name);
    for (const auto& f : sets) std::printf(format, median_over_rounds(f, figure));
    std::printf("\n");
}

void print_header(const std::vector<SetFigures>& sets) {
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("\nIndexing throughput, ViT-B/32-shaped models, EMBED_THREADS=%s, load average %.2f\n",
                larkmoor::config::env_or("EMBED_THREADS", "2").c_str(), load[0]);
    std::printf("  %-44s", "");
    for (const auto& f : sets) {
        std::printf("%12s", (f.set->label + " x" + std::to_string(f.set->files.size())).c_str());
    }
    std::printf("\n");
    print_row("mean JPEG size (MB)", sets, [](const SetFigures& f) { return f.set->mean_file_mb; });
}

void print_throughput(const std::vector<SetFigures>& sets) {
    std::printf("  median over %d rounds of an import and an inference pass back to back:\n", kRounds);
    print_round_row("end-to-end (images/s)", sets, end_to_end_rate);
    print_round_row("pure inference (images/s)", sets, inference_rate);
    print_round_row("ratio end-to-end / pure inference", sets, ratio_to_inference, "%12.3f");
    print_round_row("  ceiling with every core busy", sets, ceiling_ratio, "%12.3f");
    print_round_row("  the same by process CPU time", sets, cpu_ratio_to_inference, "%12.3f");
    print_round_row("  cores obtained, end-to-end", sets, cores_indexing);
    print_round_row("  cores obtained, pure inference", sets, cores_inference);
}

void print_steps(const std::vector<SetFigures>& sets) {
    std::printf("  per image, each step timed on its own (ms, median of %d):\n", kStageRepeats);
    print_row("  decode", sets, [](const SetFigures& f) { return f.steps.decode; });
    print_row("  resize+crop+normalise", sets, [](const SetFigures& f) { return f.steps.resize; });
    print_row("  inference", sets, [](const SetFigures& f) { return f.steps.inference; });
    print_row("  database (delete, store, status)", sets, [](const SetFigures& f) { return f.steps.database; });
    print_row("  sum of the steps", sets, [](const SetFigures& f) { return f.steps.total(); });
    print_row("  decode+resize interleaved, exact path", sets,
              [](const SetFigures& f) { return f.steps.fused_preprocess; });
    print_row("  decode+resize as indexed (reduced scale)", sets,
              [](const SetFigures& f) { return f.steps.reduced_preprocess; });
    print_round_row("  end-to-end time per image", sets, end_to_end_ms);
    print_row("share of decode in the per-image time", sets,
              [](const SetFigures& f) { return f.steps.decode / f.steps.total(); }, "%12.3f");
}

void print_reference(const std::vector<SetFigures>& sets) {
    std::printf("  reference: PIL decode + PIL resize/crop/normalise (ms) + our pure inference:\n");
    print_row("  PIL decode", sets, [](const SetFigures& f) { return f.pil.decode; });
    print_row("  PIL resize+crop+normalise", sets, [](const SetFigures& f) { return f.pil.resize; });
    print_round_row("reference pipeline (images/s)", sets, reference_rate);
    print_round_row("ratio end-to-end / reference", sets, ratio_to_reference, "%12.3f");
}

void print_report(const std::vector<SetFigures>& sets, const std::vector<Distance>& distances) {
    print_header(sets);
    print_throughput(sets);
    print_steps(sets);
    print_reference(sets);
    print_distances(distances);
    std::printf("goal: end-to-end / pure inference >= 0.9 at 1 MP and >= 0.8 at 12 MP\n");
}

// The application's own start-up, on a private HOME, with the vision model loaded and run once
// (the application loads it at start; the first run's one-off costs are not indexing's).
void start_core(const fs::path& home) {
    larkmoor::bench::use_home(home, larkmoor::bench::model_cache(larkmoor::bench::Models::vit_b32));
    ::setenv("EMBED_THREADS", "2", 0);
    ::setenv("LOG_LEVEL", "WARNING", 0);  // readable output; a few log lines are nothing next to a model run
    larkmoor::config::core_configure();
    larkmoor::db::_run_schema();
    std::vector<float> warm_up(larkmoor::preprocess::kTensorSize, 0.0f);
    infer(warm_up);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto counts = larkmoor::bench::count_arguments(argc, argv);
        const int small_count = counts.size() > 0 ? static_cast<int>(counts[0]) : 24;
        const int large_count = counts.size() > 1 ? static_cast<int>(counts[1]) : 8;
        larkmoor::bench::TempFolder root("larkmoor-indexing-bench");
        start_core(root.path() / "home");

        std::fprintf(stderr, "writing %d + %d JPEGs...\n", small_count, large_count);
        const ImageSet small = write_image_set("1 MP", "1mp", root.path(), 1155, 866, small_count, 100);
        const ImageSet large = write_image_set("12 MP", "12mp", root.path(), 4000, 3000, large_count, 200);

        std::vector<SetFigures> figures;
        figures.push_back(measure_set(small, root.path() / "runs"));
        figures.push_back(measure_set(large, root.path() / "runs"));
        std::vector<Distance> distances{distance_over("test fixtures", fixture_pictures()),
                                        distance_over(small.label + " photos", small.files),
                                        distance_over(large.label + " photos", large.files)};
        print_report(figures, distances);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "indexing_bench: %s\n", e.what());
        return 1;
    }
}
