#!/usr/bin/env bash
# A real recording on X11 of a busy terminal: tapeloom, xterm and FFmpeg with the
# stand-in agent filling its terminal for N seconds (default 60). Reported: the
# recorded frames against 30 per second, and the CPU time of tapeloom and of
# FFmpeg over the run (from /proc). Build the release preset first, then run
# inside a display: tests/with-display bench/x11_recording.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
tapeloom=$(pwd)/build/release/tapeloom

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cp tests/standins/agent-standin.sh "$work/bin/claude"
cat >"$work/bench.md" <<MD
---
output: $work/bench.mp4
cwd: $work/cwd
deadline_sec: $((seconds + 60))
tail_ms: 1000
window_layout: [{match: "@console", x: 0, y: 0, w: 1920, h: 1080}]
---
Keep the terminal busy, then finish.
MD

PATH="$work/bin:$PATH" STANDIN_AGENT_MODE=busy STANDIN_AGENT_SECONDS=$seconds STANDIN_AGENT_PACE=0.05 \
  "$tapeloom" agent "$work/bench.md" >"$work/out" 2>"$work/err" &
runner=$!
hz=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || true; }
own=0 ff=0 ffpid=""
while kill -0 "$runner" 2>/dev/null; do
  t=$(cpu "$runner"); [ -n "$t" ] && own=$t
  [ -z "$ffpid" ] && ffpid=$(pgrep -f "x11grab.*$work/bench.mp4" | head -n 1 || true)
  if [ -n "$ffpid" ]; then t=$(cpu "$ffpid"); [ -n "$t" ] && ff=$t; fi
  sleep 0.5
done
wait "$runner" || true
cat "$work/out"
duration_ms=$(grep -o '"duration_ms":[0-9]*' "$work/out" | cut -d: -f2)
"$tapeloom" verify "$work/bench.mp4" --frames 1 >"$work/verify" 2>/dev/null
frames=$(grep -o '"frame_count":[0-9]*' "$work/verify" | cut -d: -f2)
video_s=$(grep -o '"duration_s":[0-9.e+-]*' "$work/verify" | cut -d: -f2)
printf 'video: %s s, %d frames = %.2f%% of 30 per second\n' "$video_s" "$frames" "$(echo "$frames * 100 / ($video_s * 30)" | bc -l)"
printf 'tapeloom CPU: %d ms over %d ms = %.3f %% of one core\n' $((own * 1000 / hz)) "$duration_ms" \
  "$(echo "$own * 1000 / $hz * 100 / $duration_ms" | bc -l)"
printf 'FFmpeg CPU:   %d ms = %.1f %% of one core\n' $((ff * 1000 / hz)) "$(echo "$ff * 1000 / $hz * 100 / $duration_ms" | bc -l)"
