#include "indexer/error_codes.h"
#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace larkmoor;

TEST(ErrorCodes, SetsAreClosedAndConsistent) {
    EXPECT_EQ(error_codes::ALL_CODES.size(), 14u);
    for (const auto& code : error_codes::RECOVERABLE_CODES) EXPECT_TRUE(error_codes::ALL_CODES.count(code)) << code;
    EXPECT_EQ(error_codes::RECOVERABLE_CODES,
              (std::set<std::string>{"SOURCE_MISSING", "SOURCE_UNREADABLE", "DISK_FULL", "STORE_FAILED"}));
}

TEST(ErrorCodes, ClassifiesByErrorNumberAlone) {
    struct Case {
        std::optional<int> errno_value;
        std::string code;
    };
    const std::vector<Case> cases = {{ENOSPC, "DISK_FULL"},         {EACCES, "SOURCE_UNREADABLE"},
                                     {EPERM, "SOURCE_UNREADABLE"},  {ENOENT, "SOURCE_MISSING"},
                                     {EIO, "UNKNOWN"},              {std::nullopt, "UNKNOWN"}};
    for (const auto& c : cases) {
        EXPECT_EQ(error_codes::classify_os_error(OsError(c.errno_value, "x")), c.code);
    }
    EXPECT_EQ(error_codes::classify_os_error(std::system_error(ENOSPC, std::generic_category())), "DISK_FULL");
    EXPECT_EQ(error_codes::classify_os_error(std::runtime_error("not an OS error")), "UNKNOWN");
}
