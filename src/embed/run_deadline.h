#pragma once
// A deadline for each inference run: one watchdog thread tells the runtime to stop a run that
// is still going when its time is up (the runtime checks between operators, loops included),
// so that no model can keep a thread, and whoever waits for it, for ever.
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdint>

namespace larkmoor::onnx_runtime {

// Generous for a slow two-core machine under load: a batch of 16 full-size images takes seconds.
inline constexpr std::chrono::milliseconds DEFAULT_RUN_DEADLINE{60'000};

// While it lives, `options` is told to terminate once `deadline` has passed.
class RunDeadline {
public:
    RunDeadline(Ort::RunOptions& options, std::chrono::milliseconds deadline);
    ~RunDeadline();
    RunDeadline(const RunDeadline&) = delete;
    RunDeadline& operator=(const RunDeadline&) = delete;

    // Whether the watchdog stopped the run.
    bool expired() const;

private:
    std::uint64_t id_;
};

// The deadline of every run from now on (tests shorten it); DEFAULT_RUN_DEADLINE unless set.
std::chrono::milliseconds run_deadline();
void _set_run_deadline_for_tests(std::chrono::milliseconds deadline);

}  // namespace larkmoor::onnx_runtime
