#include "platform/runtime_prerequisites.h"

namespace larkmoor::runtime_prerequisites {

// The shared library comes with its own dependencies resolved by the system's loader.
std::optional<std::string> missing_for_inference() { return std::nullopt; }

}  // namespace larkmoor::runtime_prerequisites
