#pragma once
// ONNX Runtime plumbing shared by the model loaders: the one process-wide environment, CPU-only
// sessions, and runs that ask for exactly one named float output.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace larkmoor::onnx_runtime {

// The runtime environment of this process; built on first use, never destroyed.
Ort::Env& process_env();

// A session for `model_path` on the CPU provider alone with every graph optimisation. With
// `intra_op_threads` other than 0 one inference uses that many intra-operator threads (the runtime
// judges other values) and one inter-operator thread; 0 leaves both counts to the runtime.
// Without `allow_spinning` the intra-operator threads sleep as soon as a run ends instead of
// spinning on the cores for a while. With `pool_priority_drop` the session's own threads run that
// many niceness levels lower than normal, like the background work that mostly calls it: a pool
// thread at a higher priority than its caller finishes its share of every operator early and
// then idles while the caller shares its core with other background work.
Ort::Session make_cpu_session(const std::filesystem::path& model_path, int intra_op_threads,
                              bool allow_spinning = true, int pool_priority_drop = 0);

// A tensor over the caller's data, which must outlive it.
Ort::Value tensor_view(std::span<float> data, const std::vector<int64_t>& shape);
Ort::Value tensor_view(std::span<int64_t> data, const std::vector<int64_t>& shape);

// The names of the session's inputs, in order.
std::vector<std::string> input_names(Ort::Session& session);

// Runs `session` and returns the output `output_name` in row-major order. Only that output is
// computed. Throws std::runtime_error unless it is a float tensor of shape [rows, columns] of finite
// values, and when the run outlasts run_deadline() (it is then stopped).
std::vector<float> run_for_matrix(Ort::Session& session, const std::vector<const char*>& input_names,
                                  const std::vector<Ort::Value>& inputs, const char* output_name, int64_t rows,
                                  int64_t columns);

}  // namespace larkmoor::onnx_runtime
