#!/usr/bin/env bash
# The recording run's own cost while it waits, and how fast it reacts to the
# sentinel: tapeloom.exe under Wine records a scenario whose stand-in agent
# finishes after 30 s. Reported: tapeloom.exe's CPU time over the run (from
# /proc, so Wine's own server is not counted) and the time from the sentinel's
# creation to the stand-in FFmpeg receiving "q", against one tick (400 ms) plus
# tail_ms plus 50 ms. Run it inside tests/with-display after the windows preset
# is built: tests/with-display bench/agent_wait.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEDEBUG=-all
wait_ms=${1:-30000}
tail_ms=200

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }
cat >"$work/bench.md" <<MD
---
output: $(win "$work/bench.mp4")
cwd: $(win "$work/cwd")
deadline_sec: 120
tail_ms: $tail_ms
window_layout: [{match: "@console", x: 50, y: 50, w: 800, h: 600}]
---
Wait, then finish.
MD

WINEPATH=$(win "$(pwd)/build/windows/standins") STANDIN_WAIT_Q=1 STANDIN_CLAUDE_TITLE="Bench Agent" \
  STANDIN_CLAUDE_DONE_AFTER_MS=$wait_ms STANDIN_CLAUDE_SENTINEL_TIME_FILE="$work/sentinel.time" \
  STANDIN_Q_TIME_FILE="$work/q.time" \
  cmake/wine-run build/windows/tapeloom.exe agent "$work/bench.md" >"$work/out" 2>"$work/err" &
runner=$!

# Sample tapeloom.exe's utime + stime (clock ticks) until it is gone.
ticks=0
pid=""
while kill -0 "$runner" 2>/dev/null; do
  [ -z "$pid" ] && pid=$(pgrep -f 'build/windows/tapeloom\.exe|build\\windows\\tapeloom\.exe' | head -n 1 || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ]; then
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo "$ticks")
    [ -n "$t" ] && ticks=$t
  fi
  sleep 0.2
done
wait "$runner" || true

hz=$(getconf CLK_TCK)
cat "$work/out"
duration_ms=$(grep -o '"duration_ms":[0-9]*' "$work/out" | cut -d: -f2)
cpu_ms=$((ticks * 1000 / hz))
printf 'tapeloom.exe CPU: %d ms over a %d ms run = %.3f %% of one core\n' "$cpu_ms" "$duration_ms" \
  "$(echo "$cpu_ms * 100 / $duration_ms" | bc -l)"
latency=$(($(cat "$work/q.time") - $(cat "$work/sentinel.time")))
printf 'sentinel to "q": %d ms (bound: 400 + %d + 50 = %d ms)\n' "$latency" "$tail_ms" $((400 + tail_ms + 50))
