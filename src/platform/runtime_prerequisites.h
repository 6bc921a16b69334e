#pragma once
// What the machine must offer before the inference runtime's library can be loaded.
#include <optional>
#include <string>

namespace larkmoor::runtime_prerequisites {

// Nothing when the inference runtime can be loaded; otherwise what is missing and how to get it,
// in words for the user (on Windows its DLL needs the Visual C++ runtime).
std::optional<std::string> missing_for_inference();

}  // namespace larkmoor::runtime_prerequisites
