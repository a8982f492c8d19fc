#!/usr/bin/env bash
# The shorts copy as it was (the console across the copy's width over a blur
# of itself: one FFmpeg command, reproduced here) and as it is (the console
# followed where new content appears, on a plain background with the title and
# captions: reframe_bench, which also looks at the console first), side by
# side in one run, each timed back to back on the same input, their order
# alternating. Inputs: the main job's recording (build/demo/linux-demo.mp4 with
# its captions, from scripts/demo) and a 60 s busy terminal (recorded once with
# bench/busy_terminal.sh and kept in build/bench-cache).
# Reported per input: the wall time of each as a fraction of the video's
# length, and the processor time (user and system, FFmpeg's included), which a
# machine busy with other work hardly stretches (medians of the rounds).
# Usage: bench/shorts_follow.sh [build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
need() { [ -x "$1" ] || { echo "build $1 first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }; }
need "$build/reframe_bench"
. bench/busy_terminal.sh

cache=build/bench-cache
mkdir -p "$cache"
if [ ! -f "$cache/busy-60s.mp4" ]; then
  need "$build/tapeloom"
  work=$(mktemp -d)
  (busy_home "$work" 60 && busy_scenario "$work/s.md" "$work/busy.mp4" "$work/cwd" 60 &&
    tests/with-display "$build/tapeloom" agent "$work/s.md" >/dev/null 2>"$work/err") ||
    { cat "$work/err" >&2; exit 1; }
  mv "$work/busy.mp4" "$cache/busy-60s.mp4"
  rm -rf "$work"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The earlier graph for a 1920x1080 console, as the copy made it.
old_graph='split[a][b];[a]crop=606:1080:656:0,scale=136:240:flags=area,gblur=sigma=3.75,eq=brightness=-0.06,scale=1080:1920:flags=bilinear,split[s1][s2];[s1]crop=1080:656:0:0[p1];[s2]crop=1080:656:0:1264[p2];[b]scale=1080:608[fg];[p1][fg][p2]vstack=3,setsar=1[out]'
before() { # <video> <start s>
  ffmpeg -v error -y -xerror -ss "$2" -i "$1" -filter_complex "$old_graph" -map '[out]' -c:v libx264 \
    -crf 18 -preset veryfast -r 30 -an -movflags +faststart "$tmp/before-social.mp4"
}
after() { # <video> <start s> [title] [captions]
  "$build/reframe_bench" "$1" "$(echo "$2 * 1000 / 1" | bc)" "${@:3}" 2>/dev/null
}
# <command...>: its wall seconds and processor seconds.
seconds() {
  local s e cpu
  s=$(date +%s.%N)
  cpu=$({ TIMEFORMAT='%U %S'; time "$@" >/dev/null; } 2>&1 | tail -1)
  e=$(date +%s.%N)
  echo "$(echo "$e - $s" | bc -l) $(echo "${cpu% *} + ${cpu#* }" | bc -l)"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

inputs=()
if [ -f build/demo/linux-demo.mp4 ]; then
  cp build/demo/linux-demo.mp4 "$tmp/demo.mp4"
  [ -f build/demo/linux-demo.vtt ] && cp build/demo/linux-demo.vtt "$tmp/demo.vtt"
  inputs+=(demo)
fi
cp "$cache/busy-60s.mp4" "$tmp/busy.mp4"
inputs+=(busy)

printf 'rounds: %d (fractions of the video length; medians)\n' "$rounds"
for name in "${inputs[@]}"; do
  video="$tmp/$name.mp4"
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video")
  start=1.5
  extra=()
  [ "$name" = demo ] && [ -f "$tmp/demo.vtt" ] && extra=("Hello from tapeloom" "$tmp/demo.vtt")
  b=() a=() bc=() ac=()
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) = 1 ]; then
      read -r w c < <(seconds before "$video" "$start"); b+=("$w") bc+=("$c")
      read -r w c < <(seconds after "$video" "$start" "${extra[@]}"); a+=("$w") ac+=("$c")
    else
      read -r w c < <(seconds after "$video" "$start" "${extra[@]}"); a+=("$w") ac+=("$c")
      read -r w c < <(seconds before "$video" "$start"); b+=("$w") bc+=("$c")
    fi
  done
  frac() { printf '%s\n' "$@" | awk -v l="$length" '{print $1 / l}' | median; }
  printf '%s (%.1f s): wall %.2fx before, %.2fx after; processor %.2fx before, %.2fx after\n' \
    "$name" "$length" "$(frac "${b[@]}")" "$(frac "${a[@]}")" "$(frac "${bc[@]}")" "$(frac "${ac[@]}")"
done
