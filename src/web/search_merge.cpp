#include "platform/file_status.h"
#include "web/search_merge.h"

#include "dao/media_file_dao.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

namespace larkmoor::web::search {
namespace {

// A media's first hit is keyed by the media alone, later ones by media and frame time; the two
// kinds never compare equal.
using GroupKey = std::tuple<std::int64_t, bool, std::optional<double>>;

Result make_result(const dao::MediaFileRow& row, const vector_store::SearchHit& hit) {
    Result r = Result::object();
    r["media_id"] = row.id;
    r["original_filename"] = row.original_filename;
    r["file_type"] = row.file_type;
    r["duration"] = row.duration ? Result(*row.duration) : Result(nullptr);
    r["timestamp_sec"] = hit.timestamp_sec ? Result(*hit.timestamp_sec) : Result(nullptr);
    r["frame_path"] = hit.frame_path ? Result(*hit.frame_path) : Result(nullptr);
    r["score"] = round_score(hit.score);
    r["source_path"] = row.source_path && !row.source_path->empty() ? *row.source_path : row.file_path;
    r["source_exists"] = !row.file_path.empty() && path_exists(row.file_path);
    return r;
}

// Stable, best first, by the rounded score.
void sort_by_score(std::vector<Result>& results) {
    std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
        return a["score"].get<double>() > b["score"].get<double>();
    });
}

std::vector<Result> ranked(const std::vector<vector_store::SearchHit>& hits, const std::string& filter,
                           std::int64_t cap, std::int64_t keep) {
    auto results = _hits_to_results(hits, filter, cap);
    sort_by_score(results);
    if (static_cast<std::int64_t>(results.size()) > keep) results.resize(static_cast<std::size_t>(keep));
    return results;
}

}  // namespace

double round_score(double score) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", score);
    double rounded = std::strtod(buffer, nullptr);
    return rounded == 0.0 ? 0.0 : rounded;  // no "-0.0" in the answer
}

std::vector<Result> _hits_to_results(const std::vector<vector_store::SearchHit>& hits,
                                     const std::string& media_type_filter, std::int64_t max_frames_per_media) {
    std::map<std::int64_t, std::int64_t> taken;
    std::map<GroupKey, std::size_t> slot_of;
    std::vector<const vector_store::SearchHit*> kept;
    for (const auto& hit : hits) {
        auto& count = taken[hit.media_file_id];
        if (count >= max_frames_per_media) continue;
        GroupKey key = count == 0 ? GroupKey{hit.media_file_id, false, std::nullopt}
                                  : GroupKey{hit.media_file_id, true, hit.timestamp_sec};
        auto [it, inserted] = slot_of.try_emplace(key, kept.size());
        if (inserted) kept.push_back(&hit);
        else kept[it->second] = &hit;
        ++count;
    }

    // All records in one statement, each read once; the answer is the same as reading them per hit.
    std::vector<std::int64_t> ids;
    ids.reserve(taken.size());
    for (const auto& [media_id, count] : taken) ids.push_back(media_id);
    std::map<std::int64_t, dao::MediaFileRow> records;
    for (auto& row : dao::get_media_files_by_ids(ids)) records.emplace(row.id, std::move(row));
    std::vector<Result> results;
    for (const auto* hit : kept) {
        auto found = records.find(hit->media_file_id);
        if (found == records.end()) continue;
        const dao::MediaFileRow* row = &found->second;
        if (row->status != "indexed" && row->status != "indexing") continue;
        if (!media_type_filter.empty() && row->file_type != media_type_filter) continue;
        results.push_back(make_result(*row, *hit));
    }
    return results;
}

std::vector<Result> _search_and_merge(std::span<const float> query, const std::string& media_type) {
    const std::int64_t image_hits = IMAGE_TOP_K * 3;
    const std::int64_t frame_hits = VIDEO_TOP_K * VIDEO_FRAMES_PER_MEDIA * 2;
    if (media_type == "image") {
        return ranked(vector_store::search_vectors(query, image_hits, std::nullopt, true), "image", 999, IMAGE_TOP_K);
    }
    if (media_type == "video") {
        return ranked(vector_store::search_vectors(query, frame_hits, std::nullopt, false), "video",
                      VIDEO_FRAMES_PER_MEDIA, VIDEO_TOP_K);
    }
    // Both kinds from one pass over the cache.
    const auto hits = vector_store::search_images_and_frames(query, image_hits, frame_hits);
    auto results = ranked(hits.images, "", 999, IMAGE_TOP_K);
    auto moments = ranked(hits.frames, "", VIDEO_FRAMES_PER_MEDIA, VIDEO_TOP_K);
    results.insert(results.end(), std::make_move_iterator(moments.begin()), std::make_move_iterator(moments.end()));
    sort_by_score(results);
    return results;
}

std::vector<Result> _search_media(std::span<const float> query, std::int64_t media_id, const std::string& media_type) {
    const std::string filter = media_type == "image" || media_type == "video" ? media_type : "";
    return ranked(vector_store::search_vectors(query, MEDIA_TOP_K, media_id, std::nullopt), filter, MEDIA_TOP_K,
                  MEDIA_TOP_K);
}

}  // namespace larkmoor::web::search
