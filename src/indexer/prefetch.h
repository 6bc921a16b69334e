#pragma once
// While the model embeds one image, the worker has the next queued image decoded and
// preprocessed on another thread, so that both cores work. Only the tensor is made ahead: the
// next media's row is changed by the worker alone, in queue order, when its turn comes, and a
// tensor is used only if its media still exists and its file is unchanged.
#include "platform/file_identity.h"

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::indexer {

struct PrefetchedImage {
    std::int64_t media_id = 0;
    std::string file_path;
    FileIdentity identity;
    std::vector<float> tensor;  // [1, 3, 224, 224], as the image pipeline decodes
};

// Owned by the worker thread; one image in hand or in preparation at a time.
class ImagePrefetcher {
public:
    ImagePrefetcher() = default;
    ~ImagePrefetcher();
    ImagePrefetcher(const ImagePrefetcher&) = delete;
    ImagePrefetcher& operator=(const ImagePrefetcher&) = delete;

    // Starts preparing the media's tensor, if its row names an image file that can be read.
    void start(std::int64_t media_id);
    // The tensor prepared for this media, waiting for it if it is still being made. Whatever
    // was prepared for another media is dropped.
    std::optional<PrefetchedImage> take(std::int64_t media_id);

private:
    std::int64_t preparing_id_ = 0;
    std::future<std::optional<PrefetchedImage>> preparing_;
};

// The worker offers the tensor made for the media it is about to process; the image pipeline
// takes it, or drops it (and what is not taken is dropped when the media's turn ends).
void _offer_prefetched(std::optional<PrefetchedImage> image);
void _drop_offered();
// The offered tensor, if it was made for this media from this path and the file is unchanged.
std::optional<std::vector<float>> _take_prefetched(std::int64_t media_id, const std::string& file_path);

// Counts since the start of the process, for tests.
struct PrefetchCounts {
    std::uint64_t prepared = 0;   // tensors made ahead
    std::uint64_t used = 0;       // taken by the pipeline
    std::uint64_t discarded = 0;  // made but never used
};
PrefetchCounts _prefetch_counts();

}  // namespace larkmoor::indexer
