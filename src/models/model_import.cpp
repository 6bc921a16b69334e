#include "models/model_import.h"

#include "core/logging.h"
#include "embed/embedding_service.h"
#include "embed/model_files.h"
#include "embed/model_status.h"
#include "embed/onnx_runtime.h"
#include "embed/tokenizer.h"
#include "models/cache_layout.h"
#include "models/download_failure.h"
#include "models/model_download.h"
#include "platform/content_digest.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdio>
#include <memory>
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

std::string sha256_of(const fs::path& file) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> in(std::fopen(paths::text(file).c_str(), "rb"));
    if (!in) throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED, "Cannot read " + paths::text(file));
    content_digest::Digest digest(content_digest::Algorithm::sha256);
    std::vector<char> buffer(1 << 20);
    while (const auto got = std::fread(buffer.data(), 1, buffer.size(), in.get())) digest.update(buffer.data(), got);
    if (std::ferror(in.get())) throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED, "Cannot read " + paths::text(file));
    return digest.hex();
}

// Loads the files as the program will, and checks that each model is the kind it stands for.
void check_loads(const fs::path& dir, bool text) {
    const std::string which = text ? "The text model" : "The picture model";
    try {
        auto session = onnx_runtime::make_cpu_session(dir / "model.onnx", 1);
        const auto inputs = onnx_runtime::input_names(session);
        const char* expected = text ? "input_ids" : "pixel_values";
        if (std::find(inputs.begin(), inputs.end(), expected) == inputs.end()) {
            throw std::runtime_error("it has no input named " + std::string(expected));
        }
        if (text) es::_load_tokenizer(dir / "tokenizer.json");
    } catch (const std::exception& e) {
        throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED,
                              which + " in " + paths::text(dir) + " does not load: " + e.what());
    }
}

void install(const fs::path& source_dir, const char* slug, const std::vector<std::string>& names) {
    const fs::path model_dir = cache_layout::model_dir(es::user_model_cache_dir(), slug);
    std::int64_t needed = 0;
    for (const auto& name : names) needed += static_cast<std::int64_t>(fs::file_size(source_dir / name));
    check_free_space(es::user_model_cache_dir(), needed);
    std::vector<std::pair<std::string, fs::path>> files;
    std::string revision;
    for (const auto& name : names) {
        const std::string hash = sha256_of(source_dir / name);
        const fs::path blob = cache_layout::blob_path(model_dir, hash);
        std::error_code error;
        fs::create_directories(blob.parent_path(), error);
        if (error) throw_write_failure(error.default_error_condition().value(), "Cannot create " + paths::text(blob.parent_path()));
        if (!is_file(blob)) cache_layout::copy_file_whole(source_dir / name, blob);
        files.emplace_back(name, blob);
        if (revision.empty()) revision = hash.substr(0, 40);  // the model file's hash names the snapshot
    }
    cache_layout::install_snapshot(model_dir, revision, files);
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
    // Every check before any copy: a folder with one bad model changes nothing.
    if (vision_wanted) check_loads(*found.vision, false);
    if (text_wanted) check_loads(*found.text, true);
    if (vision_wanted) install(*found.vision, es::IMAGE_MODEL_SLUG, {"model.onnx"});
    if (text_wanted) install(*found.text, es::TEXT_MODEL_SLUG, {"model.onnx", "tokenizer.json"});
    log().info("Models taken from {}: picture model {}, text model {}", paths::text(folder), outcome.vision, outcome.text);
    if (vision_wanted || text_wanted) _models_installed();
    return outcome;
}

}  // namespace larkmoor::models
