// Which cached entries go when a cache with a total size limit is over it: the one used longest
// ago first, never the one just added, until the total fits.
#include "library/cache_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using larkmoor::library::CacheBudget;

namespace {

struct Step {
    char op;  // 'a' add, 't' touch, 'r' remove
    std::int64_t key;
    std::uint64_t bytes;
    std::vector<std::int64_t> evicted;  // what an add answers
};

struct Case {
    std::string name;
    std::uint64_t limit;
    std::vector<Step> steps;
    std::uint64_t total;
};

}  // namespace

TEST(CacheBudget, OldestUseGoesFirstUntilTheTotalFits) {
    const std::vector<Case> cases = {
        {"within the limit nothing goes", 100, {{'a', 1, 40, {}}, {'a', 2, 60, {}}}, 100},
        {"the oldest goes", 100, {{'a', 1, 40, {}}, {'a', 2, 40, {}}, {'a', 3, 40, {1}}}, 80},
        {"a use keeps an entry", 100, {{'a', 1, 40, {}}, {'a', 2, 40, {}}, {'t', 1, 0, {}}, {'a', 3, 40, {2}}}, 80},
        {"as many go as it takes", 100,
         {{'a', 1, 30, {}}, {'a', 2, 30, {}}, {'a', 3, 30, {}}, {'a', 4, 90, {1, 2, 3}}}, 90},
        {"one larger than the limit stays alone", 100, {{'a', 1, 30, {}}, {'a', 2, 150, {1}}, {'a', 3, 10, {2}}}, 10},
        {"adding a key again replaces its size", 100, {{'a', 1, 60, {}}, {'a', 1, 90, {}}, {'a', 2, 10, {}}}, 100},
        {"a removed entry no longer counts", 100, {{'a', 1, 60, {}}, {'r', 1, 0, {}}, {'a', 2, 90, {}}}, 90},
        {"touching an unknown key adds nothing", 100, {{'t', 7, 0, {}}, {'a', 1, 100, {}}}, 100},
    };
    for (const Case& c : cases) {
        CacheBudget budget(c.limit);
        for (const Step& step : c.steps) {
            if (step.op == 'a') {
                EXPECT_EQ(budget.add(step.key, step.bytes), step.evicted) << c.name << ", adding " << step.key;
                EXPECT_TRUE(budget.contains(step.key)) << c.name;
            } else if (step.op == 't') {
                budget.touch(step.key);
            } else {
                budget.remove(step.key);
                EXPECT_FALSE(budget.contains(step.key)) << c.name;
            }
        }
        EXPECT_EQ(budget.total_bytes(), c.total) << c.name;
    }
}
