/*
 * Recognises an image format from a file's leading bytes and tells which libvips loader classes
 * may decode it. The descriptor variant gathers up to 32 bytes and hands them to the same
 * signature tests, which stop at the first match. The loader check then takes the resulting kind
 * and compares class name prefixes. No state is kept between calls.
 */
#include "embed/image_sniff.h"

#include "platform/descriptor.h"

#include <array>
#include <cstring>
#include <string>

namespace larkmoor::image_codecs {
namespace {

// substr clamps its length, so a head shorter than the signature compares unequal.
bool starts_with(std::string_view head, std::string_view signature) { return head.substr(0, signature.size()) == signature; }

// An ISO base media file whose major brand is one of HEIF's still-image brands.
bool is_heif(std::string_view head) {
    // The size test must come first: substr throws when its start lies past the end.
    if (head.size() < 12 || head.substr(4, 4) != "ftyp") return false;
    static constexpr std::array<std::string_view, 8> brands = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"};
    const std::string_view major = head.substr(8, 4);
    for (std::string_view brand : brands) {
        if (major == brand) return true;
    }
    return false;
}

// "BM", then a header size BMP readers know (the info header's size at offset 14).
bool is_bmp(std::string_view head) {
    if (head.size() < 18 || !starts_with(head, "BM")) return false;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(head[at])); };
    // Little-endian: bytes 28 00 00 00 (hex) give 40, an accepted size.
    const unsigned info_size = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
    return info_size == 12 || info_size == 40 || info_size == 52 || info_size == 56 || info_size == 64 ||
           info_size == 108 || info_size == 124;
}

}  // namespace

std::optional<ImageKind> sniff_image(std::string_view head) {
    using namespace std::string_view_literals;
    if (starts_with(head, "\xFF\xD8\xFF"sv)) return ImageKind::jpeg;
    if (starts_with(head, "\x89PNG\r\n\x1A\n"sv)) return ImageKind::png;
    if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv)) return ImageKind::gif;
    // RIFF also wraps other kinds of data, so the form type at offset 8 decides.
    if (head.size() >= 12 && starts_with(head, "RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return ImageKind::webp;
    if (is_bmp(head)) return ImageKind::bmp;
    if (is_heif(head)) return ImageKind::heif;
    // The sv suffix keeps the embedded zero; as a plain C string "MM\0*" would shrink to "MM".
    if (starts_with(head, "II*\0"sv) || starts_with(head, "MM\0*"sv)) return ImageKind::tiff;
    return std::nullopt;
}

std::optional<ImageKind> sniff_image_file(int fd) {
    char head[32];
    std::size_t have = 0;
    while (have < sizeof head) {
        const std::int64_t got = descriptor::read_at(fd, have, head + have, sizeof head - have);
        // End of file and a failed read both stop here, and whatever arrived is sniffed; an empty
        // head matches nothing.
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    return sniff_image(std::string_view(head, have));
}

bool loader_decodes(const char* loader, ImageKind kind) {
    if (loader == nullptr) return false;
    const std::string name = loader;
    // Matching only the prefix accepts a loader's variants, such as the class names ending in
    // Source.
    const auto begins = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    switch (kind) {
        case ImageKind::jpeg: return begins("VipsForeignLoadJpeg");
        case ImageKind::png: return begins("VipsForeignLoadPng");
        case ImageKind::gif: return begins("VipsForeignLoadGif") || begins("VipsForeignLoadNsgif");
        case ImageKind::webp: return begins("VipsForeignLoadWebp");
        case ImageKind::heif: return begins("VipsForeignLoadHeif");
        case ImageKind::tiff: return begins("VipsForeignLoadTiff");
        // libvips has no BMP reader of its own; ImageMagick's reads it, reached only for BMP bytes.
        case ImageKind::bmp: return begins("VipsForeignLoadMagick");
    }
    return false;
}

}  // namespace larkmoor::image_codecs
