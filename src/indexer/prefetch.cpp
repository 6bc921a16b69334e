/*
 * Prepares the tensor of one image on a second thread and passes it to the pipeline on the worker
 * thread. ImagePrefetcher starts the job and collects its result; _offer_prefetched then parks it
 * in a thread-local slot, from which _take_prefetched hands it out. The file's identity is
 * compared after decoding and again on use, so a tensor made from an older state of the file is
 * dropped.
 */
#include "indexer/prefetch.h"

#include "dao/media_file_dao.h"
#include "embed/embedding_service.h"

#include <atomic>
#include <utility>

namespace larkmoor::indexer {
namespace {

// Atomic because the preparing thread counts what it made while the worker counts what was used or
// discarded.
std::atomic<std::uint64_t> g_prepared{0}, g_used{0}, g_discarded{0};

// Only the worker thread offers and takes.
thread_local std::optional<PrefetchedImage> t_offered;

// Any failure here only means no tensor: the media's own turn meets it again and records it.
std::optional<PrefetchedImage> prepare(std::int64_t media_id) noexcept {
    try {
        const auto row = dao::get_media_file_by_id(media_id);
        if (!row || row->file_type != "image") return std::nullopt;
        const auto before = regular_file_identity(row->file_path);
        if (!before || before->size == 0) return std::nullopt;
        PrefetchedImage image{media_id, row->file_path, *before,
                              embedding_service::_preprocess_images({row->file_path}, preprocess::Decode::reduced)};
        // Compared with the identity taken before decoding; a file replaced midway could otherwise
        // give a tensor filed under the wrong identity.
        if (regular_file_identity(row->file_path) != before) return std::nullopt;  // changed while being read
        ++g_prepared;
        return image;
    } catch (...) {
        return std::nullopt;
    }
}

// An empty slot is not counted, so this may be called whether or not there is something to drop.
void discard(std::optional<PrefetchedImage>& image) {
    if (image) ++g_discarded;
    image.reset();
}

}  // namespace

ImagePrefetcher::~ImagePrefetcher() {
    if (preparing_.valid()) {
        auto left = preparing_.get();
        discard(left);
    }
}

void ImagePrefetcher::start(std::int64_t media_id) {
    if (preparing_.valid()) {
        if (preparing_id_ == media_id) return;
        // Waits for the other image's decoding to end, since a running job cannot be cancelled.
        auto left = preparing_.get();
        discard(left);
    }
    preparing_id_ = media_id;
    // A new thread inherits the worker's lowered priority.
    preparing_ = std::async(std::launch::async, prepare, media_id);
}

std::optional<PrefetchedImage> ImagePrefetcher::take(std::int64_t media_id) {
    if (!preparing_.valid()) return std::nullopt;
    // Getting the result also leaves the future invalid, so a later start for the same id prepares
    // it anew.
    auto image = preparing_.get();
    if (preparing_id_ != media_id) discard(image);
    preparing_id_ = 0;
    return image;
}

void _offer_prefetched(std::optional<PrefetchedImage> image) {
    discard(t_offered);
    t_offered = std::move(image);
}

void _drop_offered() { discard(t_offered); }

std::optional<std::vector<float>> _take_prefetched(std::int64_t media_id, const std::string& file_path) {
    if (!t_offered || t_offered->media_id != media_id || t_offered->file_path != file_path ||
        regular_file_identity(file_path) != t_offered->identity) {
        discard(t_offered);
        return std::nullopt;
    }
    std::vector<float> tensor = std::move(t_offered->tensor);
    // Reset directly, not through discard, so that a used tensor is not also counted as discarded.
    t_offered.reset();
    ++g_used;
    return tensor;
}

PrefetchCounts _prefetch_counts() { return {g_prepared.load(), g_used.load(), g_discarded.load()}; }

}  // namespace larkmoor::indexer
