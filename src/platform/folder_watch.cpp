#include "platform/folder_watch.h"

#include "core/logging.h"
#include "platform/paths.h"

namespace larkmoor::folder_watch {
namespace {

// How far back a repeat is looked for: enough for a file written in pieces, and a large batch
// (a folder moved in) stays linear.
constexpr std::size_t kLookBack = 64;

// Whether `earlier` says something about `path` that a later change must not be folded into.
bool concerns(const Event& earlier, const std::string& path) {
    if (earlier.path == path) return true;
    return earlier.kind != Kind::changed && paths::is_inside(path, earlier.path);
}

}  // namespace

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::changed: return "changed";
        case Kind::removed: return "removed";
        case Kind::renamed_from: return "renamed_from";
        case Kind::renamed_to: return "renamed_to";
        case Kind::rescan: return "rescan";
    }
    return "?";
}

void append_collapsed(std::vector<Event>& batch, Event event) {
    if (event.kind == Kind::rescan) {
        // The whole root is looked at once the batch is handled: once is enough.
        for (const auto& earlier : batch) {
            if (earlier == event) return;
        }
    } else if (event.kind == Kind::changed) {
        const std::size_t stop = batch.size() > kLookBack ? batch.size() - kLookBack : 0;
        for (std::size_t i = batch.size(); i > stop; --i) {
            const Event& earlier = batch[i - 1];
            if (earlier.root != event.root) continue;
            if (earlier.kind == Kind::rescan) break;
            if (!concerns(earlier, event.path)) continue;
            if (earlier.kind == Kind::changed && earlier.path == event.path) return;
            break;
        }
    }
    batch.push_back(std::move(event));
}

void deliver_batch(const Callback& on_events, const std::vector<Event>& batch) {
    if (batch.empty()) return;
    try {
        on_events(batch);
    } catch (const std::exception& e) {
        logging::log_failure(logging::lasting("platform.folder_watch"), spdlog::level::err,
                             "Handling folder events failed", e);
    }
}

}  // namespace larkmoor::folder_watch
