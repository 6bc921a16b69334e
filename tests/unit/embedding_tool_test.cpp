// larkmoor-tool as a child process: it finds models as the application does, keeps standard output
// to results only, and its numbers are the in-process ones.
#include "core/config.h"
#include "embed/embedding_service.h"

#include "unit/embedding_test_support.h"
#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace larkmoor::embedding_service {
namespace {

namespace fs = std::filesystem;

// Starts the command-line tool through the shell and checks its exit status, standard output and
// standard error separately. The run helper quotes the arguments, reads results from a pipe and
// log text from a scratch file, and returns the three parts as one ToolResult. The child inherits
// the environment set up by the fixture, so model files placed under the temporary home are the
// ones it finds there. Expected numbers come from the same library called in this process, or from
// the tokenizer fixture's reference cases.
fs::path tool_path() {
#ifdef LARKMOOR_TOOL_BINARY
    return LARKMOOR_TOOL_BINARY;
#else
    // The unit test binary lives in <build>/tests, the tool in <build>.
    return user_dirs::executable_dir().parent_path() / "larkmoor-tool";
#endif
}

// Inside single quotes a POSIX shell expands nothing. A single quote in the text closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. An empty argument
// becomes '' and is still passed on.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ToolResult {
    // Stays -1 unless the command exited normally, so it cannot be mistaken for a real exit
    // status, which is 0 to 255.
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps the bytes unchanged, which the tensor comparison needs. A file that cannot be
// opened reads as an empty string.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Tool : public larkmoor::test_support::ModelHomeTest {
protected:
    void SetUp() override {
        ModelHomeTest::SetUp();
        // Missing test models are no reason to skip here, because some tests below run without
        // them; the one that needs them checks for itself.
        if (!fs::exists(tool_path())) GTEST_SKIP() << tool_path() << " is not built";
    }

    // Runs the tool with HOME pointing at this test's home directory.
    ToolResult run(const std::vector<std::string>& args) {
        std::string command = quote(tool_path().string());
        for (const auto& a : args) command += " " + quote(a);
        // Standard error goes to a file, so the pipe carries standard output alone and there is
        // just one stream to drain. The shell truncates the file on each run, so old messages do
        // not carry over.
        command += " 2>" + quote((scratch_ / "stderr.txt").string());
        ToolResult result;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) throw std::runtime_error("popen failed");
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
        // Waits for the command to end, so the file with standard error is complete when it is
        // read below.
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = read_all(scratch_ / "stderr.txt");
        return result;
    }

    // Declared before scratch_, which is initialized from it.
    larkmoor::test_support::TempDir scratch_dir_;
    fs::path scratch_ = scratch_dir_.path();
};

TEST_F(Tool, TokenizeUsesTheResolvedTextModelsTokenizer) {
    // The published CLIP tokenizer in the text snapshot, with its reference encodings.
    const fs::path clip = fs::path(LARKMOOR_SHARED_DIR) / "fixtures" / "clip";
    if (!fs::exists(clip / "tokenizer.json")) GTEST_SKIP() << "no CLIP tokenizer fixture in " << clip;
    const fs::path snapshot = legacy_cache() / TEXT_MODEL_SLUG / "snapshots" / "abc";
    fs::create_directories(snapshot);
    // The snapshot holds no model.onnx, so tokenizing has to work from the tokenizer file alone.
    fs::create_symlink(clip / "tokenizer.json", snapshot / "tokenizer.json");

    std::ifstream cases_file(clip / "tokenizer-cases.json");
    const auto cases = nlohmann::json::parse(cases_file).at("cases");
    // Guards the loop below, which reads the first three cases by index.
    ASSERT_GE(cases.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string text = cases[i].at("text");
        SCOPED_TRACE(text);
        const ToolResult r = run({"tokenize", text});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto json = nlohmann::json::parse(r.out);
        EXPECT_EQ(json.at("ids"), cases[i].at("ids_77"));
        EXPECT_EQ(json.at("attention_mask"), cases[i].at("attention_mask_77"));
    }
}

TEST_F(Tool, EmbeddingsAndTensorsMatchTheInProcessOnes) {
    LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
    larkmoor::test_support::install_both_models(data_cache());
    const fs::path red = scratch_ / "red.ppm";
    const fs::path mixed = scratch_ / "mixed.ppm";
    larkmoor::test_support::write_picture(red, 50, 40, {255, 0, 0});
    // At 31 pixels wide the left colour fills 31 / 2 = 15 columns and the right one 16. Unequal
    // sides and two colours make mixed-up axes or channels show in the result.
    larkmoor::test_support::write_picture(mixed, 31, 47, {10, 200, 30}, larkmoor::test_support::Rgb8{250, 250, 0});

    const ToolResult images = run({"embed-image", red.string(), mixed.string()});
    ASSERT_EQ(images.status, 0) << images.err;
    // The fixture unsets EMBED_THREADS and the child inherits that, so the default of 2 is
    // expected.
    EXPECT_NE(images.err.find("Image embedding model loaded (threads=2)"), std::string::npos) << images.err;
    const auto image_json = nlohmann::json::parse(images.out);  // log lines never reach standard output
    ASSERT_EQ(image_json.size(), 2u);
    // Both images go through one call here as well, in the order of the tool's arguments.
    const auto expected_images = embed_image_batch({red, mixed});
    for (std::size_t i = 0; i < 2; ++i) {
        // Exact equality: printing as JSON and parsing back must not lose a single bit of a float.
        EXPECT_EQ(image_json[i].get<std::vector<float>>(), expected_images[i]) << "image " << i;
    }

    const ToolResult texts = run({"embed-text", "a red car", "hello", "yellow"});
    ASSERT_EQ(texts.status, 0) << texts.err;
    const auto text_json = nlohmann::json::parse(texts.out);
    ASSERT_EQ(text_json.size(), 3u);
    EXPECT_EQ(text_json[0].get<std::vector<float>>(), embed_text_query("a red car"));
    // "hello" names no colour, so its embedding is all zero, and the tool must still print a
    // full-length vector for it.
    EXPECT_EQ(text_json[1].get<std::vector<float>>(), Embedding(EMBEDDING_DIM, 0.0f));
    EXPECT_EQ(text_json[2].get<std::vector<float>>(), embed_text_query("yellow"));

    const fs::path tensor_file = scratch_ / "tensor.bin";
    const ToolResult tensor = run({"preprocess", mixed.string(), tensor_file.string()});
    ASSERT_EQ(tensor.status, 0) << tensor.err;
    EXPECT_TRUE(tensor.out.empty());
    const std::string bytes = read_all(tensor_file);
    const std::vector<float> expected = _preprocess_image(mixed);
    // The sizes must agree before the bytes are compared, or memcmp could read past the shorter
    // buffer.
    ASSERT_EQ(bytes.size(), expected.size() * sizeof(float));
    EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), bytes.size()), 0);  // this machine is little-endian
}

TEST_F(Tool, FailuresGoToStandardErrorWithNonZeroStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // No model is installed, so the embedding and tokenize commands fail in the lookup. The
    // preprocess case reports the missing image instead, which shows that it needs no model.
    // Failures while working give status 1, wrong usage gives 2.
    const std::vector<Case> cases = {
        {{"embed-image", "/nonexistent.jpg"}, 1, "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-vision"},
        {{"embed-text", "red"}, 1, "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-text"},
        {{"tokenize", "red"}, 1, "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-text"},
        {{"preprocess", "/nonexistent.jpg", (scratch_ / "out.bin").string()}, 1, "No such file or directory"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"tokenize"}, 2, "usage:"},
        {{}, 2, "usage:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
        const ToolResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        // A failed command must leave standard output empty, so that a caller never parses half a
        // result.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Help that was asked for is a result: status 0 and standard output, unlike the usage text
    // printed for wrong arguments.
    const ToolResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("embed-image IMAGE..."), std::string::npos);
}

}  // namespace
}  // namespace larkmoor::embedding_service
