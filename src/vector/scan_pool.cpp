#include "vector/scan_pool.h"

#include "core/logging.h"
#include "platform/usable_cpus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace larkmoor::vector_store {
namespace {

struct Job {
    const std::function<void(std::size_t, std::size_t)>* work;
    std::size_t pieces;
    std::size_t max_helpers;
    std::atomic<std::size_t> next{0};
    std::size_t helpers = 0;  // joined so far; guarded by the pool's mutex
    std::size_t active = 0;   // helpers still working; guarded by the pool's mutex
};

void drain(Job& job, std::size_t participant) {
    for (std::size_t p = job.next.fetch_add(1, std::memory_order_relaxed); p < job.pieces;
         p = job.next.fetch_add(1, std::memory_order_relaxed)) {
        (*job.work)(participant, p);
    }
}

class Pool {
public:
    explicit Pool(std::size_t threads) {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    std::size_t size() const { return threads_.size(); }

    void run(Job& job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&job);
        }
        if (job.max_helpers == 1) wake_.notify_one();
        else wake_.notify_all();
        drain(job, 0);
        std::unique_lock lock(mutex_);
        // No helper may join once the caller is done; those that did are waited for.
        queue_.erase(std::remove(queue_.begin(), queue_.end(), &job), queue_.end());
        done_.wait(lock, [&] { return job.active == 0; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Job& job = *queue_.front();
            const std::size_t participant = ++job.helpers;
            ++job.active;
            if (job.helpers == job.max_helpers) queue_.pop_front();
            lock.unlock();
            try {
                drain(job, participant);
            } catch (const std::exception& e) {
                // Scoring does not throw; if it ever does, the search goes on without this thread.
                logging::get("utils.vector_store")->error("Search thread failed: {}", e.what());
            }
            lock.lock();
            if (--job.active == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::mutex g_pool_mutex;
std::shared_ptr<Pool> g_pool;  // guarded by g_pool_mutex; made on first use
std::size_t g_participants = 0;  // 0: as many as there are CPUs this process may use
std::atomic<std::size_t> g_min_rows{kMinRowsPerWorker};

std::shared_ptr<Pool> pool() {
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool) {
        // One thread fewer than participants: the caller of each search works too.
        const std::size_t participants = g_participants ? g_participants : platform::usable_cpu_count();
        g_pool = std::make_shared<Pool>(std::max<std::size_t>(participants, 1) - 1);
    }
    return g_pool;
}

}  // namespace

std::size_t scan_participants() { return pool()->size() + 1; }

std::size_t scan_min_rows_per_participant() { return g_min_rows.load(std::memory_order_relaxed); }

void set_scan_split(std::size_t participants, std::size_t min_rows_per_participant) {
    g_min_rows.store(std::max<std::size_t>(min_rows_per_participant, 1), std::memory_order_relaxed);
    std::shared_ptr<Pool> former;
    {
        std::lock_guard lock(g_pool_mutex);
        g_participants = participants;
        former = std::move(g_pool);
    }
    // A search still running on the former pool keeps it alive; its threads end with it.
}

void run_in_pool(std::size_t pieces, std::size_t participants,
                 const std::function<void(std::size_t participant, std::size_t piece)>& work) {
    const std::shared_ptr<Pool> threads = pool();
    participants = std::min({participants, pieces, threads->size() + 1});
    if (participants <= 1) {
        for (std::size_t p = 0; p < pieces; ++p) work(0, p);
        return;
    }
    Job job;
    job.work = &work;
    job.pieces = pieces;
    job.max_helpers = participants - 1;
    threads->run(job);
}

}  // namespace larkmoor::vector_store
