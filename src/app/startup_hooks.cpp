#include "app/startup_hooks.h"

// Steps whose subsystems are not part of this build yet do nothing.
namespace larkmoor {

namespace video {
void _check_ffmpeg() {}
}  // namespace video

}  // namespace larkmoor
