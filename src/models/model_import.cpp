#include "models/model_import.h"

#include "core/logging.h"
#include "embed/embedding_service.h"
#include "embed/model_files.h"
#include "embed/model_status.h"
#include "embed/tokenizer.h"
#include "models/cache_layout.h"
#include "models/download_failure.h"
#include "models/model_download.h"
#include "models/model_vetting.h"
#include "platform/content_digest.h"
#include "platform/opened_file.h"
#include "platform/paths.h"
#include "platform/secure_random.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace larkmoor::models {
namespace fs = std::filesystem;
namespace es = embedding_service;

namespace {

spdlog::logger& log() { return logging::lasting("utils.model_download"); }

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_dir(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A folder holding a model's files: with tokenizer.json beside model.onnx it is the text model.
struct Found {
    std::optional<fs::path> vision, text;
};

void consider_plain_folder(const fs::path& dir, Found& found) {
    if (!is_file(dir / "model.onnx")) return;
    auto& slot = is_file(dir / "tokenizer.json") ? found.text : found.vision;
    if (!slot) slot = dir;
}

Found find_models(const fs::path& folder) {
    Found found;
    // A hub cache, or one model's folder in it.
    for (auto [slug, slot] : {std::pair{es::IMAGE_MODEL_SLUG, &found.vision}, std::pair{es::TEXT_MODEL_SLUG, &found.text}}) {
        std::vector<fs::path> candidates{folder};
        if (folder.filename() == slug && folder.has_parent_path()) candidates.push_back(folder.parent_path());
        try {
            if (auto location = es::_locate_snapshot_dir(slug, candidates); location && is_file(location->path / "model.onnx")) {
                *slot = location->path;
            }
        } catch (const std::exception&) {
            // An unreadable refs/main: the folders below may still hold the files.
        }
    }
    // Files in the folder itself, or one level down.
    consider_plain_folder(folder, found);
    std::vector<fs::path> children;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_dir(it->path())) children.push_back(it->path());
    }
    std::sort(children.begin(), children.end());
    for (const auto& child : children) consider_plain_folder(child, found);
    return found;
}

// A model file of the user's folder, opened once: what is checked, hashed and copied is that one
// descriptor, so a name swapped for a link (to /dev/zero, or to an unchecked file) afterwards
// changes nothing.
struct SourceFile {
    std::string name;  // in the snapshot
    fs::path path;     // for messages
    std::shared_ptr<const OpenedFile> file;
};

// A model file far over what a CLIP export weighs is not a model we take.
constexpr std::uint64_t kMaxModelBytes = 4ull << 30;

std::uint64_t size_cap(const std::string& name) {
    return name == "tokenizer.json" ? tokenizer::Tokenizer::MAX_DEFINITION_BYTES : kMaxModelBytes;
}

SourceFile open_source(const fs::path& dir, const std::string& name) {
    const fs::path path = dir / name;
    std::shared_ptr<const OpenedFile> file;
    try {
        file = OpenedFile::open(path);
    } catch (const std::exception& e) {
        throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED, "Cannot read " + paths::text(path) + ": " + e.what());
    }
    if (!file->is_regular()) {
        throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED, paths::text(path) + " is not a regular file");
    }
    if (file->size() > size_cap(name)) {
        throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED,
                              paths::text(path) + " holds " + std::to_string(file->size() >> 20) + " MB, more than " +
                                  std::to_string(size_cap(name) >> 20) + " MB that such a file may");
    }
    return {name, path, std::move(file)};
}

// Blobs and folders this import made; removed again unless the import succeeds, so that a
// refused folder leaves the model cache as it was.
class NewBlobs {
public:
    ~NewBlobs() {
        std::error_code ignored;
        for (const auto& blob : blobs_) fs::remove(blob, ignored);
        // Deepest first; a folder something else put a file into meanwhile stays.
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) fs::remove(*it, ignored);
    }
    void add(fs::path blob) { blobs_.push_back(std::move(blob)); }
    // Creates `dir` with its missing parents up to and including `top`'s, remembering those it made.
    void make_dirs(const fs::path& top, const fs::path& dir) {
        std::vector<fs::path> missing;
        std::error_code error;
        for (fs::path p = dir; !fs::exists(p, error); p = p.parent_path()) {
            missing.push_back(p);
            if (p == top || !p.has_parent_path() || p.parent_path() == p) break;
        }
        fs::create_directories(dir, error);
        if (error) throw_write_failure(error.default_error_condition().value(), "Cannot create " + paths::text(dir));
        dirs_.insert(dirs_.end(), missing.rbegin(), missing.rend());
    }
    void keep() {
        blobs_.clear();
        dirs_.clear();
    }

private:
    std::vector<fs::path> blobs_;
    std::vector<fs::path> dirs_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Copies the opened file into the model's blobs/ while hashing it, never more than the size it
// had when opened; returns the blob, named by the hash.
fs::path copy_to_blob(const SourceFile& source, const fs::path& model_dir, NewBlobs& created) {
    const fs::path blobs = model_dir / "blobs";
    created.make_dirs(es::user_model_cache_dir(), blobs);
    std::error_code error;
    const fs::path temporary = blobs / (".import-" + secure_random::hex(8) + ".copying");
    content_digest::Digest digest(content_digest::Algorithm::sha256);
    {
        std::unique_ptr<std::FILE, FileCloser> out(std::fopen(paths::text(temporary).c_str(), "wbx"));
        if (!out) throw_write_failure(errno, "Cannot write " + paths::text(temporary));
        created.add(temporary);
        std::vector<char> buffer(1 << 20);
        std::uint64_t done = 0;
        while (done < source.file->size()) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), source.file->size() - done));
            std::size_t got = 0;
            try {
                got = source.file->read_at(done, buffer.data(), wanted);
            } catch (const std::exception& e) {
                throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED, "Cannot read " + paths::text(source.path) + ": " + e.what());
            }
            if (got == 0) {
                throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED,
                                      paths::text(source.path) + " became shorter while it was read");
            }
            digest.update(buffer.data(), got);
            if (std::fwrite(buffer.data(), 1, got, out.get()) != got) {
                throw_write_failure(errno ? errno : EIO, "Cannot write " + paths::text(temporary));
            }
            done += got;
        }
        if (std::fclose(out.release()) != 0) throw_write_failure(errno ? errno : EIO, "Cannot write " + paths::text(temporary));
    }
    const fs::path blob = cache_layout::blob_path(model_dir, digest.hex());
    if (is_file(blob)) {  // the same content is there already
        fs::remove(temporary, error);
        return blob;
    }
    fs::rename(temporary, blob, error);
    if (error) throw_write_failure(error.default_error_condition().value(), "Cannot write " + paths::text(blob));
    created.add(blob);
    return blob;
}

// One model of the folder: its files opened, copied, tested, and then laid out as a snapshot.
struct Candidate {
    const char* slug;
    bool text;
    fs::path dir;
    std::vector<SourceFile> sources;
    std::vector<std::pair<std::string, fs::path>> blobs;

    std::string which() const { return (text ? "The text model in " : "The picture model in ") + paths::text(dir); }
    const fs::path& blob(const std::string& name) const {
        for (const auto& [file, path] : blobs) {
            if (file == name) return path;
        }
        throw std::logic_error("no blob for " + name);
    }
};

Candidate open_candidate(const fs::path& dir, bool text) {
    Candidate candidate{text ? es::TEXT_MODEL_SLUG : es::IMAGE_MODEL_SLUG, text, dir, {}, {}};
    candidate.sources.push_back(open_source(dir, "model.onnx"));
    if (text) candidate.sources.push_back(open_source(dir, "tokenizer.json"));
    return candidate;
}

// Copies first and tests the copies: what is tested is what gets installed.
void copy_and_vet(Candidate& candidate, NewBlobs& created) {
    const fs::path model_dir = cache_layout::model_dir(es::user_model_cache_dir(), candidate.slug);
    for (const auto& source : candidate.sources) {
        candidate.blobs.emplace_back(source.name, copy_to_blob(source, model_dir, created));
    }
    if (candidate.text) {
        vet_text_model(candidate.blob("model.onnx"), candidate.blob("tokenizer.json"), candidate.which());
    } else {
        vet_vision_model(candidate.blob("model.onnx"), candidate.which());
    }
}

void install(const Candidate& candidate) {
    const fs::path model_dir = cache_layout::model_dir(es::user_model_cache_dir(), candidate.slug);
    // The model file's hash names the snapshot.
    const std::string revision = candidate.blob("model.onnx").filename().string().substr(0, 40);
    cache_layout::install_snapshot(model_dir, revision, candidate.blobs);
}

std::mutex g_hook_mutex;
std::function<void()> g_found_hook;

void run_found_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_found_hook;
    }
    if (hook) hook();
}

}  // namespace

ImportOutcome import_models(const fs::path& folder) {
    if (folder.empty() || !is_dir(folder)) {
        throw DownloadFailure(failure_codes::FOLDER_NOT_FOUND, "Folder not found: " + paths::text(folder));
    }
    auto installing = try_lock_installation();
    if (!installing.owns_lock()) throw ImportBusy{};
    const Found found = find_models(folder);
    if (!found.vision && !found.text) {
        throw DownloadFailure(failure_codes::MODELS_NOT_FOUND, "No model files found in " + paths::text(folder));
    }
    ImportOutcome outcome;
    const auto in_place = [](const es::ModelStatus& status) {
        return status.state == es::ModelState::ready || status.state == es::ModelState::available;
    };
    const bool vision_wanted = found.vision && !in_place(es::image_model_status());
    const bool text_wanted = found.text && !in_place(es::text_model_status());
    if (found.vision) outcome.vision = vision_wanted ? "installed" : "present";
    if (found.text) outcome.text = text_wanted ? "installed" : "present";
    run_found_hook();
    // Every file opened and every model tested before any snapshot changes: a folder with one bad
    // model changes nothing.
    std::vector<Candidate> candidates;
    if (vision_wanted) candidates.push_back(open_candidate(*found.vision, false));
    if (text_wanted) candidates.push_back(open_candidate(*found.text, true));
    std::int64_t needed = 0;
    for (const auto& candidate : candidates) {
        for (const auto& source : candidate.sources) needed += static_cast<std::int64_t>(source.file->size());
    }
    if (needed > 0) check_free_space(es::user_model_cache_dir(), needed);
    NewBlobs created;
    for (auto& candidate : candidates) copy_and_vet(candidate, created);
    for (const auto& candidate : candidates) install(candidate);
    created.keep();
    log().info("Models taken from {}: picture model {}, text model {}", paths::text(folder), outcome.vision, outcome.text);
    if (vision_wanted || text_wanted) _models_installed();
    return outcome;
}


void _set_import_found_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_found_hook = std::move(hook);
}

}  // namespace larkmoor::models
