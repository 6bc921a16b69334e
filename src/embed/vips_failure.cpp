/*
 * Joins the warnings noted on this thread with libvips' error text and puts a plain sentence in
 * front. A decode calls `forget_vips_complaints` first, warnings collect while it runs, and taking
 * them empties both stores. The warnings are thread-local and need no lock, but they must be taken
 * on the thread that noted them.
 */
#include "embed/vips_failure.h"

#include "embed/vips_handles.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace larkmoor::image_codecs {
namespace {

// A handful is plenty: the first complaints say what happened, the rest repeat it per tile.
constexpr std::size_t kKeptWarnings = 4;

thread_local std::string t_warnings;
thread_local std::size_t t_warning_count = 0;

// Ignores case. The casts matter because std::tolower is undefined for negative char values.
bool contains(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); });
}

// Puts the text on one line: "a\nb\n" becomes "a;b".
std::string tidy(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ';');
    while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
    return text;
}

// What the decoder's words mean for a file of `format`.
std::string meaning(std::string_view format, std::string_view words) {
    const std::string name(format);
    // libpng's, libspng's, zlib's and libjpeg's words for the same few faults.
    static constexpr std::array<std::string_view, 4> kChecksum = {"CRC error", "CRC mismatch", "incorrect data check",
                                                                 "checksum"};
    static constexpr std::array<std::string_view, 8> kEndsEarly = {
        "premature end", "not enough data", "not enough image data", "truncated", "unexpected end", "out of data",
        "end of stream", "end of file"};
    static constexpr std::array<std::string_view, 6> kDamaged = {"invalid", "corrupt", "bogus", "huffman",
                                                                 "unsupported marker", "damaged"};
    // The order decides when several lists match. "Corrupt JPEG data: premature end of data
    // segment" fits both of the later ones and is reported as a file that ends early.
    if (contains_any(words, kChecksum)) return "the " + name + " data is damaged (bad checksum)";
    if (contains_any(words, kEndsEarly)) return "the " + name + " file ends early (it is incomplete)";
    if (contains_any(words, kDamaged)) return "the " + name + " data is damaged";
    return "libvips could not decode this " + name + " file";
}

}  // namespace

void note_vips_warning(std::string_view message) {
    // libvips' own line for every tile that failed says nothing of why.
    if (message.empty() || message.starts_with("error in tile")) return;
    // Compared with all the text kept so far, so a message that is part of an earlier one is
    // dropped as well. Dropped messages do not use up the limit.
    if (t_warning_count >= kKeptWarnings || contains(t_warnings, message)) return;
    if (!t_warnings.empty()) t_warnings += "; ";
    t_warnings += message;
    ++t_warning_count;
}

void forget_vips_complaints() {
    vips_error_clear();
    t_warnings.clear();
    t_warning_count = 0;
}

std::string take_vips_complaints() {
    // The call also clears libvips' buffer, and the copy is ours to free.
    GMemoryPtr buffer(vips_error_buffer_copy());
    std::string error = tidy(buffer ? static_cast<const char*>(buffer.get()) : "");
    std::string warnings = tidy(std::exchange(t_warnings, std::string()));
    // Has to be reset together with the text, or later warnings would be refused against an old
    // count.
    t_warning_count = 0;
    if (warnings.empty()) return error;
    // The error text is left out when the warnings already contain it.
    if (error.empty() || contains(warnings, error)) return warnings;
    return warnings + "; " + error;
}

std::string vips_decode_failure(std::string_view format) {
    const std::string words = take_vips_complaints();
    // "PNG" with the words "IDAT: CRC error" gives "the PNG data is damaged (bad checksum): IDAT:
    // CRC error". Without words the general sentence stands alone.
    const std::string plain = meaning(format, words);
    return words.empty() ? plain : plain + ": " + words;
}

}  // namespace larkmoor::image_codecs
