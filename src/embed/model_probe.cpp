/*
 * Puts a model through one run on a fixed input and reports whether it worked, with a parent side
 * and a child side. In the parent, probe_in_child checks the remembered passes, starts the tool
 * and turns its exit code, output or exception into nothing or a reason. In the child,
 * run_probe_command limits memory, runs the vision or text test and returns the line the parent
 * searches for. The program path and the passes share one mutex, which is not held while the child
 * runs.
 */
#include "embed/model_probe.h"

#include "core/config.h"
#include "embed/embedding_service.h"
#include "embed/onnx_runtime.h"
#include "embed/preprocess.h"
#include "embed/tokenizer.h"
#include "platform/file_identity.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_limits.h"
#include "platform/user_dirs.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

namespace larkmoor::embedding_service {
namespace fs = std::filesystem;

namespace {

// Both sides depend on this text: run_probe_command returns it and run_child looks for it in the
// child's stdout.
constexpr const char* kPassed = "probe passed";
// Has to match how the tool begins its error lines on stderr; otherwise failure_reason finds
// nothing and only the exit status is reported.
constexpr const char* kErrorPrefix = "larkmoor-tool: error: ";
constexpr auto kDim = static_cast<int64_t>(EMBEDDING_DIM);

struct ProbeState {
    std::mutex mutex;
    fs::path program;
    // Identities of the files of each test run that passed.
    std::set<std::vector<std::int64_t>> passed;
};

// Never deleted, so no destructor runs at exit while another thread may still be using the mutex
// or the set.
ProbeState& probe_state() {
    static ProbeState* s = new ProbeState;  // used until the process ends
    return *s;
}

std::atomic<bool> g_probe_before_loading{false};

fs::path probe_program() {
    {
        std::lock_guard lock(probe_state().mutex);
        if (!probe_state().program.empty()) return probe_state().program;
    }
    return user_dirs::executable_dir() / platform::executable_file_name("larkmoor-tool");
}

// What names these files as they are now; empty when one cannot be looked at.
std::vector<std::int64_t> identity_of(const std::vector<fs::path>& files) {
    // Each file adds four numbers, so a picture model's key has 4 and a text model's 8, and a pass
    // of one kind cannot answer for the other. An empty key means the result must not be
    // remembered.
    std::vector<std::int64_t> key;
    for (const auto& file : files) {
        const auto identity = regular_file_identity(file);
        if (!identity) return {};
        key.insert(key.end(), {static_cast<std::int64_t>(identity->device), static_cast<std::int64_t>(identity->inode),
                               identity->size, identity->modified_ns});
    }
    return key;
}

// What the child said last about its failure, without the tool's prefix.
std::string failure_reason(const std::string& stderr_text) {
    std::string reason;
    std::size_t start = 0;
    while (start < stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', start);
        if (end == std::string::npos) end = stderr_text.size();
        const std::string line = stderr_text.substr(start, end - start);
        // Later matches overwrite earlier ones, so the last error line wins; lines without the
        // prefix are ignored.
        if (line.rfind(kErrorPrefix, 0) == 0) reason = line.substr(std::char_traits<char>::length(kErrorPrefix));
        start = end + 1;
    }
    return reason;
}

// Divides by 1048576 and rounds down: 4ull << 30 bytes gives "4096 MB".
std::string mb(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

std::optional<std::string> run_child(const process::Command& probe_args) {
    process::Command command{paths::text(probe_program()), "probe-model"};
    command.insert(command.end(), probe_args.begin(), probe_args.end());
    process::Options options;
    options.timeout = probe_time_limit();
    options.end_with_parent = true;
    options.kill_grace = std::chrono::milliseconds(0);
    options.env["EMBED_THREADS"] = "1";
    try {
        const process::Result result = process::run(command, options);
        // Exit code 0 alone is not a pass: a program that ends normally without printing the line
        // is reported below as a failure.
        if (result.exit_code == 0 && result.stdout_text.find(kPassed) != std::string::npos) return std::nullopt;
        // Negative codes are taken as signals, so -9 reads "signal 9". Memory is offered only as a
        // possible cause, because a signal can have others.
        if (result.exit_code < 0) {
            return "its test run ended with signal " + std::to_string(-result.exit_code) +
                   " (it may need more memory than the " + mb(PROBE_MEMORY_LIMIT_BYTES) + " allowed)";
        }
        std::string reason = failure_reason(result.stderr_text);
        if (reason.empty()) reason = "its test run failed with exit status " + std::to_string(result.exit_code);
        return reason;
    } catch (const process::TimeoutExpired&) {
        return "its test run did not finish within " + std::to_string(probe_time_limit().count() / 1000) + " s";
    } catch (const std::exception& e) {
        return std::string("its test run could not be started: ") + e.what();
    }
}

void require_input(Ort::Session& session, const char* name) {
    const auto inputs = onnx_runtime::input_names(session);
    if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) {
        throw std::runtime_error(std::string("it has no input named ") + name);
    }
}

}  // namespace

std::chrono::milliseconds probe_time_limit() {
    if (auto raw = config::env("MODEL_PROBE_SECONDS")) {
        // Zero and negative settings are raised to one second, so the limit cannot be switched off
        // this way.
        const auto seconds = std::max<std::int64_t>(1, config::parse_whole_number("MODEL_PROBE_SECONDS", *raw));
        return std::chrono::seconds(seconds);
    }
    return DEFAULT_PROBE_TIME_LIMIT;
}

std::optional<std::string> probe_in_child(const fs::path& model_onnx, const fs::path& tokenizer_json) {
    const bool text = !tokenizer_json.empty();
    std::vector<fs::path> files{model_onnx};
    if (text) files.push_back(tokenizer_json);
    // Taken before the run: if a file is replaced meanwhile, the pass is stored under the old
    // identity and the new file still gets its own test.
    const auto key = identity_of(files);
    {
        std::lock_guard lock(probe_state().mutex);
        // The lock is released before the child starts, so two threads asking about the same files
        // at once may both run the test; the set simply ignores the second insert.
        if (!key.empty() && probe_state().passed.count(key)) return std::nullopt;
    }
    process::Command args{text ? "text" : "vision", paths::text(model_onnx)};
    if (text) args.push_back(paths::text(tokenizer_json));
    auto failure = run_child(args);
    // Failures are not remembered, so a model that timed out on a busy machine is tried again at
    // the next call.
    if (!failure && !key.empty()) {
        std::lock_guard lock(probe_state().mutex);
        probe_state().passed.insert(key);
    }
    return failure;
}

// Only stores the flag; probe_in_child does not look at it, so callers must ask
// _probing_before_loading themselves.
void probe_models_before_loading(bool probe) { g_probe_before_loading = probe; }

bool _probing_before_loading() { return g_probe_before_loading; }

std::string run_probe_command(const std::vector<std::string>& args) {
    const bool vision = args.size() == 2 && args[0] == "vision";
    const bool text = args.size() == 3 && args[0] == "text";
    if (!vision && !text) throw std::invalid_argument("probe-model takes 'vision MODEL' or 'text MODEL TOKENIZER'");
    // Comes before the model is touched so that loading counts against the limit too. It applies
    // to the whole process, so this function belongs in the child and not in the main program.
    platform::limit_own_memory(PROBE_MEMORY_LIMIT_BYTES);
    // Only std::bad_alloc is reworded, since its own text would not mention the limit; other
    // exceptions pass through unchanged.
    try {
        if (vision) probe_vision_model(args[1]);
        else probe_text_model(args[1], args[2]);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("it needs more than the " + mb(PROBE_MEMORY_LIMIT_BYTES) +
                                 " of memory a test run may use");
    }
    return std::string(kPassed) + "\n";
}

void probe_vision_model(const fs::path& model_onnx) {
    Ort::Session session = onnx_runtime::make_cpu_session(model_onnx, 1);
    require_input(session, "pixel_values");
    // Zeros after normalisation: a plain picture in CLIP's mean colour.
    std::vector<float> pixels(preprocess::kTensorSize, 0.0f);
    std::vector<Ort::Value> inputs;
    inputs.push_back(onnx_runtime::tensor_view(pixels, {1, 3, preprocess::kInputSize, preprocess::kInputSize}));
    // The matrix is dropped: the test is whether this call throws when asked for one row of kDim
    // values.
    onnx_runtime::run_for_matrix(session, {"pixel_values"}, inputs, "image_embeds", 1, kDim);
}

void probe_text_model(const fs::path& model_onnx, const fs::path& tokenizer_json) {
    // Loaded before the session, so a broken tokenizer is reported without first loading the
    // model.
    const tokenizer::Tokenizer tok = _load_tokenizer(tokenizer_json);
    Ort::Session session = onnx_runtime::make_cpu_session(model_onnx, 1);
    require_input(session, "input_ids");
    require_input(session, "attention_mask");
    tokenizer::Encoding encoding = tok.encode("a photo of a dog on the beach");
    // One row of TEXT_CONTEXT_LENGTH entries, shared by both tensors, so encode must yield exactly
    // that many ids and mask values.
    const std::vector<int64_t> shape{1, static_cast<int64_t>(TEXT_CONTEXT_LENGTH)};
    std::vector<Ort::Value> inputs;
    inputs.push_back(onnx_runtime::tensor_view(encoding.ids, shape));
    inputs.push_back(onnx_runtime::tensor_view(encoding.attention_mask, shape));
    onnx_runtime::run_for_matrix(session, {"input_ids", "attention_mask"}, inputs, "text_embeds", 1, kDim);
}

void _set_probe_program_for_tests(fs::path program) {
    std::lock_guard lock(probe_state().mutex);
    probe_state().program = std::move(program);
    // Earlier passes were judged by the previous program, so they must not count for the new one.
    probe_state().passed.clear();
}

}  // namespace larkmoor::embedding_service
