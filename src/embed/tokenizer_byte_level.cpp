#include "embed/tokenizer_byte_level.h"

#include <array>

namespace larkmoor::tokenizer {
namespace {

std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        // Every stand-in is below U+0800: two bytes.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Printable Latin-1 bytes stand for themselves; the rest take U+0100 onwards in byte order.
std::array<std::string, 256> build_table() {
    std::array<std::string, 256> table;
    char32_t next_free = 0x100;
    for (unsigned b = 0; b < 256; ++b) {
        bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        table[b] = encode_utf8(printable ? static_cast<char32_t>(b) : next_free++);
    }
    return table;
}

}  // namespace

std::string bytes_to_unicode(std::string_view text) {
    static const std::array<std::string, 256> table = build_table();
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) out += table[static_cast<unsigned char>(c)];
    return out;
}

}  // namespace larkmoor::tokenizer
