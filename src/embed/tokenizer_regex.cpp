#define PCRE2_CODE_UNIT_WIDTH 8
#include "embed/tokenizer_regex.h"

#include <pcre2.h>

#include <array>
#include <stdexcept>
#include <string>

#include "embed/tokenizer_errors.h"
#include "embed/tokenizer_unicode.h"

namespace larkmoor::tokenizer {
namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

std::string pcre2_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    if (pcre2_get_error_message(code, buffer.data(), buffer.size()) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer.data());
}

// The reference tokenizers compile their patterns with Oniguruma, whose \s also matches NEL
// (U+0085); PCRE2's \s in UCP mode does not. Adds NEL wherever \s (or \S outside a class)
// appears so both engines split text the same way.
std::string with_nel_as_space(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char escaped = pattern[++i];
            if (escaped == 's') {
                out += in_class ? "\\s\\x{85}" : "[\\s\\x{85}]";
            } else if (escaped == 'S' && !in_class) {
                out += "[^\\s\\x{85}]";
            } else {
                out += c;
                out += escaped;
            }
            continue;
        }
        out += c;
        if (!in_class && c == '[') {
            in_class = true;
            // A ']' straight after '[' or '[^' is a literal member, not the end.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            // A POSIX class such as [:alpha:] inside a bracket expression.
            const auto close = pattern.find(":]", i + 2);
            if (close != std::string_view::npos) {
                out.append(pattern.substr(i + 1, close + 2 - (i + 1)));
                i = close + 1;
            }
        } else if (in_class && c == ']') {
            in_class = false;
        }
    }
    return out;
}

}  // namespace

void Regex::CodeDeleter::operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }

Regex Regex::compile(std::string_view pattern) {
    try {
        return build(with_nel_as_space(pattern), PCRE2_UTF | PCRE2_UCP);
    } catch (const TokenizerLoadError&) {
        // Report the pattern as written in the definition.
        return build(pattern, PCRE2_UTF | PCRE2_UCP);
    }
}

Regex Regex::literal(std::string_view text) { return build(text, PCRE2_UTF | PCRE2_LITERAL); }

Regex Regex::build(std::string_view pattern, unsigned options) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                    &error_offset, nullptr);
    if (raw == nullptr) {
        throw TokenizerLoadError("Invalid tokenizer pattern '" + std::string(pattern) + "' at offset " +
                                 std::to_string(error_offset) + ": " + pcre2_message(error));
    }
    std::unique_ptr<pcre2_code, CodeDeleter> code(raw);
    // JIT is only a speed-up; the interpreter gives the same matches when it is unavailable.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    return Regex(std::move(code));
}

std::vector<ByteRange> Regex::find_all(std::string_view text) const {
    std::vector<ByteRange> matches;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data) throw std::bad_alloc();

    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // The subject is checked for valid UTF-8 once; repeating it per call would make the scan
    // quadratic in the text length.
    uint32_t options = 0;
    std::size_t search_from = 0;
    bool have_previous = false;
    std::size_t previous_end = 0;
    while (search_from <= text.size()) {
        int rc = pcre2_match(code_.get(), subject, text.size(), search_from, options, data.get(), nullptr);
        options = PCRE2_NO_UTF_CHECK;
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) throw std::runtime_error("Tokenizer pattern match failed: " + pcre2_message(rc));
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        ByteRange found{ovector[0], ovector[1]};
        if (found.begin == found.end && have_previous && previous_end == found.end) {
            if (search_from >= text.size()) break;
            search_from += unicode::char_length(static_cast<unsigned char>(text[search_from]));
            continue;
        }
        matches.push_back(found);
        have_previous = true;
        previous_end = found.end;
        search_from = found.end;
    }
    return matches;
}

}  // namespace larkmoor::tokenizer
