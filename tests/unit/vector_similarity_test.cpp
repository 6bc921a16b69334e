// Cosine similarity of plain number lists and the ranking of small candidate lists.
#include "vector/similarity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace larkmoor::similarity {
namespace {

using Json = nlohmann::ordered_json;

// Checks cosine_similarity on hand-made vectors, then search_embeddings, which scores JSON records
// against a query and returns copies in ranked order. The inputs differ in length as vectors, so
// the normalisation is exercised too.
TEST(CosineSimilarity, IsTheCosineOfTheAngle) {
    struct Case {
        std::vector<float> a, b;
        double expected;
    };
    // {1,0} against {1,1} gives 1 / sqrt(2) = 0.707. A zero vector has no direction; its
    // similarity is defined as 0, where a plain division would give NaN.
    const std::vector<Case> cases = {
        {{1, 0}, {3, 0}, 1.0},
        {{1, 0}, {0, 2}, 0.0},
        {{1, 1}, {-2, -2}, -1.0},
        {{1, 0}, {1, 1}, std::sqrt(0.5)},
        {{0, 0}, {1, 1}, 0.0},
        {{1, 1}, {0, 0}, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-6);
    EXPECT_THROW(cosine_similarity(std::vector<float>{1, 2}, std::vector<float>{1, 2, 3}), std::invalid_argument);
}

TEST(SearchEmbeddings, RanksCopiesOfTheRecordsWithTheirScore) {
    const std::vector<Json> candidates = {
        {{"id", "low"}, {"embedding", {-1.0, 1.0}}},
        {{"id", "zero"}, {"embedding", {0.0, 0.0}}},
        {{"id", "high"}, {"embedding", {5.0, 0.1}}},
        {{"id", "tie-first"}, {"embedding", {1.0, 1.0}}},
        {{"id", "tie-second"}, {"embedding", {2.0, 2.0}}},
    };
    // Not normalised: the query is normalised by the search.
    const auto results = search_embeddings(std::vector<float>{3, 0}, candidates);
    std::vector<std::string> order;
    for (const auto& r : results) order.push_back(r.at("id"));
    // Both ties score 0.707 and keep their input order, so the sort must be stable. The zero
    // record scores 0 and ranks above low at -0.707.
    EXPECT_EQ(order, (std::vector<std::string>{"high", "tie-first", "tie-second", "zero", "low"}));
    EXPECT_NEAR(results[1].at("score").get<double>(), std::sqrt(0.5), 1e-6);
    EXPECT_EQ(results[3].at("score").get<double>(), 0.0);
    // Fields kept in order, score added last; the input is untouched.
    EXPECT_EQ(results[0].dump(), R"({"id":"high","embedding":[5.0,0.1],"score":)" + results[0].at("score").dump() + "}");
    EXPECT_FALSE(candidates[2].contains("score"));

    EXPECT_EQ(search_embeddings(std::vector<float>{3, 0}, candidates, 2).size(), 2U);
    EXPECT_TRUE(search_embeddings(std::vector<float>{3, 0}, candidates, 0).empty());
}

TEST(SearchEmbeddings, NoCandidatesOrAZeroQueryGiveNothing) {
    EXPECT_TRUE(search_embeddings(std::vector<float>{1, 0}, {}).empty());
    // A zero query has no direction to rank by, so the result is empty; a zero candidate, by
    // contrast, is kept with score 0.
    const std::vector<Json> one = {{{"embedding", {1.0, 0.0}}}};
    EXPECT_TRUE(search_embeddings(std::vector<float>{0, 0}, one).empty());
}

}  // namespace
}  // namespace larkmoor::similarity
