// Decoding to RGB: the same pixels as PIL's Image.open(p).convert("RGB") for every kind of file
// the fixtures cover, and failures that callers can tell apart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "embed/image_codecs.h"
#include "core/os_error.h"
#include "support/temp_dir.h"
#include "unit/image_test_fixtures.h"

namespace larkmoor::image_codecs {
namespace {

using test_support::compare_bytes;
using test_support::read_bytes;

// The stream is a temporary, so it is flushed and closed when this statement ends, and a decode
// that follows reads the complete file. The length comes from bytes.size(), so zero bytes inside
// JPEG data are written too.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A small picture with smooth and sharp parts, so JPEG artefacts and truncation show.
RgbImage test_pattern(int width, int height) {
    // Three bytes per pixel, rows packed without padding: 96 by 64 gives 18432 bytes. Widening
    // width first makes the whole product size_t instead of int.
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Row-major offset of the pixel's red byte; for x = 10, y = 2 and width 96 it is (2 *
            // 96 + 10) * 3 = 606.
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            // Integer ramp from left to right. As x stays below width, the value stays below 255:
            // x = 95 of 96 gives 252.
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            // Blue is a checkerboard of 8-pixel squares, the sharp part of the picture: (8, 0)
            // sums to 1 and gets 220, (8, 8) sums to 2 and gets 30.
            p[2] = ((x / 8 + y / 8) % 2) ? 220 : 30;
        }
    }
    return image;
}

TEST(ImageDecode, MatchesPilOnEveryFixture) {
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    for (const auto& f : fixtures->images) {
        SCOPED_TRACE(f.file);
        const RgbImage image = decode_rgb(f.path);
        // Sizes are asserted before the bytes are compared, because pixel buffers of different
        // shapes would give a meaningless difference.
        ASSERT_EQ(image.width, f.width);
        ASSERT_EQ(image.height, f.height);
        // The reference pixels sit beside each fixture, under its full file name, extension
        // included, plus ".decoded.rgb".
        const auto d = compare_bytes(image.pixels, read_bytes(f.path.string() + ".decoded.rgb"));
        std::cout << "[ decoded  ] " << f.file << ": max diff " << d.max << ", identical " << d.identical_percent
                  << "%\n";
        if (f.lossless) {
            EXPECT_EQ(d.max, 0);
        } else {
            // Lossy data goes through the same decoder libraries as PIL's; allow a rounding step.
            EXPECT_LE(d.max, 1);
            // The maximum alone would accept a picture in which every byte is off by one; this
            // bound limits how many bytes may differ at all.
            EXPECT_GE(d.identical_percent, 99.0);
        }
    }
}

TEST(ImageDecode, HeicMatchesLibheifsOwnDecoding) {
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    if (!fixtures->heic) GTEST_SKIP() << "no HEIC fixture: libheif's heif-enc/heif-convert are not installed";
    // A missing fixture skips the test, but once the fixture exists a libvips without HEIF support
    // counts as a failure.
    ASSERT_TRUE(heif_supported()) << "libvips here has no HEIF loader";
    const RgbImage image = decode_rgb(*fixtures->heic);
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 240);
    const auto d = compare_bytes(image.pixels, read_bytes(fixtures->heic->string() + ".decoded.rgb"));
    EXPECT_LE(d.max, 1);
    EXPECT_GE(d.identical_percent, 99.0);
}

// Each broken input must end in one of two exception types: OsError with the errno when the system
// refuses the read, or ImageDecodeError when bytes were readable but are no complete picture.
TEST(ImageDecode, FailuresCarryTheirKind) {
    const test_support::TempDir dir;
    const std::string jpeg = encode_jpeg(test_pattern(96, 64), 90);
    write_file(dir / "empty.jpg", "");
    write_file(dir / "text.jpg", "this is a text file, not a picture\n");
    write_file(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    // These bytes still begin with the JPEG signature, so unlike text.jpg the file looks like a
    // JPEG to a check of its first bytes.
    write_file(dir / "header_only.jpg", jpeg.substr(0, 200));
    // On Linux a directory can be opened read-only and only reading it fails with EISDIR, so a
    // successful open does not settle this case.
    std::filesystem::create_directory(dir / "folder.jpg");

    struct Case {
        const char* name;
        std::optional<int> os_errno;  // nothing: an ImageDecodeError
    };
    const Case cases[] = {
        {"missing.jpg", ENOENT}, {"folder.jpg", EISDIR},       {"empty.jpg", std::nullopt},
        {"text.jpg", std::nullopt}, {"truncated.jpg", std::nullopt}, {"header_only.jpg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_rgb(dir / c.name);
            // Reached only if nothing was thrown. ADD_FAILURE records the failure without leaving
            // the test, so the remaining cases still run.
            ADD_FAILURE() << "decoded without error";
        } catch (const OsError& e) {
            ASSERT_TRUE(c.os_errno.has_value()) << "OsError instead of ImageDecodeError: " << e.what();
            EXPECT_EQ(e.error_number(), c.os_errno);
        } catch (const ImageDecodeError& e) {
            ASSERT_FALSE(c.os_errno.has_value()) << "ImageDecodeError instead of OsError: " << e.what();
            // The message has to name the file, so that a failure can be traced to its picture.
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
}

TEST(ImageDecode, UnreadableFileIsAnOsErrorWithEacces) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop reads";
    const test_support::TempDir dir;
    write_file(dir / "locked.jpg", encode_jpeg(test_pattern(16, 16), 90));
    // Asserted, because with the mode unchanged the file would stay readable and the decode below
    // would prove nothing.
    ASSERT_EQ(::chmod((dir / "locked.jpg").c_str(), 0), 0);
    try {
        // An ImageDecodeError is not caught here, so it would escape the body and GoogleTest would
        // report the test as failed.
        decode_rgb(dir / "locked.jpg");
        ADD_FAILURE() << "decoded an unreadable file";
    } catch (const OsError& e) {
        EXPECT_EQ(e.error_number(), EACCES);
    }
}

TEST(ImageDecode, ToleratesWhatPilTolerates) {
    // Bytes after the end-of-image marker only raise a libjpeg warning; PIL decodes such files.
    const test_support::TempDir dir;
    const RgbImage pattern = test_pattern(96, 64);
    const std::string jpeg = encode_jpeg(pattern, 95);
    write_file(dir / "clean.jpg", jpeg);
    // None of the added bytes is 0xFF, so no JPEG marker can begin inside the tail.
    write_file(dir / "trailing.jpg", jpeg + std::string(3000, '\x5a'));
    const RgbImage clean = decode_rgb(dir / "clean.jpg");
    const RgbImage trailing = decode_rgb(dir / "trailing.jpg");
    // Compared with the decoded clean file and not with the pattern, since JPEG is lossy and the
    // pattern's exact bytes do not come back.
    EXPECT_EQ(trailing.pixels, clean.pixels);
}

TEST(ImageDecode, EncodedJpegRoundTrips) {
    const test_support::TempDir dir;
    const RgbImage pattern = test_pattern(96, 64);
    const std::string jpeg = encode_jpeg(pattern, 95);
    // Guards the substr calls below: with fewer than two bytes, size() - 2 would wrap around to a
    // huge position.
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 is JPEG's start-of-image marker, and FF D9 below is its end-of-image marker.
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    write_file(dir / "pattern.jpg", jpeg);
    const RgbImage decoded = decode_rgb(dir / "pattern.jpg");
    ASSERT_EQ(decoded.width, 96);
    ASSERT_EQ(decoded.height, 64);
    double total = 0;
    for (std::size_t i = 0; i < decoded.pixels.size(); ++i) total += std::abs(decoded.pixels[i] - pattern.pixels[i]);
    // Mean absolute error per colour byte. For 18432 bytes the summed error must stay below 73728.
    EXPECT_LT(total / static_cast<double>(decoded.pixels.size()), 4.0);
    // A lower quality gives a smaller file: the setting reaches the encoder.
    EXPECT_LT(encode_jpeg(pattern, 40).size(), jpeg.size());

    // A 4 by 4 picture needs 48 bytes and gets 10; the encoder must reject the mismatch before
    // reading past the buffer.
    EXPECT_THROW(encode_jpeg(RgbImage{4, 4, std::vector<std::uint8_t>(10)}, 90), std::invalid_argument);
}

TEST(ImageDecode, ConcurrentDecodesGiveTheSamePixels) {
    // Indexing workers decode in parallel; libvips state (start-up, errors) must not leak between them.
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    const test_support::TempDir dir;
    write_file(dir / "text.jpg", "not an image");
    std::vector<std::filesystem::path> paths;
    for (const auto& f : fixtures->images) {
        if (f.width * f.height < 1'000'000) paths.push_back(f.path);
    }
    std::vector<std::vector<std::uint8_t>> expected;
    // Reference pixels are decoded on one thread before the workers start. Afterwards the vector
    // is only read, so the workers share it without a lock.
    for (const auto& p : paths) expected.push_back(decode_rgb(p).pixels);

    // Workers only count into these atomics; the expectations run on the main thread after the
    // joins.
    std::atomic<int> mismatches{0}, wrong_errors{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while workers run. The locals
        // captured by reference outlive the threads, which are joined in this scope.
        workers.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    // Each thread starts five paths further on, so different files are decoded at
                    // the same time: with 12 paths the starts are 0, 5, 10 and 3. An empty list
                    // never gets here, so the modulo has no zero divisor.
                    const std::size_t k = (i + static_cast<std::size_t>(t) * 5) % paths.size();
                    const RgbImage image = decode_rgb(paths[k]);
                    if (image.pixels != expected[k]) ++mismatches;
                    // A failing decode follows each good one, mixing errors with successes across
                    // threads. Only ImageDecodeError skips the increment below; a decode that
                    // succeeds or throws another type falls through to it.
                    try {
                        decode_rgb(dir / "text.jpg");
                    } catch (const ImageDecodeError&) {
                        continue;
                    } catch (...) {
                    }
                    ++wrong_errors;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(wrong_errors.load(), 0);
}

}  // namespace
}  // namespace larkmoor::image_codecs
