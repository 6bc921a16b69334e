#include "web/search_merge.h"

#include "dao/media_file_dao.h"
#include "platform/file_status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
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

// The hits that become results, in the order of `hits`: at most `max_frames_per_media` per
// media, the first of a media standing for the media and later ones for their own moments
// (a later hit on the same moment replaces the earlier one in its place).
std::vector<const vector_store::SearchHit*> grouped(const std::vector<vector_store::SearchHit>& hits,
                                                    std::int64_t max_frames_per_media) {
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
    return kept;
}

using Records = std::map<std::int64_t, dao::MediaFileRow>;

// The records of the hits' media not read yet, in one statement, each read once.
void read_records(std::span<const vector_store::SearchHit* const> hits, std::set<std::int64_t>& asked,
                  Records& records) {
    std::vector<std::int64_t> ids;
    for (const auto* hit : hits) {
        if (asked.insert(hit->media_file_id).second) ids.push_back(hit->media_file_id);
    }
    if (ids.empty()) return;
    for (auto& row : dao::get_media_files_by_ids(ids)) records.emplace(row.id, std::move(row));
}

// The hit's record when it may be shown under the filter, else null.
const dao::MediaFileRow* shown_record(const Records& records,
                                      const vector_store::SearchHit& hit, const std::string& media_type_filter) {
    auto found = records.find(hit.media_file_id);
    if (found == records.end()) return nullptr;
    const dao::MediaFileRow& row = found->second;
    if (row.status != "indexed" && row.status != "indexing") return nullptr;
    if (!media_type_filter.empty() && row.file_type != media_type_filter) return nullptr;
    return &row;
}

// The best `keep` results: the same as ordering every result and cutting the list, but records
// are read, and results built, in score order and only as far as the list reaches. A search
// brings hundreds of hits for a few dozen results, and each record read costs a page of the
// database.
std::vector<Result> ranked(const std::vector<vector_store::SearchHit>& hits, const std::string& filter,
                           std::int64_t cap, std::int64_t keep) {
    const auto kept = grouped(hits, cap);
    std::vector<std::pair<double, const vector_store::SearchHit*>> scored;
    scored.reserve(kept.size());
    for (const auto* hit : kept) scored.emplace_back(round_score(hit->score), hit);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const vector_store::SearchHit*> order;
    order.reserve(scored.size());
    for (const auto& [score, hit] : scored) order.push_back(hit);

    constexpr std::size_t kMinBatch = 16;
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(keep, 0));
    std::vector<Result> results;
    Records records;
    std::set<std::int64_t> asked;
    for (std::size_t next = 0; results.size() < wanted && next < order.size();) {
        // As many as are still missing: hits whose records turn them away cost another round.
        const std::size_t batch = std::min(order.size() - next, std::max(wanted - results.size(), kMinBatch));
        const std::span<const vector_store::SearchHit* const> part(order.data() + next, batch);
        read_records(part, asked, records);
        for (const auto* hit : part) {
            if (results.size() >= wanted) break;
            if (const auto* row = shown_record(records, *hit, filter)) results.push_back(make_result(*row, *hit));
        }
        next += batch;
    }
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
    const auto kept = grouped(hits, max_frames_per_media);
    Records records;
    std::set<std::int64_t> asked;
    read_records(kept, asked, records);
    std::vector<Result> results;
    for (const auto* hit : kept) {
        if (const auto* row = shown_record(records, *hit, media_type_filter)) results.push_back(make_result(*row, *hit));
    }
    return results;
}

std::vector<Result> _search_and_merge(std::span<const float> query, const std::string& media_type,
                                      std::optional<std::int64_t> excluded) {
    const std::int64_t image_hits = IMAGE_TOP_K * 3;
    const std::int64_t frame_hits = VIDEO_TOP_K * VIDEO_FRAMES_PER_MEDIA * 2;
    if (media_type == "image") {
        return ranked(vector_store::search_vectors(query, image_hits, std::nullopt, true, excluded), "image", 999, IMAGE_TOP_K);
    }
    if (media_type == "video") {
        return ranked(vector_store::search_vectors(query, frame_hits, std::nullopt, false, excluded), "video",
                      VIDEO_FRAMES_PER_MEDIA, VIDEO_TOP_K);
    }
    // Both kinds from one pass over the cache.
    const auto hits = vector_store::search_images_and_frames(query, image_hits, frame_hits, excluded);
    auto results = ranked(hits.images, "", 999, IMAGE_TOP_K);
    auto moments = ranked(hits.frames, "", VIDEO_FRAMES_PER_MEDIA, VIDEO_TOP_K);
    results.insert(results.end(), std::make_move_iterator(moments.begin()), std::make_move_iterator(moments.end()));
    sort_by_score(results);
    return results;
}

std::vector<Result> _search_media(std::span<const float> query, std::int64_t media_id, const std::string& media_type,
                                  std::optional<std::int64_t> excluded) {
    const std::string filter = media_type == "image" || media_type == "video" ? media_type : "";
    return ranked(vector_store::search_vectors(query, MEDIA_TOP_K, media_id, std::nullopt, excluded), filter,
                  MEDIA_TOP_K, MEDIA_TOP_K);
}

}  // namespace larkmoor::web::search
