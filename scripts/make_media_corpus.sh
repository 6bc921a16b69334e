#!/usr/bin/env bash
# Builds a folder of photos and videos in the forms cameras, phones and tools write, and a
# manifest of what each file is and what the library should make of it.
#
#   make_media_corpus.sh [--hevc-seconds N] OUTDIR
#
# OUTDIR/media/     the files to import (nothing else lives there)
# OUTDIR/corpus.tsv one row per file, tab-separated, with a header:
#   file        name under media/
#   type        image or video
#   status      indexed, or error when the file itself cannot be indexed
#   error_code  the failure code for an error row, else -
#   taken_at    the date the library shows, as the program shows it with TZ=UTC
#   width       the picture's width as shown (square pixels), for a file without a picture -
#   height      likewise
#   playback    copy (no web view plays the original), original (an H.264/AAC MP4 that plays as
#               it is), either (a web view may play it), - for pictures and files without video
#   what        what the file stands for
#
# --hevc-seconds sets the length of the 1080p HEVC phone clip (default 2; the benchmark uses 90).
# Output is the same on every run and machine with the same tools: encoders get fixed thread
# counts and bit-exact flags, and every file the same modification time. A second run reuses the
# files that exist while the recipes below are unchanged; each file is written under a temporary
# name first, so a run cut short leaves no half-made file behind. Needs ffmpeg, exiftool and heif-enc (the 8K HEIC is skipped with a
# message without it).
set -euo pipefail

HEVC_SECONDS=2
while [ $# -gt 0 ]; do
  case "$1" in
    --hevc-seconds) HEVC_SECONDS=${2:?--hevc-seconds needs a number}; shift 2 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
OUT=${1:?usage: make_media_corpus.sh [--hevc-seconds N] OUTDIR}
[[ "$HEVC_SECONDS" =~ ^[1-9][0-9]*$ ]] || { echo "--hevc-seconds must be a whole number of seconds" >&2; exit 2; }
for tool in ffmpeg exiftool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install_deps.sh installs it)" >&2; exit 1; }
done

MEDIA="$OUT/media"
WORK="$OUT/.work"
MANIFEST="$OUT/corpus.tsv"
mkdir -p "$OUT"
# One run at a time per folder: tests that start together share the corpus.
exec 9>"$OUT/.lock"
flock 9
# Files made by another version of these recipes are made again.
RECIPE=$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)
[ "$(cat "$OUT/.recipe" 2>/dev/null)" = "$RECIPE" ] || rm -rf "$MEDIA" "$MANIFEST"
mkdir -p "$MEDIA" "$WORK"
rm -f "$WORK"/*

# Every file's modification time: the date shown for files that carry no date of their own.
MTIME="2018-05-06 07:08:09 UTC"
MTIME_SHOWN="2018-05-06T07:08:09+00:00"
HEVC_NAME="hevc_1080p_${HEVC_SECONDS}s.mp4"
# A clip of another length from an earlier run would be imported too.
for old in "$MEDIA"/hevc_1080p_*s.mp4; do
  if [ -e "$old" ] && [ "$(basename "$old")" != "$HEVC_NAME" ]; then rm -f "$old"; fi
done

rows=()
row() {  # file type status error_code taken_at width height playback what
  local IFS=$'\t'
  rows+=("$*")
}

# video NAME FFMPEG_ARGS...: the output goes last; inputs and encoder settings come from the caller.
video() {
  local name=$1; shift
  [ -s "$MEDIA/$name" ] && return 0
  local part="$WORK/$name"
  ffmpeg -hide_banner -loglevel error -nostdin -y "$@" -fflags +bitexact -flags:v +bitexact -flags:a +bitexact \
    -map_metadata -1 "${VIDEO_TAGS[@]}" "$part"
  mv "$part" "$MEDIA/$name"
}
VIDEO_TAGS=()

LAVFI=(-f lavfi -i)
X264=(-c:v libx264 -preset veryfast -pix_fmt yuv420p -threads 4)
AAC=(-c:a aac -b:a 96k -threads 1)
SINE="sine=frequency=440:sample_rate=48000"

# --- videos ---------------------------------------------------------------------------------
video mjpeg_pcm16.avi "${LAVFI[@]}" "testsrc2=size=320x240:rate=25:duration=2" "${LAVFI[@]}" "$SINE:duration=2" \
  -c:v mjpeg -q:v 5 -threads 1 -c:a pcm_s16le
row mjpeg_pcm16.avi video indexed - "$MTIME_SHOWN" 320 240 copy "an older digital camera: MJPEG with 16-bit PCM in AVI"

video prores.mov "${LAVFI[@]}" "testsrc2=size=640x360:rate=25:duration=2" "${LAVFI[@]}" "$SINE:duration=2" \
  -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le -threads 1 -c:a pcm_s16le
row prores.mov video indexed - "$MTIME_SHOWN" 640 360 copy "an editing export: ProRes 422 with 16-bit PCM in MOV"

# The sources round sizes to even numbers; the scaler makes the odd ones.
video vp9_321x241.webm "${LAVFI[@]}" "testsrc2=size=320x240:rate=25:duration=2" "${LAVFI[@]}" "$SINE:duration=2" \
  -vf "scale=321:241,setsar=1" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 400k -threads 1 -row-mt 0 -c:a libopus -b:a 64k
row vp9_321x241.webm video indexed - "$MTIME_SHOWN" 321 241 either "VP9 of odd width and height in WebM"

video av1_639x359.mp4 "${LAVFI[@]}" "testsrc2=size=640x360:rate=25:duration=1" -vf "scale=639:359,setsar=1" \
  -c:v libaom-av1 -usage realtime -cpu-used 8 -b:v 300k -threads 1 -row-mt 0 -pix_fmt yuv420p
row av1_639x359.mp4 video indexed - "$MTIME_SHOWN" 639 359 either "AV1 of odd width and height in MP4"

video tiny_7x5.webm "${LAVFI[@]}" "testsrc2=size=320x240:rate=25:duration=2" -vf "scale=7:5,setsar=1" \
  -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -threads 1 -row-mt 0
row tiny_7x5.webm video indexed - "$MTIME_SHOWN" 7 5 either "a picture of 7 x 5 pixels in VP9"

# The cover is a second, odd-sized video stream marked as an attached picture.
video cover_art.mp4 "${LAVFI[@]}" "testsrc2=size=320x240:rate=25:duration=2" "${LAVFI[@]}" "$SINE:duration=2" \
  "${LAVFI[@]}" "color=color=0x336699:size=100x76:duration=1" \
  -filter_complex "[2:v]scale=99:75,setsar=1[cover]" -map 0:v -map 1:a -map "[cover]" -frames:v:1 1 -c:v:0 mpeg4 -q:v 5 -c:v:1 mjpeg -disposition:v:1 attached_pic \
  -threads 1 "${AAC[@]}"
row cover_art.mp4 video indexed - "$MTIME_SHOWN" 320 240 copy "MPEG-4 Part 2 and AAC with an odd-sized cover picture"

# A phone clip: HEVC at a phone's bit rate over a moving picture with sensor noise.
VIDEO_TAGS=(-metadata creation_time=2023-07-14T16:45:10Z)
video "$HEVC_NAME" "${LAVFI[@]}" "testsrc2=size=1920x1080:rate=30:duration=$HEVC_SECONDS" \
  "${LAVFI[@]}" "$SINE:duration=$HEVC_SECONDS" -vf "noise=alls=6:allf=t" \
  -c:v libx265 -preset superfast -b:v 3500k -maxrate 5000k -bufsize 7000k -pix_fmt yuv420p -tag:v hvc1 \
  -x265-params "log-level=error:pools=4:frame-threads=2:lookahead-slices=0" "${AAC[@]}" -ac 2
row "$HEVC_NAME" video indexed - 2023-07-14T16:45:10Z 1920 1080 either "a phone's 1080p HEVC clip, 3.5 Mbit/s"

VIDEO_TAGS=(-metadata creation_time=2024-03-02T09:10:11Z)
video hevc_8k.mp4 "${LAVFI[@]}" "testsrc2=size=960x540:rate=6:duration=1" -vf "scale=7680:4320:flags=neighbor" \
  -c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 \
  -x265-params "log-level=error:pools=4:frame-threads=2:lookahead-slices=0"
row hevc_8k.mp4 video indexed - 2024-03-02T09:10:11Z 7680 4320 either "a phone's 8K HEVC clip"
VIDEO_TAGS=()

video dark.mp4 "${LAVFI[@]}" "color=color=0x06060c:size=320x240:rate=25:duration=2" -vf "noise=alls=6:allf=t" "${X264[@]}"
row dark.mp4 video indexed - "$MTIME_SHOWN" 320 240 original "a night sky: #06060c with noise"

video white.mp4 "${LAVFI[@]}" "color=color=white:size=320x240:rate=25:duration=2" -vf "noise=alls=4:allf=t" "${X264[@]}"
row white.mp4 video indexed - "$MTIME_SHOWN" 320 240 original "snow or a whiteboard: white with a little noise"

for length in 0.1 0.4; do
  video "short_${length}s.mp4" "${LAVFI[@]}" "testsrc2=size=320x240:rate=30:duration=$length" "${X264[@]}"
  row "short_${length}s.mp4" video indexed - "$MTIME_SHOWN" 320 240 original "a clip of $length s"
done

# PAL 720x576 with 16:9 display aspect (pixels 64:45 wide), as DVDs and camcorders write it.
video anamorphic.mkv "${LAVFI[@]}" "testsrc2=size=720x576:rate=25:duration=2" "${LAVFI[@]}" "$SINE:duration=2" \
  -vf "setsar=64/45" -c:v mpeg2video -b:v 4M -threads 1 -c:a mp2 -b:a 192k
row anamorphic.mkv video indexed - "$MTIME_SHOWN" 1024 576 copy "anamorphic PAL: MPEG-2 720x576 shown 16:9, MP2 audio"

# 50 pictures a second woven into 25 interlaced ones, top field first.
video interlaced.mkv "${LAVFI[@]}" "testsrc2=size=720x576:rate=50:duration=2" \
  -vf "tinterlace=mode=interleave_top,setfield=tff" -c:v mpeg2video -b:v 6M -flags +ilme+ildct -top 1 -threads 1
row interlaced.mkv video indexed - "$MTIME_SHOWN" 720 576 copy "interlaced MPEG-2, top field first"

video audio_only.mp4 "${LAVFI[@]}" "$SINE:duration=2" "${AAC[@]}"
row audio_only.mp4 video error NO_FRAMES - - - - "a voice memo: AAC in MP4 without a video stream"

# --- photos -----------------------------------------------------------------------------------
# photo NAME DATE_TIME_ORIGINAL [OFFSET_TIME_ORIGINAL]: written as given, unchecked (the '#').
photo() {
  local name=$1 date=$2 offset=${3:-}
  [ -s "$MEDIA/$name" ] && return 0
  local part="$WORK/$name"
  ffmpeg -hide_banner -loglevel error -nostdin -y "${LAVFI[@]}" "testsrc2=size=640x480:duration=1" -frames:v 1 \
    -q:v 3 -fflags +bitexact -flags:v +bitexact "$part"
  local tags=("-DateTimeOriginal#=$date")
  [ -n "$offset" ] && tags+=("-OffsetTimeOriginal#=$offset")
  exiftool -q -q -overwrite_original "${tags[@]}" "$part"
  mv "$part" "$MEDIA/$name"
}

photo date_standard.jpg "2019:12:24 18:30:00" "+01:00"
row date_standard.jpg image indexed - 2019-12-24T18:30:00+01:00 640 480 - "EXIF date with OffsetTimeOriginal"
photo date_no_seconds.jpg "2019:12:24 18:31"
row date_no_seconds.jpg image indexed - 2019-12-24T18:31:00 640 480 - "EXIF date without seconds"
photo date_dashes.jpg "2019-12-24 18:32:00"
row date_dashes.jpg image indexed - 2019-12-24T18:32:00 640 480 - "EXIF date written with dashes"
photo date_offset_inside.jpg "2019:12:24 18:33:00+01:00"
row date_offset_inside.jpg image indexed - 2019-12-24T18:33:00+01:00 640 480 - "EXIF date with its offset inside the text"
photo date_subseconds.jpg "2019:12:24 18:34:00.250"
row date_subseconds.jpg image indexed - 2019-12-24T18:34:00 640 480 - "EXIF date with sub-seconds inside the text"
photo date_year_0001.jpg "0001:01:01 00:00:00"
row date_year_0001.jpg image indexed - "$MTIME_SHOWN" 640 480 - "an impossible EXIF date: year 1 (the file's date stands in)"
photo date_month_00.jpg "2019:00:24 18:30:00"
row date_month_00.jpg image indexed - "$MTIME_SHOWN" 640 480 - "an impossible EXIF date: month 0 (the file's date stands in)"

if command -v heif-enc >/dev/null; then
  if [ ! -s "$MEDIA/heic_8k.heic" ]; then
    # heif-enc carries the JPEG's EXIF block into the HEIC file.
    ffmpeg -hide_banner -loglevel error -nostdin -y "${LAVFI[@]}" "testsrc2=size=960x540:duration=1" -frames:v 1 \
      -vf "scale=7680:4320:flags=neighbor" -q:v 3 -fflags +bitexact -flags:v +bitexact "$WORK/heic_8k.jpg"
    exiftool -q -q -overwrite_original "-DateTimeOriginal#=2022:08:09 10:11:12" "-OffsetTimeOriginal#=+02:00" \
      "$WORK/heic_8k.jpg"
    heif-enc -q 50 -p preset=ultrafast -p x265:pools=4 -p x265:frame-threads=1 -o "$WORK/heic_8k.heic" "$WORK/heic_8k.jpg" >/dev/null
    mv "$WORK/heic_8k.heic" "$MEDIA/heic_8k.heic"
  fi
  row heic_8k.heic image indexed - 2022-08-09T10:11:12+02:00 7680 4320 - "an 8K HEIC photo"
else
  echo "heif-enc is missing: the 8K HEIC photo is left out (libheif-examples provides it)" >&2
fi

rm -rf "$WORK"
for f in "$MEDIA"/*; do touch -d "$MTIME" "$f"; done
{
  printf 'file\ttype\tstatus\terror_code\ttaken_at\twidth\theight\tplayback\twhat\n'
  printf '%s\n' "${rows[@]}"
} >"$MANIFEST.part"
mv "$MANIFEST.part" "$MANIFEST"
echo "$RECIPE" >"$OUT/.recipe"
