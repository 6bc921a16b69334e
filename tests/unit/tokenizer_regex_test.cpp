// Pattern matching as the reference engine does it, including its idea of whitespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed/tokenizer_errors.h"
#include "embed/tokenizer_regex.h"

namespace larkmoor::tokenizer {
namespace {

std::vector<std::string> matched_text(const Regex& regex, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& m : regex.find_all(text)) out.push_back(text.substr(m.begin, m.end - m.begin));
    return out;
}

struct RegexCase {
    const char* pattern;
    std::string text;
    std::vector<std::string> expected;
};

TEST(TokenizerRegex, FindsMatchesWithUnicodeClasses) {
    const std::vector<RegexCase> cases = {
        // NEL (C2 85) is whitespace to the reference engine, in and out of bracket expressions.
        {"\\s+", "a\xC2\x85 b", {"\xC2\x85 "}},
        {"[^\\s\\p{L}]+", "a\xC2\x85!b", {"!"}},
        {"\\S+", "a\xC2\x85" "b", {"a", "b"}},
        {"\\s+(?!\\S)", "a  b", {" "}},
        // Bracket expressions that start with ']' or hold a POSIX class stay intact.
        {"[]\\s]+", "a] b", {"] "}},
        {"[[:digit:]\\s]+", "a1 2b", {"1 2"}},
        // An escaped backslash before 's' is not \s.
        {"\\\\s", "a\\sb s", {"\\s"}},
        {"[\\p{L}]+|[\\p{N}]", "\xE6\x9D\xB1\xE4\xBA\xAC 12", {"\xE6\x9D\xB1\xE4\xBA\xAC", "1", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(matched_text(Regex::compile(c.pattern), c.text), c.expected);
    }
}

TEST(TokenizerRegex, LiteralPatternsMatchVerbatim) {
    EXPECT_EQ(matched_text(Regex::literal("a.b"), "axb a.b"), (std::vector<std::string>{"a.b"}));
    EXPECT_EQ(matched_text(Regex::literal("(["), "x(["), (std::vector<std::string>{"(["}));
}

TEST(TokenizerRegex, InvalidPatternNamesThePattern) {
    try {
        Regex::compile("a(b");
        ADD_FAILURE() << "compiled";
    } catch (const TokenizerLoadError& e) {
        EXPECT_NE(std::string(e.what()).find("'a(b'"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace larkmoor::tokenizer
