#pragma once
// Shared by the embedding tests: a private home directory per test (so model resolution only sees
// what the test puts there), captured log lines of the embedding service, and the generated
// CLIP-shaped test models.
#include "core/logging.h"
#include "embed/embedding_service.h"
#include "embed/image_codecs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::test_support {

namespace fs = std::filesystem;

// Sets (or with nullopt, unsets) an environment variable for the scope and restores it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Collects what one module logs while it exists: "LEVEL message", or the message alone.
class ModuleLogCapture {
public:
    explicit ModuleLogCapture(const std::string& module, bool with_level = true)
        : logger_(logging::get(module)), sink_(std::make_shared<Sink>(with_level)) {
        logger_->sinks().push_back(sink_);
    }
    ~ModuleLogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    ModuleLogCapture(const ModuleLogCapture&) = delete;
    ModuleLogCapture& operator=(const ModuleLogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }

    // The captured lines that begin with `prefix`.
    std::vector<std::string> starting_with(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit Sink(bool with_level) : with_level_(with_level) {}
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line(msg.payload.data(), msg.payload.size());
            if (with_level_) {
                const auto level = spdlog::level::to_string_view(msg.level);
                line = std::string(level.data(), level.size()) + " " + line;
            }
            lines_.push_back(std::move(line));
        }
        void flush_() override {}

    private:
        bool with_level_;
        std::vector<std::string> lines_;
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

// Collects the messages the embedding service logs while it exists.
class LogCapture : public ModuleLogCapture {
public:
    LogCapture() : ModuleLogCapture("utils.embedding_service", /*with_level=*/false) {}

    // How many messages begin with `prefix`.
    std::size_t count_starting_with(const std::string& prefix) const { return starting_with(prefix).size(); }
};

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// A fresh process as far as the embedding service can tell: HOME is an empty temporary
// directory, the resource directory's model cache is an empty one, and no model is loaded.
class ModelHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        embedding_service::_reset_for_tests();
        embedding_service::_override_base_dir_for_tests(base_dir_.path());
    }
    void TearDown() override {
        embedding_service::_reset_for_tests();
        embedding_service::_override_base_dir_for_tests(std::nullopt);
    }

    const fs::path& home() const { return home_.path(); }
    fs::path data_cache() const { return home() / ".larkmoor" / "fastembed_cache"; }
    fs::path legacy_cache() const { return home() / ".quorvane" / "fastembed_cache"; }
    fs::path base_cache() const { return base_dir_.path() / "fastembed_cache"; }

private:
    TempDir home_;
    TempDir base_dir_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv threads_env_{"EMBED_THREADS", std::nullopt};
};

// The small models made by scripts/make_test_models.py (via scripts/make_test_fixtures.sh).
inline fs::path generated_models() {
    return fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache";
}

inline bool generated_models_present() {
    const fs::path root = generated_models();
    return fs::is_directory(root / embedding_service::IMAGE_MODEL_SLUG) &&
           fs::is_directory(root / embedding_service::TEXT_MODEL_SLUG) &&
           fs::is_directory(root / "variants" / "zero") && fs::is_directory(root / "variants" / "batch-size");
}

#define LARKMOOR_SKIP_WITHOUT_TEST_MODELS()                                                           \
    do {                                                                                              \
        if (!::larkmoor::test_support::generated_models_present()) {                                       \
            GTEST_SKIP() << "test models missing in " << ::larkmoor::test_support::generated_models()      \
                         << "; make them with `bash scripts/make_test_fixtures.sh build/testdata`"; \
        }                                                                                             \
    } while (0)

// Makes `slug` from `source_root` visible in `cache_root` (a link to the generated model dir).
inline void install_model(const fs::path& source_root, const fs::path& cache_root, const std::string& slug) {
    fs::create_directories(cache_root);
    fs::create_directory_symlink(source_root / slug, cache_root / slug);
}

inline void install_both_models(const fs::path& cache_root, const fs::path& source_root = generated_models()) {
    install_model(source_root, cache_root, embedding_service::IMAGE_MODEL_SLUG);
    install_model(source_root, cache_root, embedding_service::TEXT_MODEL_SLUG);
}

}  // namespace larkmoor::test_support

namespace larkmoor::test_support {

struct Rgb8 {
    unsigned char r, g, b;
};

// A lossless picture (PNG, whatever the name says) of one colour, or of `left` and `right` halves.
inline void write_picture(const fs::path& file, int width, int height, Rgb8 left, std::optional<Rgb8> right = std::nullopt) {
    fs::create_directories(file.parent_path());
    std::vector<unsigned char> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb8 c = (right && x >= width / 2) ? *right : left;
            pixels.insert(pixels.end(), {c.r, c.g, c.b});
        }
    }
    image_codecs::ensure_codecs();
    VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
    void* png = nullptr;
    std::size_t size = 0;
    const bool saved = image != nullptr && vips_pngsave_buffer(image, &png, &size, nullptr) == 0;
    if (image != nullptr) g_object_unref(image);
    if (!saved) throw std::runtime_error("cannot write the test picture " + file.string());
    std::ofstream(file, std::ios::binary).write(static_cast<const char*>(png), static_cast<std::streamsize>(size));
    g_free(png);
}

inline double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
    return sum;
}

inline double norm(const std::vector<float>& v) {
    return std::sqrt(dot(v, v));
}

}  // namespace larkmoor::test_support
