#pragma once
// Cosine similarity of number lists, for small in-memory collections that are not in the
// vector cache.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace larkmoor::similarity {

// The cosine of the angle between a and b, computed in float32; 0.0 when either is all zeros.
// std::invalid_argument when their lengths differ.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

// Scores every candidate (a JSON object with an "embedding" array of numbers) by the cosine of
// its embedding with the query, 0.0 for an all-zero embedding, and returns copies of the best
// top_k candidates with an added "score", best first; equal scores keep candidate order. No
// candidates or an all-zero query give nothing.
std::vector<nlohmann::ordered_json> search_embeddings(std::span<const float> query_embedding,
                                                      const std::vector<nlohmann::ordered_json>& candidates,
                                                      std::size_t top_k = 20);

}  // namespace larkmoor::similarity
