#include "embed/onnx_runtime.h"

#include "core/never_destroyed.h"
#include "embed/run_deadline.h"
#include "platform/environment.h"
#include "platform/runtime_prerequisites.h"
#include "platform/thread_priority.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <sstream>
#include <stdexcept>
#include <string>

namespace larkmoor::onnx_runtime {
namespace {

// Where the runtime's library is loaded on first use rather than at start, its API is fetched
// here, after checking that the library can load at all; elsewhere it is there from the start.
void ensure_api() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (Ort::Global<void>::api_ != nullptr) return;
        if (auto missing = runtime_prerequisites::missing_for_inference()) throw std::runtime_error(*missing);
        Ort::Global<void>::api_ = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    });
    if (Ort::Global<void>::api_ == nullptr) {
        throw std::runtime_error(runtime_prerequisites::missing_for_inference().value_or("ONNX Runtime cannot be loaded"));
    }
}

const Ort::MemoryInfo& cpu_memory() {
    ensure_api();
    static NeverDestroyed<Ort::MemoryInfo> memory(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU));
    return memory.get();
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << ']';
    return out.str();
}

// Nothing about the user's library may leave the machine, and nothing may be written outside our
// data directory: the runtime's usage reporting is switched off before the runtime starts it
// (the switch must be in the environment by then; the API call alone comes too late).
Ort::Env make_env() {
    environment::set_variable("ORT_DISABLE_TELEMETRY", "1", true);
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "larkmoor");
    env.DisableTelemetryEvents();
    return env;
}

// Pool threads made by us rather than by the runtime, so that they can lower their priority
// before they start working. The creation options carry the number of levels to drop.
OrtCustomThreadHandle create_pool_thread(void* options, OrtThreadWorkerFn work, void* param) {
    const int drop = *static_cast<const int*>(options);
    auto* thread = new std::thread([drop, work, param] {
        platform::lower_this_thread_priority(drop);
        work(param);
    });
    return reinterpret_cast<OrtCustomThreadHandle>(thread);
}

void join_pool_thread(OrtCustomThreadHandle handle) {
    auto* thread = reinterpret_cast<std::thread*>(const_cast<OrtCustomHandleType*>(handle));
    thread->join();
    delete thread;
}

}  // namespace

Ort::Env& process_env() {
    ensure_api();
    // Sessions hold on to the environment, and are themselves kept for the life of the process.
    static NeverDestroyed<Ort::Env> env(make_env());
    return env.get();
}

Ort::Session make_cpu_session(const std::filesystem::path& model_path, int intra_op_threads, bool allow_spinning,
                              int pool_priority_drop) {
    ensure_api();
    Ort::SessionOptions options;
    if (!allow_spinning) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    if (pool_priority_drop > 0) {
        // The runtime hands this to create_pool_thread whenever it starts a thread, for as long
        // as the session lives; sessions live as long as the process.
        options.SetCustomCreateThreadFn(create_pool_thread);
        options.SetCustomThreadCreationOptions(new int(pool_priority_drop));
        options.SetCustomJoinThreadFn(join_pool_thread);
    }
    if (intra_op_threads != 0) {
        options.SetIntraOpNumThreads(intra_op_threads);
        options.SetInterOpNumThreads(1);
    }
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // No provider is appended: the CPU provider is then the only one.
    return Ort::Session(process_env(), model_path.c_str(), options);
}

Ort::Value tensor_view(std::span<float> data, const std::vector<int64_t>& shape) {
    return Ort::Value::CreateTensor<float>(cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

Ort::Value tensor_view(std::span<int64_t> data, const std::vector<int64_t>& shape) {
    return Ort::Value::CreateTensor<int64_t>(cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

std::vector<std::string> input_names(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
        names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    }
    return names;
}

std::vector<float> run_for_matrix(Ort::Session& session, const std::vector<const char*>& input_names,
                                  const std::vector<Ort::Value>& inputs, const char* output_name, int64_t rows,
                                  int64_t columns) {
    if (input_names.size() != inputs.size()) throw std::invalid_argument("run_for_matrix: one name per input");
    const char* output_names[] = {output_name};
    Ort::RunOptions run_options;
    std::vector<Ort::Value> outputs;
    {
        const auto deadline = run_deadline();
        const RunDeadline watched(run_options, deadline);
        try {
            outputs = session.Run(run_options, input_names.data(), inputs.data(), inputs.size(), output_names, 1);
        } catch (const Ort::Exception&) {
            if (!watched.expired()) throw;
            const auto ms = deadline.count();
            throw std::runtime_error("the model did not finish within " +
                                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                                     ", so its run was stopped");
        }
    }
    if (outputs.size() != 1 || !outputs[0].IsTensor()) {
        throw std::runtime_error(std::string("model output '") + output_name + "' is not a tensor");
    }
    const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape != std::vector<int64_t>{rows, columns}) {
        throw std::runtime_error(std::string("model output '") + output_name + "' has shape " + shape_text(shape) +
                                 ", expected float32 " + shape_text({rows, columns}));
    }
    const float* data = outputs[0].GetTensorData<float>();
    std::vector<float> values(data, data + rows * columns);
    // A NaN would be stored as a vector that matches nothing and answered as a score of null.
    for (float v : values) {
        if (!std::isfinite(v)) {
            throw std::runtime_error(std::string("model output '") + output_name + "' holds values that are not finite numbers");
        }
    }
    return values;
}

}  // namespace larkmoor::onnx_runtime
