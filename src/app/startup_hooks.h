#pragma once
// Start-up steps that belong to other subsystems; each is called at its place in the sequence.
namespace larkmoor {

namespace video {
// Logs the ffmpeg and ffprobe in use; never fails.
void _check_ffmpeg();
}  // namespace video

}  // namespace larkmoor
