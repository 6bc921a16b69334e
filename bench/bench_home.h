#pragma once
// Set-up shared by the benchmarks that run the application's own code on a private data
// directory: a temporary folder that goes away with the run, the model caches they read, and a
// HOME whose model cache points at one of them.
#include "core/config.h"
#include "embed/model_files.h"
#include "platform/user_dirs.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace larkmoor::bench {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix)
        : path_(fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Benchmarks are built into <build>/bench; their generated models live beside it.
inline fs::path build_dir() { return user_dirs::executable_dir().parent_path(); }

enum class Models {
    vit_b32,  // ViT-B/32's shapes with random weights (about 580 MB): realistic inference cost
    small,    // the tiny test models: for measurements that leave the model's cost out
};

// The model cache of that kind: the directory an environment variable names, or one in the build
// directory made by scripts/make_test_models.py when missing (never committed).
inline fs::path model_cache(Models kind) {
    const bool big = kind == Models::vit_b32;
    const char* chosen = std::getenv(big ? "LARKMOOR_BENCH_MODELS" : "LARKMOOR_BENCH_SMALL_MODELS");
    const fs::path dir = chosen ? fs::path(chosen) : build_dir() / (big ? "models-vitb32" : "models-small");
    if (fs::exists(dir / embedding_service::IMAGE_MODEL_SLUG) && fs::exists(dir / embedding_service::TEXT_MODEL_SLUG)) {
        return dir;
    }
    const std::string command = std::string("/usr/bin/python3 '") + LARKMOOR_SOURCE_DIR +
                                "/scripts/make_test_models.py' " + (big ? "--vit-b32 '" : "'") + dir.string() + "'";
    std::fprintf(stderr, "making benchmark models: %s\n", command.c_str());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the benchmark models");
    return dir;
}

// Makes `home` this process's HOME, with `models` as its model cache. Children started later
// inherit it.
inline void use_home(const fs::path& home, const fs::path& models) {
    fs::create_directories(home / ".larkmoor");
    fs::create_directory_symlink(fs::absolute(models), home / ".larkmoor" / "fastembed_cache");
    ::setenv("HOME", home.c_str(), 1);
}

// The positive whole numbers among the arguments, in order. Anything else is passed over, such
// as the --benchmark_* flags scripts/run_benchmarks.sh gives every benchmark.
inline std::vector<long> count_arguments(int argc, char** argv) {
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const long value = std::strtol(argv[i], &end, 10);
        if (end != argv[i] && *end == '\0' && value > 0) counts.push_back(value);
    }
    return counts;
}

inline double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Wall-clock and CPU seconds (all of this process's threads) of one piece of work.
struct Span {
    double wall = 0, cpu = 0;
};

template <class Fn>
Span measure_span(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    fn();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            process_cpu_seconds() - cpu_start};
}

// Runs `fn` on a thread lowered as the indexing worker lowers itself, so that a busy machine
// slows what is compared with indexing as much as indexing.
template <class Fn>
void at_worker_priority(Fn&& fn) {
    std::exception_ptr failure;
    std::thread([&] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        (void)::setpriority(PRIO_PROCESS, tid, ::getpriority(PRIO_PROCESS, tid) + 10);
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace larkmoor::bench
