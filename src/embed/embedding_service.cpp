/*
 * Turns pictures and text queries into embedding vectors scaled to unit length, using two ONNX
 * models that are each loaded on first use and then shared by the calling threads. A picture
 * becomes a fixed-size block of floats, goes through the vision session alone or in a batch, and
 * comes back as one row per picture. A query is tokenised to a fixed length and takes the same
 * last steps through the text session. The thread count is read from the environment once, before
 * either model loads. Two further functions convert an embedding to JSON text and back.
 */
#include "embed/embedding_service.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/never_destroyed.h"
#include "embed/model_probe.h"
#include "embed/model_status.h"
#include "embed/onnx_runtime.h"
#include "embed/preprocess.h"
#include "embed/tokenizer.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace larkmoor::embedding_service {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kImageSide = preprocess::kInputSize;
constexpr std::size_t kImageValues = preprocess::kTensorSize;

struct TextModel {
    Ort::Session session;
    tokenizer::Tokenizer tokenizer;
};

// Loaded once, then read by every thread through the atomics without the lock. The owners are
// only written under `model_lock`; the loaded models are never replaced (tests aside).
struct ServiceState {
    // May be held while configuration_lock is taken, through _embed_threads, so code holding
    // configuration_lock must not ask for this one.
    std::mutex model_lock;  // one lock for both loaders
    std::unique_ptr<Ort::Session> image_owner;
    std::unique_ptr<TextModel> text_owner;
    std::atomic<Ort::Session*> image_session{nullptr};
    std::atomic<TextModel*> text_model{nullptr};

    std::mutex configuration_lock;
    // Set with release order after embed_threads is written; a thread that reads true with acquire
    // order may then read that plain int without the lock.
    std::atomic<bool> configured{false};
    int embed_threads = DEFAULT_EMBED_THREADS;
};

ServiceState& state() {
    static NeverDestroyed<ServiceState> s;
    return s.get();
}

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("utils.embedding_service");
    return logger;
}

std::string threads_label() {
    const int threads = _embed_threads();
    return threads == 0 ? std::string("auto") : std::to_string(threads);
}

// A model file put into a cache by hand has had no test run yet: it gets one before this
// process loads it, so that a crafted one cannot take the program down at every start.
void require_probe_passed(const fs::path& model, const fs::path& tokenizer_json, const std::string& which) {
    if (!_probing_before_loading()) return;
    if (auto failure = probe_in_child(model, tokenizer_json)) {
        throw std::runtime_error(which + " in " + paths::text(model.parent_path()) + " does not work: " + *failure);
    }
}

// The first check costs no lock once the model is there. The second, under the lock, catches a
// thread that waited while another one did the loading. When loading throws, the pointer stays
// null, so the next call tries again from the start.
TextModel& text_model() {
    ServiceState& s = state();
    if (TextModel* loaded = s.text_model.load(std::memory_order_acquire)) return *loaded;
    // Called before the try block, so a bad EMBED_THREADS reaches the caller as a configuration
    // error and is not recorded as a failure of the model.
    load_configuration();
    std::lock_guard lock(s.model_lock);
    if (TextModel* loaded = s.text_model.load(std::memory_order_acquire)) return *loaded;

    log()->info("Loading text embedding model: {}", TEXT_MODEL_NAME);
    fs::path snapshot;
    try {
        snapshot = _find_snapshot_dir(TEXT_MODEL_SLUG);
        require_probe_passed(snapshot / "model.onnx", snapshot / "tokenizer.json", "The text model");
        // A text query is followed at once by the search, which needs both cores: the text model's
        // threads must not keep spinning on them.
        Ort::Session session = _make_session(snapshot / "model.onnx", /*allow_spinning=*/false);
        tokenizer::Tokenizer tok = _load_tokenizer(snapshot / "tokenizer.json");
        // Published only once both have loaded: no thread sees the session without its tokenizer.
        s.text_owner = std::make_unique<TextModel>(TextModel{std::move(session), std::move(tok)});
    } catch (const std::exception& e) {
        // The snapshot path is still empty here when finding the directory was the step that
        // failed.
        _record_load_failure(TEXT_MODEL_SLUG, snapshot, e.what());
        throw;
    }
    // The release store comes after the owner is filled, so a thread that sees the pointer also
    // sees the finished model behind it.
    s.text_model.store(s.text_owner.get(), std::memory_order_release);
    log()->info("Text embedding model loaded (threads={})", threads_label());
    return *s.text_owner;
}

// The matrix holds its rows one after another, so it needs at least rows * EMBEDDING_DIM values:
// row 0 ends where row 1 starts, at index EMBEDDING_DIM. Each row is copied out and normalised by
// itself.
std::vector<Embedding> split_rows(std::vector<float> matrix, std::size_t rows) {
    std::vector<Embedding> result;
    result.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        Embedding row(matrix.begin() + static_cast<std::ptrdiff_t>(r * EMBEDDING_DIM),
                      matrix.begin() + static_cast<std::ptrdiff_t>((r + 1) * EMBEDDING_DIM));
        _normalise(row);
        result.push_back(std::move(row));
    }
    return result;
}

// Runs the vision model on `count` preprocessed images laid end to end in `pixels`.
std::vector<Embedding> run_vision(Ort::Session& session, std::vector<float>& pixels, std::size_t count) {
    const auto n = static_cast<int64_t>(count);
    std::vector<Ort::Value> inputs;
    // The shape puts the batch first, so `pixels` has to hold exactly `count` images.
    // embed_tensors checks the total, and append_image checks each image as it is added.
    inputs.push_back(onnx_runtime::tensor_view(pixels, {n, 3, kImageSide, kImageSide}));
    return split_rows(onnx_runtime::run_for_matrix(session, {"pixel_values"}, inputs, "image_embeds", n,
                                                   static_cast<int64_t>(EMBEDDING_DIM)),
                      count);
}

void append_image(std::vector<float>& pixels, const fs::path& image_path) {
    const std::vector<float> tensor = _preprocess_image(image_path);
    // Images are found by position alone: one of the wrong size would shift all those after it in
    // the batch.
    if (tensor.size() != kImageValues) {
        throw std::logic_error("preprocessing gave " + std::to_string(tensor.size()) + " values for '" +
                               paths::text(image_path) + "'");
    }
    pixels.insert(pixels.end(), tensor.begin(), tensor.end());
}

}  // namespace

// Parses EMBED_THREADS once and keeps the default when it is not set. A value that is refused
// leaves `configured` false, so later calls parse it again and throw again.
void load_configuration() {
    ServiceState& s = state();
    if (s.configured.load(std::memory_order_acquire)) return;
    std::lock_guard lock(s.configuration_lock);
    // Relaxed order is enough here because the mutex already orders this read after the write of
    // whichever thread held it before.
    if (s.configured.load(std::memory_order_relaxed)) return;
    int threads = DEFAULT_EMBED_THREADS;
    if (auto raw = config::env("EMBED_THREADS")) {
        const int64_t value = config::parse_whole_number("EMBED_THREADS", *raw);
        // The value is parsed as 64 bits; without this check the cast could silently turn
        // 4294967297 into 1.
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            throw config::ConfigError("EMBED_THREADS is out of range: '" + *raw + "'");
        }
        threads = static_cast<int>(value);
    }
    s.embed_threads = threads;
    s.configured.store(true, std::memory_order_release);
}

int _embed_threads() {
    load_configuration();
    return state().embed_threads;
}

// Follows the same steps as text_model and takes the same lock, so a first call for one model
// waits while the other is loading.
Ort::Session& _get_image_session() {
    ServiceState& s = state();
    if (Ort::Session* loaded = s.image_session.load(std::memory_order_acquire)) return *loaded;
    load_configuration();
    std::lock_guard lock(s.model_lock);
    if (Ort::Session* loaded = s.image_session.load(std::memory_order_acquire)) return *loaded;

    log()->info("Loading image embedding model: {}", IMAGE_MODEL_NAME);
    fs::path snapshot;
    try {
        snapshot = _find_snapshot_dir(IMAGE_MODEL_SLUG);
        require_probe_passed(snapshot / "model.onnx", {}, "The picture model");
        // Its threads run at the indexing worker's priority (see make_cpu_session), and sleep as
        // soon as a run ends: spinning took the core from the thread decoding the next image.
        s.image_owner = std::make_unique<Ort::Session>(onnx_runtime::make_cpu_session(
            snapshot / "model.onnx", _embed_threads(), /*allow_spinning=*/false, /*pool_priority_drop=*/10));
    } catch (const std::exception& e) {
        _record_load_failure(IMAGE_MODEL_SLUG, snapshot, e.what());
        throw;
    }
    s.image_session.store(s.image_owner.get(), std::memory_order_release);
    log()->info("Image embedding model loaded (threads={})", threads_label());
    return *s.image_owner;
}

Ort::Session& _get_text_session() {
    return text_model().session;
}

const tokenizer::Tokenizer& _get_tokenizer() {
    return text_model().tokenizer;
}

bool _image_model_loaded() { return state().image_session.load(std::memory_order_acquire) != nullptr; }

bool _text_model_loaded() { return state().text_model.load(std::memory_order_acquire) != nullptr; }

void load_models() {
    _get_image_session();
    _get_text_session();
}

Ort::Session _make_session(const fs::path& onnx_path, bool allow_spinning) {
    return onnx_runtime::make_cpu_session(onnx_path, _embed_threads(), allow_spinning);
}

// The fixed length set here is what embed_text_query relies on when it gives the model a shape of
// TEXT_CONTEXT_LENGTH.
tokenizer::Tokenizer _load_tokenizer(const fs::path& tokenizer_json) {
    tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_file(tokenizer_json);
    tok.enable_fixed_length(TEXT_CONTEXT_LENGTH);
    return tok;
}

std::vector<float> _preprocess_image(const fs::path& image_path) {
    return preprocess::preprocess_image(image_path);
}

// The buffer gets its full size up front and image i is written straight into its slot, image 2
// starting at 2 * kImageValues. The result has the layout embed_tensors expects.
std::vector<float> _preprocess_images(const std::vector<fs::path>& image_paths, preprocess::Decode decode) {
    std::vector<float> pixels(image_paths.size() * kImageValues);
    for (std::size_t i = 0; i < image_paths.size(); ++i) {
        preprocess::normalise_into(preprocess::preprocess_crop(image_paths[i], decode), pixels.data() + i * kImageValues);
    }
    return pixels;
}

std::vector<Embedding> embed_tensors(std::vector<float>& pixels, std::size_t count) {
    // Checked before the empty case, so a count of 0 with values left in `pixels` is an error,
    // while a truly empty batch returns without loading the model.
    if (pixels.size() != count * kImageValues) {
        throw std::invalid_argument("embed_tensors: " + std::to_string(pixels.size()) + " values for " +
                                    std::to_string(count) + " images");
    }
    if (count == 0) return {};
    return run_vision(_get_image_session(), pixels, count);
}

Embedding embed_image_file(const fs::path& image_path, preprocess::Decode decode) {
    Ort::Session& session = _get_image_session();  // a missing model fails before the file is read
    std::vector<float> pixels;
    // Full decoding goes through _preprocess_image, which takes no decode mode; the other modes
    // need the path that passes `decode` on.
    if (decode == preprocess::Decode::full) {
        pixels.reserve(kImageValues);
        append_image(pixels, image_path);
    } else {
        pixels = _preprocess_images({image_path}, decode);
    }
    // One image in gives one row out, so front() exists; the move takes it out of the temporary
    // list without a copy.
    return std::move(run_vision(session, pixels, 1).front());
}

// Results come back in the order of the paths. Ten paths with a batch size of 4 run as 4, 4 and 2.
// An exception from one picture ends the whole call, and the rows already computed are lost with
// it.
std::vector<Embedding> embed_image_batch(const std::vector<fs::path>& image_paths, std::size_t batch_size) {
    // With a size of 0 the loop below would never advance.
    if (batch_size == 0) throw std::invalid_argument("embed_image_batch: batch size must be at least 1");
    std::vector<Embedding> result;
    if (image_paths.empty()) return result;
    Ort::Session& session = _get_image_session();
    result.reserve(image_paths.size());
    std::vector<float> pixels;
    for (std::size_t start = 0; start < image_paths.size(); start += batch_size) {
        const std::size_t count = std::min(batch_size, image_paths.size() - start);
        // Clearing keeps the capacity, so later batches reuse the first one's memory.
        pixels.clear();
        pixels.reserve(count * kImageValues);
        for (std::size_t i = start; i < start + count; ++i) append_image(pixels, image_paths[i]);
        for (Embedding& row : run_vision(session, pixels, count)) result.push_back(std::move(row));
    }
    return result;
}

Embedding embed_text_query(std::string_view query) {
    TextModel& model = text_model();
    tokenizer::Encoding encoding = model.tokenizer.encode(query);
    // The shape below claims TEXT_CONTEXT_LENGTH values for both tensors, so both vectors must
    // really have that many.
    if (encoding.ids.size() != TEXT_CONTEXT_LENGTH || encoding.attention_mask.size() != TEXT_CONTEXT_LENGTH) {
        throw std::logic_error("tokenizer gave " + std::to_string(encoding.ids.size()) + " ids for a fixed length of " +
                               std::to_string(TEXT_CONTEXT_LENGTH));
    }
    const std::vector<int64_t> shape{1, static_cast<int64_t>(TEXT_CONTEXT_LENGTH)};
    std::vector<Ort::Value> inputs;
    inputs.push_back(onnx_runtime::tensor_view(encoding.ids, shape));
    inputs.push_back(onnx_runtime::tensor_view(encoding.attention_mask, shape));
    return std::move(split_rows(onnx_runtime::run_for_matrix(model.session, {"input_ids", "attention_mask"}, inputs,
                                                             "text_embeds", 1, static_cast<int64_t>(EMBEDDING_DIM)),
                                1)
                         .front());
}

// Divides by the Euclidean length: {3, 4} has the sum 25 and the norm 5, and becomes {0.6, 0.8}.
// The sum is kept in double so that adding many small squares loses less precision.
void _normalise(std::vector<float>& values) {
    double sum = 0.0;
    for (float v : values) sum += static_cast<double>(v) * v;
    const auto norm = static_cast<float>(std::sqrt(sum));
    // Written as a negation so that it catches NaN as well as 0; such a vector is left as it is.
    if (!(norm > 0.0f)) return;
    for (float& v : values) v /= norm;
}

// Builds the array by hand to get ", " between the numbers, where dumping a whole JSON array would
// write a bare comma: {0.5, -1} gives "[0.5, -1.0]". Widening a finite float to double is exact
// and its text reads back as the same double, so bytes_to_embedding restores the same float.
std::string embedding_to_bytes(const Embedding& embedding) {
    std::string text = "[";
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        if (i) text += ", ";
        text += nlohmann::json(static_cast<double>(embedding[i])).dump();
    }
    text += "]";
    return text;
}

Embedding bytes_to_embedding(std::string_view data) {
    // Without exceptions, malformed text yields a discarded value that is not an array, so it ends
    // in the same invalid_argument as valid JSON of another kind. An empty array gives an empty
    // embedding; the length is not compared with EMBEDDING_DIM.
    const nlohmann::json parsed = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) throw std::invalid_argument("embedding data is not a JSON array of numbers");
    Embedding embedding;
    embedding.reserve(parsed.size());
    for (const nlohmann::json& value : parsed) {
        if (!value.is_number()) throw std::invalid_argument("embedding data is not a JSON array of numbers");
        embedding.push_back(value.get<float>());
    }
    return embedding;
}

// Destroys the loaded models, so references from _get_image_session, _get_text_session or
// _get_tokenizer dangle afterwards and no embedding may be running. The pointers are cleared
// before their owners, and clearing `configured` makes the next use read EMBED_THREADS again.
void _reset_for_tests() {
    ServiceState& s = state();
    {
        std::lock_guard lock(s.model_lock);
        s.image_session.store(nullptr, std::memory_order_release);
        s.text_model.store(nullptr, std::memory_order_release);
        s.image_owner.reset();
        s.text_owner.reset();
    }
    _forget_load_failures();
    std::lock_guard lock(s.configuration_lock);
    s.embed_threads = DEFAULT_EMBED_THREADS;
    s.configured.store(false, std::memory_order_release);
}

}  // namespace larkmoor::embedding_service
