#!/usr/bin/env bash
# Seeds for the fuzz targets: small AVIs FFmpeg writes (when it is there),
# then everything seed_writer adds. Usage: make-seeds.sh SEED_WRITER CORPUS
set -euo pipefail
writer=$1
corpus=$2
rm -rf "$corpus"
mkdir -p "$corpus/ffmpeg"
files=()
if command -v ffmpeg >/dev/null; then
  make_avi() {
    local name=$1
    shift
    ffmpeg -nostdin -v error -y "$@" "$corpus/ffmpeg/$name.avi" && files+=("$corpus/ffmpeg/$name.avi")
  }
  make_avi rawvideo -f lavfi -i testsrc=size=16x8:rate=25 -t 0.2 -c:v rawvideo -pix_fmt bgr24
  make_avi mjpeg-pcm -f lavfi -i testsrc=size=16x16:rate=25 -f lavfi -i sine=sample_rate=8000 -t 0.3 \
    -c:v mjpeg -q:v 31 -c:a pcm_s16le
  make_avi h264-pcm -f lavfi -i testsrc=size=16x16:rate=25 -f lavfi -i sine=sample_rate=8000 -t 0.4 \
    -c:v libx264 -preset ultrafast -g 4 -bf 0 -pix_fmt yuv420p -c:a pcm_s16le
  make_avi mpeg4-mp3 -f lavfi -i testsrc=size=16x16:rate=10 -f lavfi -i sine=sample_rate=8000 -t 0.3 \
    -c:v mpeg4 -c:a libmp3lame
  make_avi audio-only -f lavfi -i sine=sample_rate=8000 -t 0.1 -c:a pcm_u8
fi
"$writer" "$corpus" "${files[@]}"
rm -rf "$corpus/ffmpeg"
