#pragma once
// CLIP embeddings of images and texts. The vision and text models are loaded once per process,
// at start-up or on first use, and then shared by every thread without a lock around inference.
// Log lines go to "utils.embedding_service".
#include "embed/model_files.h"
#include "embed/preprocess.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Ort {
struct Session;
}

namespace larkmoor::tokenizer {
class Tokenizer;
}

namespace larkmoor::embedding_service {

inline constexpr std::size_t EMBEDDING_DIM = 512;
inline constexpr std::size_t TEXT_CONTEXT_LENGTH = 77;  // tokens per text, padded or cut
inline constexpr std::size_t DEFAULT_BATCH_SIZE = 16;
inline constexpr int DEFAULT_EMBED_THREADS = 2;

// 512 float32 values of Euclidean length 1 (or all zero when the model said all zero).
using Embedding = std::vector<float>;

// Reads EMBED_THREADS (default 2; 0 lets the runtime choose) the first time it is called; later
// calls return at once. Throws config::ConfigError when it is not a whole number. Start-up calls
// it with the tool check; the loaders call it themselves when it has not run.
void load_configuration();

// The thread count each inference may use (0: the runtime's choice); loads the configuration.
int _embed_threads();

// The vision model's session, loaded on the first call; later calls return the same session
// without locking. A failed load (OsError "Cannot find model snapshot for <slug>", the runtime's
// Ort::Exception, ...) leaves the model unloaded, and the next call tries again.
Ort::Session& _get_image_session();

// The text model's session, loaded together with its tokenizer on the first call.
Ort::Session& _get_text_session();

// The text model's tokenizer (loads the text model like _get_text_session).
const tokenizer::Tokenizer& _get_tokenizer();

// Whether each model is loaded, without loading it or waiting for a load in progress.
bool _image_model_loaded();
bool _text_model_loaded();

// Loads the vision model, then the text model; throws the first failure.
void load_models();

// A new session for one model file with the configured thread count.
// `allow_spinning` false: the runtime's threads sleep right after a run (see make_cpu_session).
Ort::Session _make_session(const std::filesystem::path& onnx_path, bool allow_spinning = true);

// The tokenizer of `tokenizer_json`, set to give exactly TEXT_CONTEXT_LENGTH ids (padding with
// the tokenizer's default pad id, mask 0, and cutting longer texts).
tokenizer::Tokenizer _load_tokenizer(const std::filesystem::path& tokenizer_json);

// The [1, 3, 224, 224] float32 tensor of one image file (CLIP preprocessing), row-major.
// Throws image_codecs::ImageDecodeError for undecodable content and OsError (with the error
// number) when the file cannot be read.
std::vector<float> _preprocess_image(const std::filesystem::path& image_path);

// The tensors of several image files laid end to end ([n, 3, 224, 224]), decoded as `decode`
// says: the indexing pipelines decode large JPEGs at reduced scale (preprocess::Decode). Fails
// with the first failing image's failure, as _preprocess_image does.
std::vector<float> _preprocess_images(const std::vector<std::filesystem::path>& image_paths,
                                      preprocess::Decode decode);

// One embedding per image of `pixels`, which holds `count` tensors laid end to end, in one
// inference run. Loads the model first.
std::vector<Embedding> embed_tensors(std::vector<float>& pixels, std::size_t count);

// The embedding of one image file. The model is loaded before the file is read. `decode` says
// how the file is decoded (the exact full-size decode unless told otherwise).
Embedding embed_image_file(const std::filesystem::path& image_path,
                           preprocess::Decode decode = preprocess::Decode::full);

// One embedding per path, in path order: consecutive slices of `batch_size` paths, one inference
// run per slice. An empty list loads no model. Any failing image fails the whole call with that
// image's failure. Throws std::invalid_argument for a batch size of 0.
std::vector<Embedding> embed_image_batch(const std::vector<std::filesystem::path>& image_paths,
                                         std::size_t batch_size = DEFAULT_BATCH_SIZE);

// The embedding of a text, passed to the tokenizer as received.
Embedding embed_text_query(std::string_view query);

// Scales `values` to Euclidean length 1; an all-zero vector stays all zero.
void _normalise(std::vector<float>& values);

// The embedding as UTF-8 JSON text (an array of numbers), and back. bytes_to_embedding throws
// std::invalid_argument for anything but a JSON array of numbers.
std::string embedding_to_bytes(const Embedding& embedding);
Embedding bytes_to_embedding(std::string_view data);

// Tests only: forgets both models, the tokenizer, load failures and the configuration, as in a
// fresh process.
// No other thread may be using a session.
void _reset_for_tests();

}  // namespace larkmoor::embedding_service
