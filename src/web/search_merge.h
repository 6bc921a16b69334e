#pragma once
// Turning vector hits into ranked search results: images and video moments are searched apart,
// so neither can crowd the other out, and one video contributes at most a few moments.
#include "vector/vector_store.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkmoor::web::search {

inline constexpr std::int64_t IMAGE_TOP_K = 30;
inline constexpr std::int64_t VIDEO_TOP_K = 100;
inline constexpr std::int64_t VIDEO_FRAMES_PER_MEDIA = 3;
inline constexpr std::int64_t MEDIA_TOP_K = 20;  // most moments of one media searched on its own

using Result = nlohmann::ordered_json;

// Hits (best first) grouped so each media keeps its best `cap` hits, checked against the media
// records (indexed or indexing, and of the filter's type when one is given), as result objects.
std::vector<Result> _hits_to_results(const std::vector<vector_store::SearchHit>& hits,
                                     const std::string& media_type_filter, std::int64_t max_frames_per_media = 999);

// The ranked answer for a query embedding; media_type "image", "video", or anything else for both.
// excluded_media_id (the media a query was taken from) never appears.
std::vector<Result> _search_and_merge(std::span<const float> query_embedding, const std::string& media_type_filter,
                                      std::optional<std::int64_t> excluded_media_id = std::nullopt);

// The ranked answer within one media: its best MEDIA_TOP_K hits (moments of a video, or an
// image's one vector), without the per-video cap; media_type "image" or "video" must match it.
std::vector<Result> _search_media(std::span<const float> query_embedding, std::int64_t media_id,
                                  const std::string& media_type_filter,
                                  std::optional<std::int64_t> excluded_media_id = std::nullopt);

// A score as answered: rounded to 4 decimal places, halves as the exact binary value decides.
double round_score(double score);

}  // namespace larkmoor::web::search
