// A video becomes one vector per kept frame, taken from the original; how it plays is decided
// last, and a copy it needs is built afterwards as a step of its own (playback_copy.h), so that
// the video is searchable first.
#include "core/config.h"
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "embed/embedding_service.h"
#include "indexer/error_codes.h"
#include "indexer/frame_extraction.h"
#include "indexer/indexer.h"
#include "indexer/indexing_error.h"
#include "indexer/media_details.h"
#include "indexer/media_work.h"
#include "indexer/pipelines.h"
#include "indexer/playback_copy.h"
#include "platform/file_status.h"
#include "platform/opened_file.h"
#include "platform/remove_tree.h"
#include "platform/thread_priority.h"
#include "core/os_error.h"
#include "core/text.h"
#include "vector/vector_store.h"
#include "video/transcode.h"
#include "platform/paths.h"

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t EMBED_BATCH = 16;

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

std::string code_for(const std::exception& e, const std::string& otherwise) {
    return error_codes::classify_failure(e, otherwise);
}

// Raw frames still waiting in "_raw" mean an extraction was cut short (the program ended, or a
// frame could not be read) in the middle of the filter: the kept frames are only part of the
// video, so they are not reused.
bool extraction_cut_short(const std::string& frames_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(frames_dir) / "_raw", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = paths::text(it->path().filename());
        if (name.starts_with("frame_") && name.ends_with(".jpg")) return true;
    }
    return false;
}

std::vector<FrameRecord> frames_for(std::int64_t media_id, const std::string& file_path) {
    const std::string frames_dir = _frames_dir_for(media_id);
    const bool stale = path_exists(frames_dir + "/" + FRAMES_STALE_MARKER);
    if (stale || extraction_cut_short(frames_dir)) {
        if (stale) log().info("media_id={}: its frames were kept under an earlier choice, extracting anew", media_id);
        else log().info("media_id={}: an earlier extraction was cut short, extracting again", media_id);
        // What cannot be removed is overwritten: the new run keeps the same frames under the same names.
        if (auto failure = remove_tree_best_effort(frames_dir)) {
            log().warn("Failed to remove frames dir {}: {}", frames_dir, *failure);
        }
    }
    // Stale frames that could not be removed are never taken for this run's.
    auto frames = stale ? std::vector<FrameRecord>{} : _scan_existing_frames(frames_dir);
    const bool use_scene = text::ascii_lower(config::env_or("USE_SCENE_DETECTION", "true")) == "true";
    if (!frames.empty()) {
        log().info("media_id={}: found {} existing frames, skipping re-extraction", media_id, frames.size());
        dao::MediaProgress progress;
        progress.frames_total = static_cast<std::int64_t>(frames.size());
        progress.frames_extracted = static_cast<std::int64_t>(frames.size());
        dao::update_media_progress(media_id, progress);
        return frames;
    }
    throw_if_deleted(media_id);
    log().info("media_id={}: extracting frames from {}", media_id, file_path);
    return _extract_with_progress(media_id, file_path, frames_dir, use_scene);
}

// Removes the media's vectors other than those of its first `count` frames.
void keep_only_first(std::int64_t media_id, std::int64_t count) {
    std::vector<std::int64_t> kept;
    kept.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 1; i <= count; ++i) kept.push_back(media_id * _POINT_ID_MULTIPLIER + i);
    vector_store::delete_points_except(media_id, kept);
}

std::int64_t embed_and_store(std::int64_t media_id, const std::vector<FrameRecord>& frames) {
    const auto total = static_cast<std::int64_t>(frames.size());
    log().info("media_id={}: embedding {} frames", media_id, total);
    dao::MediaProgress start;
    start.frames_total = total;
    start.frames_extracted = total;
    start.frames_indexed = 0;
    dao::update_media_progress(media_id, start);

    // The frames of the next batch are decoded on another thread while the model embeds this one.
    auto batch_paths = [&](std::size_t s) {
        std::vector<fs::path> paths;
        for (std::size_t i = s; i < std::min(frames.size(), s + EMBED_BATCH); ++i) paths.emplace_back(frames[i].frame_path);
        return paths;
    };
    auto decode_batch = [](std::vector<fs::path> paths) {
        return embedding_service::_preprocess_images(paths, preprocess::Decode::reduced);
    };
    // The next batch's decoding takes a fraction of this batch's inference: below the model's
    // threads it fills their pauses instead of slowing one of them, which the others then wait for.
    auto decode_batch_behind = [decode_batch](std::vector<fs::path> paths) {
        platform::lower_this_thread_priority(5);
        return decode_batch(std::move(paths));
    };
    std::future<std::vector<float>> next_batch;

    std::int64_t stored = 0;
    for (std::size_t s = 0; s < frames.size(); s += EMBED_BATCH) {
        const std::size_t end = std::min(frames.size(), s + EMBED_BATCH);
        throw_if_deleted(media_id);
        log().info("media_id={}: embedding batch {}-{} / {}", media_id, s + 1, end, total);
        std::vector<embedding_service::Embedding> embeddings;
        try {
            embedding_service::_get_image_session();  // a missing model fails before any frame is read
            std::vector<float> pixels = next_batch.valid() ? next_batch.get() : decode_batch(batch_paths(s));
            if (end < frames.size()) next_batch = std::async(std::launch::async, decode_batch_behind, batch_paths(end));
            embeddings = embedding_service::embed_tensors(pixels, end - s);
        } catch (const std::exception& e) {
            log().error("media_id={}: embedding failed at batch {}: {}", media_id, s, e.what());
            // What stays is what this run stored: old frames beyond it belong to another state of the file.
            keep_only_first(media_id, stored);
            throw IndexingError(code_for(e, error_codes::EMBED_FAILED),
                                std::string("Frame embedding failed: ") + e.what());
        }
        std::vector<vector_store::EmbeddingItem> items;
        items.reserve(end - s);
        for (std::size_t i = s; i < end; ++i) {
            vector_store::EmbeddingItem item;
            item.id = media_id * _POINT_ID_MULTIPLIER + static_cast<std::int64_t>(i) + 1;
            item.embedding = std::move(embeddings[i - s]);
            item.media_file_id = media_id;
            item.timestamp_sec = frames[i].timestamp_sec;
            item.frame_path = frames[i].frame_path;
            items.push_back(std::move(item));
        }
        try {
            vector_store::upsert_embeddings(items);
        } catch (const std::exception& e) {
            throw IndexingError(error_codes::is_disk_full(e) ? error_codes::DISK_FULL : error_codes::STORE_FAILED,
                                std::string("Could not store embeddings: ") + e.what());
        }
        stored += static_cast<std::int64_t>(items.size());
        dao::MediaProgress progress;
        progress.frames_indexed = stored;
        dao::update_media_progress(media_id, progress);
    }
    return stored;
}

}  // namespace

void _index_video(std::int64_t media_id, const std::string& file_path) {
    // ffmpeg and ffprobe open the file by name, so it is checked before any of them is started.
    try {
        refuse_untouchable(file_path);
    } catch (const UntouchableFile&) {
        throw IndexingError(error_codes::SOURCE_UNREADABLE, OWN_DATABASE_DETAIL + file_path);
    }
    const auto frames = frames_for(media_id, file_path);
    if (frames.empty()) {
        throw IndexingError(error_codes::NO_FRAMES, "No usable frames could be extracted from this video");
    }
    // The new frames replace the old ones point by point; the old ones beyond the new count go only
    // once every new one is stored, so search finds the media throughout.
    const std::int64_t stored = embed_and_store(media_id, frames);
    keep_only_first(media_id, stored);

    const double duration = transcode::_get_duration(file_path);
    record_media_details(media_id, "video", file_path);
    _decide_playback(media_id, file_path);
    dao::update_media_status(media_id, "indexed", std::nullopt, std::nullopt,
                             duration > 0 ? std::optional<double>(duration) : std::nullopt);
    log().info("Indexed video media_id={} with {} frames", media_id, stored);
}

}  // namespace larkmoor::indexer
