#pragma once
// Keeping the indexing worker from taking its next id, for work that must not meet the worker
// half-way (a reset of the whole index).
#include <optional>

namespace larkmoor::indexer {

// Keeps the worker from taking its next id for as long as it lives.
class WorkerHold {
public:
    WorkerHold(WorkerHold&& other) noexcept;
    WorkerHold& operator=(WorkerHold&&) = delete;
    ~WorkerHold();

private:
    WorkerHold();
    friend std::optional<WorkerHold> hold_worker_if_idle();
    bool active_ = false;
};

// A hold on the worker, when no media is being processed at this moment; nothing while one is.
// The test and the hold are one step under the queue's lock, under which the worker also takes
// an id and names it current, so no id can slip in between.
std::optional<WorkerHold> hold_worker_if_idle();

}  // namespace larkmoor::indexer
