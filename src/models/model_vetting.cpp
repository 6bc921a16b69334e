/*
 * Runs each model through a probe in a child process and turns a reported reason into a
 * DownloadFailure; returning normally means the model passed.
 */
#include "models/model_vetting.h"

#include "core/logging.h"
#include "embed/model_probe.h"
#include "models/download_failure.h"

namespace larkmoor::models {
namespace fs = std::filesystem;

namespace {

// An empty `failure` is the pass case. The reason is logged before the throw, so the log has it
// whatever the caller does with the exception.
void refuse_on_failure(const std::optional<std::string>& failure, const std::string& which) {
    if (!failure) return;
    logging::lasting("utils.model_download").warn("{} was refused: {}", which, *failure);
    throw DownloadFailure(failure_codes::MODEL_LOAD_FAILED, which + " does not work: " + *failure);
}

}  // namespace

void vet_vision_model(const fs::path& model_onnx, const std::string& which) {
    refuse_on_failure(embedding_service::probe_in_child(model_onnx), which);
}

void vet_text_model(const fs::path& model_onnx, const fs::path& tokenizer_json, const std::string& which) {
    refuse_on_failure(embedding_service::probe_in_child(model_onnx, tokenizer_json), which);
}

}  // namespace larkmoor::models
