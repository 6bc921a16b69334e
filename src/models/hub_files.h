#pragma once
// The files Larkmoor takes from the model hub: a fixed list, never names the server gives.
#include <cstdint>

namespace larkmoor::models {

enum class Model { vision, text };

struct HubFile {
    Model model;
    const char* repo;  // "Qdrant/clip-ViT-B-32-vision"
    const char* name;  // "model.onnx"
};

inline constexpr HubFile HUB_FILES[] = {
    {Model::vision, "Qdrant/clip-ViT-B-32-vision", "model.onnx"},
    {Model::text, "Qdrant/clip-ViT-B-32-text", "model.onnx"},
    {Model::text, "Qdrant/clip-ViT-B-32-text", "tokenizer.json"},
};

// What the three files weigh together, shown before the hub has told their real sizes.
inline constexpr std::int64_t EXPECTED_DOWNLOAD_BYTES = 608'000'000;
// No file of ours comes near this; a bigger answer is not one of them.
inline constexpr std::int64_t MAX_FILE_BYTES = 2'000'000'000;

inline constexpr const char* DEFAULT_HUB_ENDPOINT = "https://huggingface.co";

}  // namespace larkmoor::models
