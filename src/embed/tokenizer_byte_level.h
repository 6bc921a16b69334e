#pragma once
// The GPT-2 byte-to-character table: every byte becomes a printable character, so BPE
// vocabularies can be written as text while still covering arbitrary bytes.
#include <string>
#include <string_view>

namespace larkmoor::tokenizer {

// Each byte of `text` replaced by its UTF-8 encoded stand-in character.
std::string bytes_to_unicode(std::string_view text);

}  // namespace larkmoor::tokenizer
