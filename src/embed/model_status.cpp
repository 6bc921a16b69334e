/*
 * Derives a model's state from a chain of checks in which the first match decides: loaded, not
 * found, file absent, failure on record, else available. Loaders feed the failure map through
 * _record_load_failure, and status_of reads it under the same mutex. The answer is not cached, so
 * the disk is looked at on each call unless the model is loaded.
 */
#include "embed/model_status.h"

#include "embed/embedding_service.h"
#include "embed/model_files.h"
#include "platform/paths.h"

#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace larkmoor::embedding_service {
namespace {

namespace fs = std::filesystem;

// Kept apart from the loaders' lock, which is held for the seconds a load takes.
struct LoadFailure {
    // Compared with the snapshot found now; an empty path never matches one.
    fs::path snapshot;
    std::string message;
};
std::mutex g_failures_mutex;
std::map<std::string, LoadFailure> g_failures;  // by model slug

constexpr std::size_t kMaxMessage = 300;

std::string shortened(std::string text) {
    // The dots count towards the limit: 301 characters become the first 297 plus "...".
    if (text.size() > kMaxMessage) text = text.substr(0, kMaxMessage - 3) + "...";
    return text;
}

ModelStatus status_of(const std::string& slug, bool loaded, const std::vector<const char*>& needed_files) {
    if (loaded) return {ModelState::ready, std::nullopt};
    std::optional<SnapshotLocation> found;
    try {
        found = _locate_snapshot_dir(slug, _candidate_cache_roots());
    } catch (const std::exception& e) {
        // A search that throws, for example on an unreadable refs/main, becomes a status, so a
        // polling caller gets an answer and not an exception.
        return {ModelState::failed, shortened(e.what())};
    }
    if (!found) {
        return {ModelState::missing, "Not found: " + paths::text(user_model_cache_dir() / slug / "snapshots")};
    }
    for (const char* name : needed_files) {
        const fs::path file = found->path / name;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return {ModelState::missing, "Not found: " + paths::text(file)};
    }
    std::lock_guard lock(g_failures_mutex);
    // A failure recorded for one snapshot stops counting once the search finds another, which then
    // shows as available.
    if (auto it = g_failures.find(slug); it != g_failures.end() && it->second.snapshot == found->path) {
        return {ModelState::failed, shortened(it->second.message)};
    }
    return {ModelState::available, std::nullopt};
}

}  // namespace

const char* model_state_name(ModelState state) {
    switch (state) {
        case ModelState::ready: return "ready";
        case ModelState::available: return "available";
        case ModelState::missing: return "missing";
        case ModelState::failed: return "failed";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

ModelStatus image_model_status() { return status_of(IMAGE_MODEL_SLUG, _image_model_loaded(), {"model.onnx"}); }

ModelStatus text_model_status() {
    return status_of(TEXT_MODEL_SLUG, _text_model_loaded(), {"model.onnx", "tokenizer.json"});
}

void _record_load_failure(const std::string& model_slug, const fs::path& snapshot, const std::string& message) {
    std::lock_guard lock(g_failures_mutex);
    // Replaces any earlier failure of this slug, so only the latest is kept.
    g_failures[model_slug] = LoadFailure{snapshot, message};
}

void _forget_load_failures() {
    std::lock_guard lock(g_failures_mutex);
    g_failures.clear();
}

}  // namespace larkmoor::embedding_service
