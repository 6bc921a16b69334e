/*
 * Ranks JSON records by float32 cosine in one pass on the calling thread, and compares single
 * pairs with the same helpers. Both entry points check lengths before taking a dot product, and
 * neither divides by a zero norm. A search scales the query once, sorts small score-and-index
 * entries and copies only the records that survive the cut.
 */
#include "vector/similarity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace larkmoor::similarity {
namespace {

void require_same_length(std::size_t a, std::size_t b) {
    if (a != b) {
        throw std::invalid_argument("vectors of different lengths: " + std::to_string(a) + " and " +
                                    std::to_string(b));
    }
}

// The loop runs to a's length alone, so b must be at least as long; callers compare lengths first
// or pass the same vector twice.
float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0.0F;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

float norm(std::span<const float> v) {
    return std::sqrt(dot(v, v));
}

}  // namespace

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
    require_same_length(a.size(), b.size());
    const float na = norm(a);
    const float nb = norm(b);
    if (na == 0.0F || nb == 0.0F) return 0.0;
    return static_cast<double>(dot(a, b) / (na * nb));
}

std::vector<nlohmann::ordered_json> search_embeddings(std::span<const float> query_embedding,
                                                      const std::vector<nlohmann::ordered_json>& candidates,
                                                      std::size_t top_k) {
    if (candidates.empty()) return {};
    const float query_norm = norm(query_embedding);
    // Returns before any candidate is read, so a malformed one goes unreported here.
    if (query_norm == 0.0F) return {};
    std::vector<float> query(query_embedding.begin(), query_embedding.end());
    // With the query at unit length, each candidate needs only its own norm: {3, 4} becomes {0.6,
    // 0.8}, and {0, 2} then scores 1.6 / 2 = 0.8.
    for (float& v : query) v /= query_norm;

    struct Scored {
        float score;
        std::size_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // A candidate with no "embedding", or one of another length, throws and ends the whole
        // search.
        const auto embedding = candidates[i].at("embedding").get<std::vector<float>>();
        require_same_length(embedding.size(), query.size());
        const float n = norm(embedding);
        scored.push_back({n == 0.0F ? 0.0F : dot(embedding, query) / n, i});
    }
    // NaN ranks last, so the order stays a strict weak one.
    auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
    std::stable_sort(scored.begin(), scored.end(),
                     [&](const Scored& a, const Scored& b) { return key(a.score) > key(b.score); });
    if (scored.size() > top_k) scored.resize(top_k);

    std::vector<nlohmann::ordered_json> results;
    results.reserve(scored.size());
    for (const auto& s : scored) {
        auto record = candidates[s.index];
        // Replaces any "score" the candidate already had, in the copy only.
        record["score"] = static_cast<double>(s.score);
        results.push_back(std::move(record));
    }
    return results;
}

}  // namespace larkmoor::similarity
