#pragma once
// The Unicode operations the tokenizer pipeline needs, on UTF-8 strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace larkmoor::tokenizer::unicode {

bool is_valid_utf8(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Full lowercase mapping, character by character (no context rules such as final sigma).
std::string lowercase(std::string_view text);

// Byte length of the UTF-8 character that starts with `lead`.
std::size_t char_length(unsigned char lead);

// The first / last character of `text` is a letter, a number or '_' (a word character).
bool starts_with_word_char(std::string_view text);
bool ends_with_word_char(std::string_view text);

// Byte length of the whitespace run at the start of `text`, and where the run at its end begins.
std::size_t leading_whitespace_length(std::string_view text);
std::size_t trailing_whitespace_start(std::string_view text);

}  // namespace larkmoor::tokenizer::unicode
