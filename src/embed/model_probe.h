#pragma once
// A test run of a model file before the program takes it: the model is loaded as the loaders
// load it and one input goes through it; the output must be finite and of the embedding's shape.
// The run happens in a process of its own (`larkmoor-tool probe-model`) with a memory limit and a
// time limit: a crafted model that exhausts the memory or never finishes ends that process, not
// the program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::embedding_service {

// A real CLIP ViT-B/32 model runs its test in seconds with about 1.5 GB of address space; a slow
// two-core machine under load gets plenty of room beyond that.
inline constexpr std::uint64_t PROBE_MEMORY_LIMIT_BYTES = 4ull << 30;
inline constexpr std::chrono::seconds DEFAULT_PROBE_TIME_LIMIT{120};

// The time limit: MODEL_PROBE_SECONDS when set (a whole number of seconds, at least 1), else
// DEFAULT_PROBE_TIME_LIMIT.
std::chrono::milliseconds probe_time_limit();

// Runs the test of a picture model (`tokenizer_json` empty) or a text model in a child process.
// Nothing when it passed, else the reason. A pass is remembered for these files as they are now
// (device, inode, size, modification time), so the same files are not run again in this process.
std::optional<std::string> probe_in_child(const std::filesystem::path& model_onnx,
                                          const std::filesystem::path& tokenizer_json = {});

// From now on each loader runs probe_in_child on a model before it loads it, and a model that
// fails stays unloaded with the reason (the program sets this at start; tests and the command-
// line tool load without it).
void probe_models_before_loading(bool probe = true);
bool _probing_before_loading();

// The test itself, in the child: `args` are "vision MODEL" or "text MODEL TOKENIZER". Limits the
// process's memory, runs the model and returns the line that tells the parent it passed; throws
// the failure otherwise.
std::string run_probe_command(const std::vector<std::string>& args);

// In-process, for the child: throw with the reason when the model fails its run
// (std::runtime_error, Ort::Exception, tokenizer::TokenizerLoadError, OsError).
void probe_vision_model(const std::filesystem::path& model_onnx);
void probe_text_model(const std::filesystem::path& model_onnx, const std::filesystem::path& tokenizer_json);

// The executable that runs probes: larkmoor-tool beside the running program unless tests name
// another; empty restores that. Also forgets the remembered passes.
void _set_probe_program_for_tests(std::filesystem::path program);

}  // namespace larkmoor::embedding_service
