/*
 * Checks, normalises, lower-cases and classifies UTF-8 text through utf8proc. Text is walked by
 * byte offset and decoded one character at a time, so the positions handed back fall on character
 * boundaries. Validation and lowercasing handle ASCII bytes without calling the library, and NFC
 * skips it for wholly ASCII text. Apart from `is_valid_utf8`, which reports malformed input as
 * false, functions that meet it while decoding throw `std::invalid_argument`.
 */
#include "embed/tokenizer_unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace larkmoor::tokenizer::unicode {
namespace {

// utf8proc_map allocates its result with malloc, so it has to go back through free and not delete.
struct FreeDeleter {
    void operator()(utf8proc_uint8_t* p) const noexcept { std::free(p); }
};

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Decodes the character at `pos` of valid UTF-8 text.
utf8proc_int32_t decode_at(std::string_view text, std::size_t pos, std::size_t* length) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // utf8proc returns a negative code for malformed bytes and 0 when no bytes are left; neither
    // may be used as a length.
    if (n <= 0) throw std::invalid_argument("text is not valid UTF-8");
    if (length != nullptr) *length = static_cast<std::size_t>(n);
    return cp;
}

void append_code_point(std::string& out, utf8proc_int32_t cp) {
    // No code point takes more than four bytes in UTF-8.
    utf8proc_uint8_t buffer[4];
    auto n = utf8proc_encode_char(cp, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_word_char(utf8proc_int32_t cp) {
    if (cp == '_') return true;
    // Combining marks are not in the list, so a word that ends in a decomposed accent ("e"
    // followed by U+0301) does not end with a word character.
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// The Unicode White_Space property.
bool is_whitespace(utf8proc_int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Start of the character that ends at `end` (exclusive) in valid UTF-8.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
    // `end` must be above 0, or the subtraction wraps around. Continuation bytes have the form
    // 10xxxxxx, so for "é" (C3 A9) and `end` 2 the scan steps from A9 back to the lead byte at 0.
    std::size_t pos = end - 1;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = -1;
        // The remaining size is passed along, so a character cut off at the end of the text is
        // rejected and not read past.
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                  static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        if (n <= 0) return false;
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

std::string nfc(std::string_view text) {
    // ASCII text is already in NFC, so the library call and its allocation can be skipped.
    if (is_ascii(text)) return std::string(text);
    utf8proc_uint8_t* raw = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                          static_cast<utf8proc_ssize_t>(text.size()), &raw,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // Taken into ownership before the error check, so the buffer is freed on every way out, also
    // when building the string throws.
    std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(raw);
    if (n < 0) throw std::invalid_argument(std::string("NFC normalisation failed: ") + utf8proc_errmsg(n));
    return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(n));
}

std::string lowercase(std::string_view text) {
    std::string out;
    // Only an estimate, since lowercasing can change the byte length: U+0130 takes two bytes and
    // its lowercase form three.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
            ++pos;
            continue;
        }
        std::size_t length = 0;
        utf8proc_int32_t cp = decode_at(text, pos, &length);
        pos += length;
        // utf8proc_tolower returns a single code point, so this character cannot go through it.
        if (cp == 0x0130) {
            // The one character whose full lowercase form is two characters: i + combining dot.
            out += "i\xCC\x87";
        } else {
            append_code_point(out, utf8proc_tolower(cp));
        }
    }
    return out;
}

// The high bits decide: 0xC3 >> 5 is 6, which gives 2, and 0xE2 >> 4 is 0xE, which gives 3.
// Whatever is left gives 4, even a continuation byte such as 0x80, so pass a real lead byte.
std::size_t char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

bool starts_with_word_char(std::string_view text) {
    return !text.empty() && is_word_char(decode_at(text, 0, nullptr));
}

bool ends_with_word_char(std::string_view text) {
    return !text.empty() && is_word_char(decode_at(text, previous_char_start(text, text.size()), nullptr));
}

// Text that is all whitespace gives its full size.
std::size_t leading_whitespace_length(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        if (!is_whitespace(decode_at(text, pos, &length))) break;
        pos += length;
    }
    return pos;
}

// For "a", a space and U+00A0 (4 bytes) `end` moves from 4 to 2 to 1 and stops at "a".
// All-whitespace text gives 0, which lies before the end of the leading run, so a caller trimming
// both sides must handle that case.
std::size_t trailing_whitespace_start(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = previous_char_start(text, end);
        if (!is_whitespace(decode_at(text, start, nullptr))) break;
        end = start;
    }
    return end;
}

}  // namespace larkmoor::tokenizer::unicode
