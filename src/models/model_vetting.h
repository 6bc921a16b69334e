#pragma once
// Nothing becomes one of the user's installed models before it has passed its test run in a
// process of its own (embed/model_probe.h).
#include <filesystem>
#include <string>

namespace larkmoor::models {

// Throw DownloadFailure(MODEL_LOAD_FAILED) "<which> does not work: <reason>" when the model fails
// its test run; `which` names it ("The picture model in /home/me/models").
void vet_vision_model(const std::filesystem::path& model_onnx, const std::string& which);
void vet_text_model(const std::filesystem::path& model_onnx, const std::filesystem::path& tokenizer_json,
                    const std::string& which);

}  // namespace larkmoor::models
