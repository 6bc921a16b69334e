/*
 * Supplies image tests with pictures and the reference figures to hold their results against.
 * load_image_fixtures reads manifest.json and joins its file names to the images directory. The
 * optional it returns is empty without a manifest, so a test passes it to the skip macro before
 * dereferencing it. Pixel buffers can then be measured against reference bytes with read_bytes and
 * compare_bytes.
 */
#pragma once
// The images written by scripts/make_image_fixtures.py, with PIL's results for each of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::test_support {

struct ImageFixture {
    std::string file;
    std::filesystem::path path;
    int width = 0;
    int height = 0;
    bool lossless = false;
    int resized_width = 0;
    int resized_height = 0;
    int left = 0;
    int top = 0;
};

struct ImageFixtures {
    std::filesystem::path dir;
    std::vector<ImageFixture> images;
    std::optional<std::filesystem::path> heic;  // when libheif's tools made one
};

inline std::filesystem::path image_fixture_dir() {
    return std::filesystem::path(LARKMOOR_TEST_DATA_DIR) / "images";
}

// The manifest's fixtures, or nothing when they have not been generated.
inline std::optional<ImageFixtures> load_image_fixtures() {
    const auto dir = image_fixture_dir();
    std::ifstream in(dir / "manifest.json");
    // Only a manifest that cannot be opened counts as not generated; a malformed one, or one
    // lacking a key, throws and fails the test instead of skipping it.
    if (!in) return std::nullopt;
    const auto manifest = nlohmann::json::parse(in);
    ImageFixtures fixtures{dir, {}, std::nullopt};
    for (const auto& f : manifest.at("fixtures")) {
        // Filled by position, so this order must follow ImageFixture's members; swapping two of
        // its ints would still compile.
        fixtures.images.push_back({f.at("file"), dir / f.at("file").get<std::string>(), f.at("width"), f.at("height"),
                                   f.at("lossless"), f.at("resized_width"), f.at("resized_height"), f.at("left"),
                                   f.at("top")});
    }
    if (manifest.contains("heic") && manifest.at("heic").is_string()) {
        fixtures.heic = dir / manifest.at("heic").get<std::string>();
    }
    return fixtures;
}

// GTEST_SKIP returns from the function it expands in, so this belongs in the test body, not in a
// helper.
#define LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures)                                                     \
    if (!(fixtures)) {                                                                                     \
        GTEST_SKIP() << "image fixtures not found in " << ::larkmoor::test_support::image_fixture_dir()         \
                     << ": run scripts/make_test_fixtures.sh (make test does) to generate them";           \
    }

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How far two 8-bit buffers of the same length are apart.
struct ByteDifference {
    int max = 0;
    double identical_percent = 100.0;
};

inline ByteDifference compare_bytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    ByteDifference d;
    // 256 is one more than two bytes can differ by, so a mismatch in length, or nothing to
    // compare, fails any sensible bound.
    if (a.size() != b.size() || a.empty()) return {256, 0.0};
    std::size_t same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int diff = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        d.max = std::max(d.max, diff);
        // The comparison adds 1 or 0; 3 equal bytes of 4 give 75 percent.
        same += diff == 0;
    }
    d.identical_percent = 100.0 * static_cast<double>(same) / static_cast<double>(a.size());
    return d;
}

}  // namespace larkmoor::test_support
