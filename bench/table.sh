#!/usr/bin/env bash
# make bench: the recorder's disk paths side by side with the tools they are
# measured against, on the same disk in one run, as one table. Each line reads
# `name ratio goal`; the last line sums them up. The benchmarks' own figures
# go to bench.log in the benchmark folder.
#
#   record-save       zfw record --fast of a raw 640x480 + PCM file (made by
#                     FFmpeg, 1.4 GB) with its save, over ffmpeg -map 0 -c copy
#                     of the same file: time over time, medians of 3 pairs.
#   copy-save-vs-cp   the copying save of 1 GiB over cp: speed over speed.
#   rename-save-vs-cp the save by rename of 1 GiB over cp: time over time.
#   cut-vs-ffmpeg     a 10 s cut of a 1 h H.264 file over FFmpeg's stream copy.
#   live-1MiB, live-4KiB  the live path over raw writes: speed over speed.
#   ring-hour         peak memory of an hour in the ring phase over its first minute.
#   split-buffer-hour, keyframe-file-hour  the split buffer's peak on disk over
#                     an hour waiting for a trigger, the key-frame file's over an
#                     hour paused (virtual clock), in groups of pictures; the
#                     bytes they keep are in the log.
#   save-4GiB         peak memory of a 4 GiB copying save over a 256 MiB one
#                     (skipped, with a plain message, without disk room).
#
# Usage: bench/table.sh BIN_DIR. $ZFW_BENCH_DIR sets the folder (default:
# BIN_DIR/../bench-tmp); the raw source is kept there for later runs.
set -euo pipefail

bin=$(cd "${1:-build/bin}" && pwd)
dir=${ZFW_BENCH_DIR:-$bin/../bench-tmp}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export ZFW_BENCH_DIR="$dir"
log="$dir/bench.log"
: >"$log"

lines=()
summary=()
row() {  # name ratio goal
    lines+=("$(printf '%-18s %8s  %s' "$1" "$2" "$3")")
    summary+=("$1 $2")
}
# The value after `key` in the last line of a benchmark's output.
figure() {
    tail -n 1 <<<"$1" | tr ' ' '\n' | awk -v key="$2" 'found { print; exit } $0 == key { found = 1 }'
}
now_ns() { date +%s%N; }
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

# record + save against FFmpeg's stream copy.
raw="$dir/raw_640x480.avi"
if [ ! -s "$raw" ]; then
    ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=640x480:rate=25 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -map 0 -map 1 \
        -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le "$raw" >>"$log" 2>&1
fi
ours=()
theirs=()
for _ in 1 2 3; do
    rm -f "$dir/record_zfw.avi" "$dir/record_ffmpeg.avi"
    start=$(now_ns)
    "$bin/zfw" record --source "$raw" --fast --out "$dir/record_zfw.avi" >>"$log" 2>&1
    ours+=($(($(now_ns) - start)))
    rm -f "$dir/record_zfw.avi"
    start=$(now_ns)
    ffmpeg -nostdin -y -v error -i "$raw" -map 0 -c copy "$dir/record_ffmpeg.avi" >>"$log" 2>&1
    theirs+=($(($(now_ns) - start)))
    rm -f "$dir/record_ffmpeg.avi"
done
z=$(median3 "${ours[@]}")
f=$(median3 "${theirs[@]}")
echo "record-save: zfw ${ours[*]} ns, ffmpeg ${theirs[*]} ns" >>"$log"
row record-save "$(awk -v a="$z" -v b="$f" 'BEGIN { printf "%.2f", a / b }')" "<=0.90"

# The saves and the live path (save_bench), the cut (cut_bench).
saves=$("$bin/save_bench")
echo "$saves" >>"$log"
row copy-save-vs-cp "$(figure "$saves" copy-vs-cp)" ">=0.90"
row rename-save-vs-cp "$(figure "$saves" rename-vs-cp)" "<=0.01"
cut=$("$bin/cut_bench")
echo "$cut" >>"$log"
row cut-vs-ffmpeg "$(figure "$cut" vs-ffmpeg)" "<=0.25"
row live-1MiB "$(figure "$saves" live-1MiB)" ">=0.85"
row live-4KiB "$(figure "$saves" live-4KiB)" ">=0.60"

# Memory: an hour in the ring phase, a 4 GiB save.
ring=$("$bin/save_bench" ring-hour)
echo "$ring" >>"$log"
row ring-hour "$(figure "$ring" ring-hour)" "<=1.10"
temp=$("$bin/temp_files_bench")
echo "$temp" >>"$log"
row split-buffer-hour "$(figure "$temp" split-buffer-disk)" "<=2"
row keyframe-file-hour "$(figure "$temp" key-frame-file-disk)" "<=2"
big=$("$bin/save_bench" save-4GiB)
echo "$big" >>"$log"
if grep -q "save-4GiB skipped" <<<"$big"; then
    skipped=$(grep "save-4GiB skipped" <<<"$big" | sed 's/^save: //')
else
    row save-4GiB "$(figure "$big" save-4GiB)" "<=1.10"
fi

# The other benchmarks' figures, for the log.
"$bin/clipstore_bench" "$dir/clipstore" >>"$log" 2>&1 || echo "clipstore_bench failed" >>"$log"
rm -rf "$dir/clipstore"

printf '%-18s %8s  %s\n' name ratio goal
printf '%s\n' "${lines[@]}"
if [ -n "${skipped:-}" ]; then
    echo "$skipped"
fi
echo "bench: ${summary[*]}"
