// The ONNX Runtime the build links against loads and runs a model: a session on the CPU with full
// graph optimisation, named input and output, numbers checked, errors surfacing as exceptions.
// The model (y = 2x + 1) comes from scripts/make_tiny_onnx.py via scripts/make_test_fixtures.sh.
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kModelPath =
    std::filesystem::path(LARKMOOR_TEST_DATA_DIR) / "tiny_affine.onnx";

TEST(OnnxRuntime, ReportsAVersionThatServesTheHeadersApi) {
  const char* version = OrtGetApiBase()->GetVersionString();
  ASSERT_NE(version, nullptr);
  RecordProperty("onnxruntime_version", version);

  // The runtime may be newer than the headers, never older: its minor version is its API version.
  std::cmatch match;
  ASSERT_TRUE(std::regex_match(version, match, std::regex(R"(1\.(\d+)\.\d+.*)"))) << version;
  EXPECT_GE(std::stoi(match[1].str()), ORT_API_VERSION) << version;
  EXPECT_NE(OrtGetApiBase()->GetApi(ORT_API_VERSION), nullptr) << version;

  const std::vector<std::string> providers = Ort::GetAvailableProviders();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
}

class OnnxRuntimeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kModelPath)) {
      GTEST_SKIP() << kModelPath << " is missing; make it with "
                   << "`bash scripts/make_test_fixtures.sh build/testdata` (`make test` does)";
    }
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    // No execution provider appended: the CPU provider is the default.
    session_.emplace(env_, kModelPath.c_str(), options);
  }

  std::vector<float> run(std::vector<float> input, const char* input_name = "x") {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 1> shape{static_cast<int64_t>(input.size())};
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        shape.data(), shape.size());
    const std::array<const char*, 1> input_names{input_name};
    const std::array<const char*, 1> output_names{"y"};
    std::vector<Ort::Value> outputs = session_->Run(Ort::RunOptions{nullptr}, input_names.data(),
                                                    &tensor, 1, output_names.data(), 1);
    if (outputs.size() != 1 || !outputs[0].IsTensor()) {
      ADD_FAILURE() << "expected one tensor output";
      return {};
    }
    const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    EXPECT_EQ(info.GetShape(), std::vector<int64_t>(shape.begin(), shape.end()));
    const float* data = outputs[0].GetTensorData<float>();
    return std::vector<float>(data, data + info.GetElementCount());
  }

  Ort::Env env_{ORT_LOGGING_LEVEL_WARNING, "larkmoor-tests"};
  std::optional<Ort::Session> session_;
};

TEST_F(OnnxRuntimeSession, ExposesTheModelsNamedFloatInputAndOutput) {
  Ort::AllocatorWithDefaultOptions allocator;
  ASSERT_EQ(session_->GetInputCount(), 1u);
  ASSERT_EQ(session_->GetOutputCount(), 1u);
  EXPECT_STREQ(session_->GetInputNameAllocated(0, allocator).get(), "x");
  EXPECT_STREQ(session_->GetOutputNameAllocated(0, allocator).get(), "y");

  const Ort::TypeInfo input_type = session_->GetInputTypeInfo(0);
  const auto input_info = input_type.GetTensorTypeAndShapeInfo();
  EXPECT_EQ(input_info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(input_info.GetShape(), std::vector<int64_t>{-1});  // a free length
}

TEST_F(OnnxRuntimeSession, ComputesTwoXPlusOneForEveryLength) {
  std::vector<float> long_input(1001);
  for (std::size_t i = 0; i < long_input.size(); ++i) {
    long_input[i] = static_cast<float>(i) * 0.25f - 100.0f;
  }
  const std::vector<std::vector<float>> cases = {
      {},                               // an empty tensor is still a valid run
      {3.0f},                           // a single value
      {-1.5f, 0.0f, 0.5f, 1e6f, -1e-3f, 7.0f, -7.0f},  // odd length, mixed signs and sizes
      long_input,                       // past any vector width, with a tail
  };
  for (const std::vector<float>& input : cases) {
    SCOPED_TRACE(testing::Message() << "length " << input.size());
    const std::vector<float> output = run(input);
    ASSERT_EQ(output.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      EXPECT_FLOAT_EQ(output[i], 2.0f * input[i] + 1.0f) << "at " << i;
    }
  }
}

TEST_F(OnnxRuntimeSession, RejectsAnUnknownInputNameWithAnException) {
  EXPECT_THROW(run({1.0f}, "not_an_input"), Ort::Exception);
}

}  // namespace
