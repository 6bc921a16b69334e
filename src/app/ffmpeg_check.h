#pragma once
// The start-up look at the FFmpeg tools: which ffmpeg and ffprobe will run, and their versions.
namespace larkmoor::app_core {

// Logs the path and version line of ffmpeg and ffprobe, or a warning for each that is missing
// or does not answer; never throws. Also arranges for the ffmpeg children still running when
// the process ends to be terminated.
void _check_ffmpeg();

}  // namespace larkmoor::app_core
