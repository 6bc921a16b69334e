#pragma once
// PCRE2 patterns in UTF + UCP mode, so \p{L}, \s and friends follow Unicode as the tokenizer
// definitions expect.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace larkmoor::tokenizer {

struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

class Regex {
public:
    // Throws TokenizerLoadError naming the pattern when it does not compile.
    static Regex compile(std::string_view pattern);
    // Matches `text` verbatim (a "String" pattern of the definition).
    static Regex literal(std::string_view text);

    // Non-overlapping matches from left to right. An empty match directly after the previous
    // match is skipped so the scan always moves on. `text` must be valid UTF-8.
    std::vector<ByteRange> find_all(std::string_view text) const;

private:
    struct CodeDeleter {
        void operator()(pcre2_real_code_8* code) const noexcept;
    };
    explicit Regex(std::unique_ptr<pcre2_real_code_8, CodeDeleter> code) : code_(std::move(code)) {}
    static Regex build(std::string_view pattern, unsigned options);

    std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
};

}  // namespace larkmoor::tokenizer
