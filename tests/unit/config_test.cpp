/*
 * Checks how .env lines become environment variables, how text becomes a whole number, and which
 * directories the program uses for its data and its base. The dotenv and home cases change the
 * real environment of the test process, so each sets the variables it depends on before calling
 * the code under test.
 */
#include "core/config.h"
#include "support/temp_dir.h"
#include "platform/user_dirs.h"
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace larkmoor;
using larkmoor::test_support::TempDir;

TEST(Config, DotenvFillsOnlyUnsetVariables) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before load_dotenv reads it.
    std::ofstream(dir / ".env") << "# comment\n"
                                   "LARKMOOR_T_SET=from_file\n"
                                   "LARKMOOR_T_NEW=fresh\n"
                                   "export LARKMOOR_T_EXPORTED = 'quoted value'\n"
                                   "LARKMOOR_T_COMMENTED=abc # trailing\n"
                                   "not a line\n";
    ::setenv("LARKMOOR_T_SET", "from_env", 1);
    ::unsetenv("LARKMOOR_T_NEW");
    environment::load_dotenv(dir / ".env");
    EXPECT_EQ(config::env_or("LARKMOOR_T_SET", ""), "from_env");
    EXPECT_EQ(config::env_or("LARKMOOR_T_NEW", ""), "fresh");
    EXPECT_EQ(config::env_or("LARKMOOR_T_EXPORTED", ""), "quoted value");
    EXPECT_EQ(config::env_or("LARKMOOR_T_COMMENTED", ""), "abc");
    environment::load_dotenv(dir / "missing.env");  // no file, no effect
}

TEST(Config, WholeNumbers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // An empty value means the text must be refused. 2147483648 is one more than a signed 32-bit
    // integer holds and must still parse, while the 23-digit number exceeds 64 bits and must throw
    // rather than wrap.
    for (const auto& c : std::vector<Case>{{"6010", 6010},
                                           {" 42 ", 42},
                                           {"+7", 7},
                                           {"-3", -3},
                                           {"2147483648", 2147483648LL},
                                           {"abc", std::nullopt},
                                           {"", std::nullopt},
                                           {"1.5", std::nullopt},
                                           {"12abc", std::nullopt},
                                           {"99999999999999999999999", std::nullopt}}) {
        if (c.value) {
            EXPECT_EQ(config::parse_whole_number("X", c.text), *c.value) << c.text;
        } else {
            EXPECT_THROW(config::parse_whole_number("X", c.text), config::ConfigError) << c.text;
        }
    }
}

TEST(Config, DataDirectoryFollowsHome) {
    TempDir dir;
    const char* old = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    auto data = user_dirs::data_dir("larkmoor");
    EXPECT_EQ(data, dir / ".larkmoor");
    // Nothing here creates the folder, so data_dir has to.
    EXPECT_TRUE(std::filesystem::is_directory(data));
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(Config, DevelopmentTreeBaseDirHoldsTheSchema) {
    // Starts as true so that the check below passes only if base_dir writes false.
    bool packaged = true;
    auto base = user_dirs::base_dir(&packaged);
    EXPECT_FALSE(packaged);
    EXPECT_TRUE(std::filesystem::exists(base / "sql" / "schema.sql"));
}
