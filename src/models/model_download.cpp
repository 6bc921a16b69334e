/*
 * Fetches whichever of the two models is not yet in place and publishes progress in one
 * process-wide status record. start_download (background) and run_download (calling thread) both
 * reset that record with begin and then enter run_guarded, which holds the installation lock,
 * calls download and turns its exceptions into a final state. download asks the hub about the
 * needed files, checks disk space, fetches, test-runs the models, installs snapshots and loads
 * them, in that order. Pollers read copies of the record under a separate, briefly held lock.
 */
#include "models/model_download.h"

#include "core/config.h"
#include "core/logging.h"
#include "embed/embedding_service.h"
#include "embed/model_files.h"
#include "embed/model_status.h"
#include "models/cache_layout.h"
#include "models/download_failure.h"
#include "models/file_fetch.h"
#include "models/hub_files.h"
#include "models/hub_manifest.h"
#include "models/model_vetting.h"
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace larkmoor::models {
namespace fs = std::filesystem;
namespace es = embedding_service;

namespace {

spdlog::logger& log() { return logging::lasting("utils.model_download"); }

// Room left beside the files, so that the download never fills the disk to the last byte.
constexpr std::int64_t kSpareBytes = 64LL << 20;

// `installation` is held for a whole run, `mutex` just for short accesses to `status` and
// `installed_handler`. Where both are held, `installation` is taken first. `mutex` is not
// recursive, so code holding it must not call set_file, snapshot or finish, which lock it
// themselves. `cancel` is atomic because the running download polls it without a lock.
struct Shared {
    std::mutex installation;
    std::mutex mutex;
    DownloadStatus status;
    std::atomic<bool> cancel{false};
    std::function<void()> installed_handler;
};

DownloadStatus initial_status();

// Never destroyed: a download may still run while the process exits.
Shared& shared() {
    static Shared* instance = [] {
        auto* created = new Shared;
        created->status = initial_status();
        return created;
    }();
    return *instance;
}

const char* slug_of(Model model) { return model == Model::vision ? es::IMAGE_MODEL_SLUG : es::TEXT_MODEL_SLUG; }

// A model counts as in place whether it is loaded or merely found in a cache; any other state
// makes its files wanted.
bool model_in_place(Model model) {
    const auto state = (model == Model::vision ? es::image_model_status() : es::text_model_status()).state;
    return state == es::ModelState::ready || state == es::ModelState::available;
}

std::string hub_endpoint() {
    std::string endpoint = config::env_or("HF_ENDPOINT", DEFAULT_HUB_ENDPOINT);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint;
}

// Throws before any request is sent if the endpoint is neither https nor plain http on loopback.
http_transfer::Options transfer_options(const std::string& endpoint) {
    const std::string scheme = http_transfer::url_scheme(endpoint);
    const bool loopback = http_transfer::is_loopback_url(endpoint);
    if (scheme != "https" && !(scheme == "http" && loopback)) {
        throw DownloadFailure(failure_codes::ENDPOINT_INVALID,
                              "HF_ENDPOINT must be an https:// address (plain http only on this machine's loopback): " +
                                  endpoint);
    }
    http_transfer::Options options;
    options.allow_plain_http_to_loopback = loopback;
    options.ca_file = config::env("LARKMOOR_CA_BUNDLE");
    if (auto stall = config::env("MODEL_DOWNLOAD_STALL_SECONDS")) {
        // Zero or a negative setting becomes one second.
        options.stall_timeout_seconds = std::max<std::int64_t>(1, config::parse_whole_number("MODEL_DOWNLOAD_STALL_SECONDS", *stall));
    }
    return options;
}

// On a first download the cache folder may not exist yet, and fs::space fails on a missing path,
// so the nearest existing parent is measured instead. The comparison with the parent ends the walk
// at the root, which is its own parent.
fs::path existing_ancestor(fs::path dir) {
    std::error_code error;
    while (!dir.empty() && !fs::exists(dir, error) && dir.has_parent_path() && dir.parent_path() != dir) {
        dir = dir.parent_path();
    }
    return dir;
}

}  // namespace

void check_free_space(const fs::path& cache_root, std::int64_t needed) {
    std::error_code error;
    const auto space = fs::space(existing_ancestor(cache_root), error);
    if (error) return;  // unknown: the writes will tell
    const auto available = static_cast<std::int64_t>(space.available);
    // For 300 MB needed, 364 MB must be free; exactly that much passes.
    if (available < needed + kSpareBytes) {
        throw DownloadFailure(failure_codes::DISK_FULL,
                              "Not enough free space in " + paths::text(cache_root) + ": " +
                                  std::to_string((needed + kSpareBytes) >> 20) + " MB needed, " +
                                  std::to_string(available >> 20) + " MB free");
    }
}

namespace {

// `index` is the position in HUB_FILES, which initial_status copies in order. The overall count
// moves by the difference: a file going from 40 to 100 bytes adds 60, and a restart from 0 takes
// its bytes off again. Without `done`, the counts stay as they are.
void set_file(Shared& s, std::size_t index, const std::string& state, std::optional<std::int64_t> done = std::nullopt) {
    std::lock_guard lock(s.mutex);
    auto& file = s.status.files[index];
    if (done) {
        s.status.bytes_done += *done - file.bytes_done;
        file.bytes_done = *done;
    }
    file.state = state;
}

DownloadStatus snapshot(Shared& s) {
    std::lock_guard lock(s.mutex);
    return s.status;
}

// State, code and message change under one lock, so a poller never sees "failed" without its
// reason. Omitted arguments clear what was there.
void finish(Shared& s, const std::string& state, std::optional<std::string> code = std::nullopt,
            std::optional<std::string> message = std::nullopt) {
    std::lock_guard lock(s.mutex);
    s.status.state = state;
    s.status.error_code = std::move(code);
    s.status.message = std::move(message);
}

// File totals start at 0 and are filled in once the hub has answered; until then only the overall
// figure is an estimate.
DownloadStatus initial_status() {
    DownloadStatus status;
    status.bytes_total = EXPECTED_DOWNLOAD_BYTES;
    for (const auto& file : HUB_FILES) status.files.push_back({file.repo, file.name, "waiting", 0, 0});
    return status;
}

// Runs before the work starts, so a caller sees "running" at once and an old cancel request does
// not stop the new run.
void begin(Shared& s) {
    std::lock_guard lock(s.mutex);
    s.cancel = false;
    s.status = initial_status();
    s.status.state = "running";
}

void download(Shared& s, const std::function<void(const DownloadStatus&)>& on_progress) {
    const std::string endpoint = hub_endpoint();
    const auto options = transfer_options(endpoint);
    const fs::path cache_root = es::user_model_cache_dir();

    std::vector<std::size_t> wanted;
    std::map<Model, bool> needed;
    for (std::size_t i = 0; i < std::size(HUB_FILES); ++i) {
        const Model model = HUB_FILES[i].model;
        // The state is asked once per model and remembered, so files of the same model cannot get
        // different answers.
        if (!needed.count(model)) needed[model] = !model_in_place(model);
        if (needed[model]) wanted.push_back(i);
        else set_file(s, i, "done");
    }
    // Returning here also skips _models_installed, so the registered handler is not called when
    // nothing was fetched.
    if (wanted.empty()) {
        std::lock_guard lock(s.mutex);
        s.status.bytes_total = 0;
        s.status.estimated = false;
        return;
    }
    log().info("Model download started from {}", endpoint);

    std::map<std::size_t, RemoteFile> remote;
    std::int64_t total = 0, on_disk = 0;
    for (auto i : wanted) {
        if (s.cancel) throw FetchCancelled{};
        remote[i] = resolve_remote_file(endpoint, HUB_FILES[i].repo, HUB_FILES[i].name, options);
        const fs::path dir = cache_layout::model_dir(cache_root, slug_of(HUB_FILES[i].model));
        const auto have = bytes_on_disk(dir, remote[i]);
        total += remote[i].size;
        on_disk += have;
        // Locked after the hub has answered, so pollers do not wait on the network.
        std::lock_guard lock(s.mutex);
        s.status.files[i].bytes_total = remote[i].size;
        s.status.files[i].bytes_done = have;
    }
    {
        // From here on the overall count equals the sum of the files' counts, which the
        // differences added by set_file rely on.
        std::lock_guard lock(s.mutex);
        s.status.bytes_total = total;
        s.status.bytes_done = on_disk;
        s.status.estimated = false;
    }
    // Bytes already on disk need no new room: with 600 MB in total and 200 MB present, 400 MB plus
    // the margin are asked for.
    check_free_space(cache_root, total - on_disk);
    on_progress(snapshot(s));

    std::map<Model, std::vector<std::pair<std::string, fs::path>>> blobs;
    for (auto i : wanted) {
        const Model model = HUB_FILES[i].model;
        const fs::path dir = cache_layout::model_dir(cache_root, slug_of(model));
        set_file(s, i, "downloading");
        FetchCallbacks callbacks;
        // on_progress gets a copy and runs with the status lock released, so it may call
        // download_status itself.
        callbacks.progress = [&, i](std::int64_t done) {
            set_file(s, i, "downloading", done);
            on_progress(snapshot(s));
        };
        callbacks.verifying = [&, i] { set_file(s, i, "verifying"); };
        callbacks.cancelled = [&] { return s.cancel.load(); };
        blobs[model].emplace_back(HUB_FILES[i].name, fetch_verified(remote[i], dir, options, callbacks));
        // Sets the full size, so the count is complete whatever the last progress call reported.
        set_file(s, i, "done", remote[i].size);
        log().info("Downloaded {} of {} ({} bytes)", HUB_FILES[i].name, HUB_FILES[i].repo, remote[i].size);
    }
    // Every model passes its test run before either becomes a snapshot; a refused one stays a
    // blob that nothing finds.
    for (const auto& [model, files] : blobs) {
        // HUB_FILES must list the requested name under this model, since the search result is used
        // directly.
        const auto blob = [&files](const std::string& name) {
            const auto it = std::find_if(files.begin(), files.end(), [&](const auto& file) { return file.first == name; });
            return it->second;
        };
        const std::string which = std::string(model == Model::vision ? "The picture model" : "The text model") +
                                  " downloaded from " + endpoint;
        if (model == Model::vision) vet_vision_model(blob("model.onnx"), which);
        else vet_text_model(blob("model.onnx"), blob("tokenizer.json"), which);
    }
    for (auto& [model, files] : blobs) {
        // The revision of the repository's first file names the snapshot.
        const auto first = std::find_if(wanted.begin(), wanted.end(), [&](auto i) { return HUB_FILES[i].model == model; });
        cache_layout::install_snapshot(cache_layout::model_dir(cache_root, slug_of(model)), remote[*first].commit, files);
    }
    // Loading happens while the state is still "running". A failure here ends the run as failed,
    // but the installed snapshots stay.
    _models_installed();
    log().info("Model download finished");
}

// Exceptions must end here, because one leaving the detached thread would terminate the process.
// DownloadFailure is caught ahead of std::exception to keep its own code; the rest become UNKNOWN.
// The last on_progress call delivers the final state.
void run_guarded(Shared& s, const std::function<void(const DownloadStatus&)>& on_progress) {
    try {
        // Waits while an import holds the lock; the state already reads "running" during that
        // time.
        std::lock_guard installing(s.installation);
        download(s, on_progress);
        finish(s, "done");
    } catch (const FetchCancelled&) {
        log().info("Model download cancelled");
        finish(s, "cancelled");
    } catch (const DownloadFailure& e) {
        log().error("Model download failed: {}: {}", e.code(), e.what());
        finish(s, "failed", e.code(), e.what());
    } catch (const std::exception& e) {
        log().error("Model download failed: {}", e.what());
        finish(s, "failed", failure_codes::UNKNOWN, e.what());
    }
    on_progress(snapshot(s));
}

}  // namespace

DownloadStatus download_status() { return snapshot(shared()); }

DownloadStatus start_download() {
    auto& s = shared();
    {
        std::lock_guard lock(s.mutex);
        if (s.status.state == "running") return s.status;
    }
    begin(s);
    // The thread may keep a reference to the shared state because that object is never destroyed.
    // Its progress callback is empty, since callers of this function poll.
    std::thread([&s] { run_guarded(s, [](const DownloadStatus&) {}); }).detach();
    return snapshot(s);
}

DownloadStatus cancel_download() {
    auto& s = shared();
    s.cancel = true;
    // The run notices within a moment (between two pieces of data, or at the next time-out check).
    for (int i = 0; i < 250 && snapshot(s).state == "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return snapshot(s);
}

DownloadStatus run_download(const std::function<void(const DownloadStatus&)>& on_progress) {
    auto& s = shared();
    begin(s);
    run_guarded(s, on_progress);
    return snapshot(s);
}

// Replaces any earlier handler; an empty one turns the notice off.
void set_models_installed_handler(std::function<void()> handler) {
    std::lock_guard lock(shared().mutex);
    shared().installed_handler = std::move(handler);
}

// Never waits. The caller must check owns_lock() and keep the returned object alive, since
// destroying it releases the lock.
std::unique_lock<std::mutex> try_lock_installation() { return std::unique_lock(shared().installation, std::try_to_lock); }

// The session getters are called for their effect of loading the models; their results are
// ignored. An import calls this too, with the installation lock held, so the handler must not wait
// for that lock.
void _models_installed() {
    try {
        if (model_in_place(Model::vision)) es::_get_image_session();
        if (model_in_place(Model::text)) es::_get_text_session();
    } catch (const std::exception& e) {
        throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED, e.what());
    }
    // Copied under the lock and called after its release, so the handler can read the status or
    // register another handler without deadlock.
    std::function<void()> handler;
    {
        std::lock_guard lock(shared().mutex);
        handler = shared().installed_handler;
    }
    if (!handler) return;
    // The models are loaded by now, so an exception from the handler is logged as a warning and
    // does not fail the download.
    try {
        handler();
    } catch (const std::exception& e) {
        log().warn("After the models arrived: {}", e.what());
    }
}

// The registered handler is kept; status and cancel flag go back to their initial values.
void _reset_download_for_tests() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.status = initial_status();
    s.cancel = false;
}

}  // namespace larkmoor::models
