#pragma once
// Pictures every decoder must refuse, made on the spot: a PNG whose header promises 30000 x 30000
// pixels in a few bytes, a JPEG and a PNG cut short, a JPEG that lacks only its end marker, and
// PNGs whose data or checksum was damaged. Each comes with the words its refusal must contain.
#include "embed/image_codecs.h"

#include <vips/vips.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkmoor::test_support {

struct DamagedPicture {
    std::string name;
    std::string bytes;
    std::string reason;  // a part of the refusal's text
};

namespace damaged_detail {

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// Noise, so that the files are large enough to cut and cost a real decode.
inline image_codecs::RgbImage noise(int width, int height) {
    image_codecs::RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    std::mt19937 rng(7);
    for (auto& v : image.pixels) v = static_cast<std::uint8_t>(rng());
    return image;
}

inline std::string png_of(const image_codecs::RgbImage& image) {
    image_codecs::ensure_codecs();
    VipsImage* wrapped = vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width, image.height,
                                                    3, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t size = 0;
    const int status = wrapped ? vips_pngsave_buffer(wrapped, &buffer, &size, nullptr) : -1;
    if (wrapped) g_object_unref(wrapped);
    if (status != 0) throw std::runtime_error("cannot make a PNG");
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// Where the first IDAT chunk's data starts, and its length.
inline std::pair<std::size_t, std::size_t> first_idat(const std::string& png) {
    const std::size_t type_at = png.find("IDAT");
    const auto length = static_cast<std::size_t>(static_cast<unsigned char>(png[type_at - 4]) << 24 |
                                                 static_cast<unsigned char>(png[type_at - 3]) << 16 |
                                                 static_cast<unsigned char>(png[type_at - 2]) << 8 |
                                                 static_cast<unsigned char>(png[type_at - 1]));
    return {type_at + 4, length};
}

}  // namespace damaged_detail

inline std::vector<DamagedPicture> damaged_pictures() {
    using namespace damaged_detail;
    const std::string jpeg = image_codecs::encode_jpeg(noise(160, 120), 90);
    const std::string png = png_of(noise(160, 120));
    const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) +
                             chunk("IHDR", be32(30000) + be32(30000) + std::string("\x08\x02\x00\x00\x00", 5)) +
                             chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
    const auto [data_at, data_size] = first_idat(png);
    std::string bad_checksum = png;
    bad_checksum[data_at + data_size] = static_cast<char>(bad_checksum[data_at + data_size] ^ 0xFF);
    std::string bad_data = png;
    bad_data[data_at + data_size / 2] = static_cast<char>(bad_data[data_at + data_size / 2] ^ 0xFF);
    return {
        {"bomb.png", bomb, "image of 30000x30000 pixels is too large"},
        {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), "the JPEG file ends early"},
        {"no_end_marker.jpg", jpeg.substr(0, jpeg.size() - 2), "the JPEG file ends early"},
        {"cut.png", png.substr(0, png.size() / 2), "the PNG file ends early"},
        {"bad_checksum.png", bad_checksum, "the PNG data is damaged (bad checksum)"},
        {"bad_data.png", bad_data, "the PNG data is damaged"},
    };
}

}  // namespace larkmoor::test_support
