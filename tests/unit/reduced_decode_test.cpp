// Indexing decodes a large JPEG at reduced scale and everything else as it is; JPEGs take a
// direct road through libjpeg whose rows are libvips' own.
#include "embed/image_codecs.h"
#include "image_test_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace larkmoor;

TEST(ReducedDecode, OnlyAJpegWithRoomToSpareIsReducedAndNeverBelowTheAskedSide) {
    test_support::TempDir dir;
    struct Case {
        int width, height;
        bool jpeg;
        int expected_width, expected_height;  // with a shorter side of at least 448 asked for
    };
    const std::vector<Case> cases = {
        {4000, 3000, true, 1000, 750},  // by 4: by 8 would leave 375
        {960, 900, true, 480, 450},
        {900, 960, true, 450, 480},
        {1155, 866, true, 1155, 866},  // halving would leave 433
        {1795, 897, true, 897, 448},   // whole pixels: 448 of the shorter side
        {1790, 895, true, 1790, 895},  // halving would leave 447 whole pixels
        {960, 900, false, 960, 900},   // not a JPEG
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.jpeg ? " jpeg" : " png"));
        image_codecs::RgbImage image{c.width, c.height,
                                     std::vector<std::uint8_t>(static_cast<std::size_t>(c.width) * c.height * 3, 90)};
        const auto file = dir.path() / (c.jpeg ? "picture.jpg" : "picture.png");
        if (c.jpeg) {
            std::ofstream(file, std::ios::binary) << image_codecs::encode_jpeg(image, 80);
        } else {
            VipsImage* wrapped = vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), c.width, c.height,
                                                            3, VIPS_FORMAT_UCHAR);
            ASSERT_EQ(vips_pngsave(wrapped, file.c_str(), "compression", 1, nullptr), 0);
            g_object_unref(wrapped);
        }
        image_codecs::RgbRowReader reduced(file, 448);
        EXPECT_EQ(reduced.width(), c.expected_width);
        EXPECT_EQ(reduced.height(), c.expected_height);
        image_codecs::RgbRowReader exact(file);
        EXPECT_EQ(exact.width(), c.width);
        EXPECT_EQ(exact.height(), c.height);
    }
}

namespace {

// What libvips' own JPEG loader gives for the file at the given DCT shrink, grey spread to RGB;
// nothing when it refuses the file.
std::optional<std::vector<std::uint8_t>> libvips_rows(const std::filesystem::path& file, int shrink) {
    // On several threads libvips' verdict on a file that ends early changes from run to run (one
    // in twenty of them misses a missing end marker); on one thread it is the same every time.
    struct OneThread {
        int former = vips_concurrency_get();
        OneThread() { vips_concurrency_set(1); }
        ~OneThread() { vips_concurrency_set(former); }
    } one_thread;
    VipsImage* image = vips_image_new_from_file(file.c_str(), "shrink", shrink, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                                "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (image == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(image, &size);
    const int bands = vips_image_get_bands(image);
    g_object_unref(image);
    if (memory == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    std::vector<std::uint8_t> rgb;
    rgb.reserve(size / bands * 3);
    for (std::size_t i = 0; i < size; i += bands) {
        for (int c = 0; c < 3; ++c) rgb.push_back(bytes[i + (bands == 1 ? 0 : c)]);
    }
    g_free(memory);
    return rgb;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// All rows through RgbRowReader, in bands of an odd height so that bands and strips never line up.
std::optional<Decoded> reader_rows(const std::filesystem::path& file, int min_short_side) {
    try {
        image_codecs::RgbRowReader reader(file, min_short_side);
        Decoded d{reader.width(), reader.height(), {}};
        d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
        while (reader.read(d.rgb.data() + static_cast<std::size_t>(reader.next_row()) * d.width * 3, 37) > 0) {
        }
        return d;
    } catch (const image_codecs::ImageDecodeError&) {
        return std::nullopt;
    }
}

// The DCT shrink that turns the full size into the decoded one (whole pixels only).
int shrink_between(int full_width, int full_height, const Decoded& d) {
    for (int s : {1, 2, 4, 8}) {
        if (full_width / s == d.width && full_height / s == d.height) return s;
    }
    ADD_FAILURE() << "no DCT shrink gives " << d.width << "x" << d.height;
    return 1;
}

std::string save_with_libvips(const image_codecs::RgbImage& rgb, bool grey, bool progressive, bool full_chroma) {
    VipsImage* image = vips_image_new_from_memory_copy(rgb.pixels.data(), rgb.pixels.size(), rgb.width, rgb.height,
                                                       3, VIPS_FORMAT_UCHAR);
    if (grey) {
        VipsImage* one = nullptr;
        vips_extract_band(image, &one, 1, nullptr);
        g_object_unref(image);
        image = one;
        image->Type = VIPS_INTERPRETATION_B_W;
    }
    void* buffer = nullptr;
    std::size_t size = 0;
    vips_jpegsave_buffer(image, &buffer, &size, "Q", 88, "interlace", progressive ? TRUE : FALSE, "subsample_mode",
                         full_chroma ? VIPS_FOREIGN_SUBSAMPLE_OFF : VIPS_FOREIGN_SUBSAMPLE_ON, nullptr);
    g_object_unref(image);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// A picture with gradients, hard edges and fine texture, so that every scale has detail to lose.
image_codecs::RgbImage textured(int width, int height) {
    image_codecs::RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
            p[2] = ((x / 5 + y / 3) % 2) ? 230 : 20;
        }
    }
    return image;
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// JPEGs are decoded straight through libjpeg; the rows must be libvips' own, at every scale.
TEST(ReducedDecode, JpegRowsAreLibvipsOwnAtEveryScale) {
    image_codecs::ensure_codecs();
    test_support::TempDir dir;
    struct Kind {
        const char* name;
        int width, height;
        bool grey, progressive, full_chroma;
    };
    const std::vector<Kind> kinds = {
        {"baseline 4:2:0", 960, 900, false, false, false},
        {"progressive", 960, 900, false, true, false},
        {"4:4:4, odd size", 961, 903, false, false, true},
        {"grey", 960, 900, true, false, false},
    };
    std::vector<std::filesystem::path> files;
    for (const auto& k : kinds) {
        files.push_back(dir.path() / (std::string(k.name) + ".jpg"));
        write_bytes(files.back(), save_with_libvips(textured(k.width, k.height), k.grey, k.progressive, k.full_chroma));
    }
    if (const auto fixtures = test_support::load_image_fixtures()) {
        for (const auto& f : fixtures->images) {
            if (f.path.extension() == ".jpg" || f.path.extension() == ".jpeg") files.push_back(f.path);
        }
    }
    for (const auto& file : files) {
        VipsImage* header = vips_image_new_from_file(file.c_str(), nullptr);
        ASSERT_NE(header, nullptr) << file;
        const int full_width = vips_image_get_width(header), full_height = vips_image_get_height(header);
        const int bands = vips_image_get_bands(header);
        g_object_unref(header);
        if (bands == 4) continue;  // CMYK: converted on the general road, held to PIL by the decode tests
        for (const int min_short_side : {0, 448, 225, 112}) {
            SCOPED_TRACE(file.filename().string() + " asking for " + std::to_string(min_short_side));
            const auto ours = reader_rows(file, min_short_side);
            ASSERT_TRUE(ours);
            const auto theirs = libvips_rows(file, shrink_between(full_width, full_height, *ours));
            ASSERT_TRUE(theirs);
            EXPECT_TRUE(ours->rgb == *theirs);
        }
    }
}

// Damaged files: whatever the direct road makes of them, the outcome is libvips' (the same rows,
// or a decode error), also when the damage shows only after rows were handed out.
TEST(ReducedDecode, DamagedJpegsEndAsWithLibvips) {
    image_codecs::ensure_codecs();
    test_support::TempDir dir;
    const std::string good = save_with_libvips(textured(960, 900), false, false, false);
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string flipped = good;
    for (std::size_t i = flipped.size() * 6 / 10; i < flipped.size() * 6 / 10 + 40; ++i) flipped[i] ^= 0x5A;
    std::string bogus_marker = good;
    bogus_marker[bogus_marker.size() * 7 / 10] = '\xFF';
    bogus_marker[bogus_marker.size() * 7 / 10 + 1] = '\xC4';
    const std::vector<Damage> damages = {
        {"no end marker", good.substr(0, good.size() - 2)},
        {"cut at 80 %", good.substr(0, good.size() * 8 / 10)},
        {"cut in the header", good.substr(0, 300)},
        {"scrambled entropy data", flipped},
        {"a table marker mid-scan", bogus_marker},
    };
    for (const auto& d : damages) {
        const auto file = dir.path() / (std::string(d.name) + ".jpg");
        write_bytes(file, d.bytes);
        for (const int min_short_side : {0, 448}) {
            SCOPED_TRACE(std::string(d.name) + " asking for " + std::to_string(min_short_side));
            const auto ours = reader_rows(file, min_short_side);
            const auto theirs = libvips_rows(file, min_short_side == 0 ? 1 : 2);
            ASSERT_EQ(ours.has_value(), theirs.has_value());
            if (ours) {
                EXPECT_TRUE(ours->rgb == *theirs);
            }
        }
    }
}
