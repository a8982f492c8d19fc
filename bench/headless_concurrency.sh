#!/usr/bin/env bash
# How many recordings without a desktop run side by side on this machine while
# each still holds 30 fps with at most 1 % of its frames duplicated or dropped
# (FFmpeg's own dup=/drop= counts, from its last statistics line).
#
# For N = 1, 2, ... (up to MAX, default 4) it starts N runs at once with DISPLAY
# unset, so each records a private 1920x1080 Xvfb, with the stand-in agent
# filling its full-screen terminal for SECONDS (default 30); it stops at the
# first N where a run misses the mark. Build the release preset first, then:
#   bench/headless_concurrency.sh [seconds] [max]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
max=${2:-4}
tapeloom=$(pwd)/build/release/tapeloom
unset DISPLAY XAUTHORITY

work=$(mktemp -d)
trap 'pkill -f "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
. bench/busy_terminal.sh
busy_home "$work" "$seconds"

best=0
for n in $(seq "$max"); do
  pids=()
  for i in $(seq "$n"); do
    busy_scenario "$work/r$i.md" "$work/r$i.mp4" "$work/cwd$i" "$seconds"
    "$tapeloom" agent "$work/r$i.md" >"$work/r$i.out" 2>"$work/r$i.err" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  all_ok=1
  for i in $(seq "$n"); do
    # FFmpeg's statistics lines end in a carriage return; the last one counts.
    stats=$(tr '\r' '\n' <"$work/r$i.err" | grep '^frame=' | tail -n 1)
    frames=$(sed -n 's/^frame= *\([0-9]*\).*/\1/p' <<<"$stats")
    dup=$(sed -n 's/.*dup= *\([0-9]*\).*/\1/p' <<<"$stats")
    drop=$(sed -n 's/.*drop= *\([0-9]*\).*/\1/p' <<<"$stats")
    frames=${frames:-0} dup=${dup:-0} drop=${drop:-0}
    "$tapeloom" verify "$work/r$i.mp4" --frames 1 >"$work/v$i" 2>/dev/null || true
    video_s=$(grep -o '"duration_s":[0-9.e+-]*' "$work/v$i" | cut -d: -f2)
    video_s=${video_s:-0}
    reason=$(grep -o '"exit_reason":"[a-z_]*"' "$work/r$i.out" | cut -d'"' -f4)
    rate=$(echo "if ($video_s > 0) $frames / $video_s else 0" | bc -l)
    bad=$(echo "if ($frames > 0) ($dup + $drop) * 100 / $frames else 100" | bc -l)
    ok=$(echo "$rate >= 29.5 && $bad <= 1" | bc -l)
    [ "$reason" = agent_done ] || ok=0
    [ "$ok" = 1 ] || all_ok=0
    printf 'N=%d run %d: %s, %d frames in %.2f s = %.2f fps, dup=%d drop=%d (%.2f %%) %s\n' \
      "$n" "$i" "${reason:-no envelope}" "$frames" "$video_s" "$rate" "$dup" "$drop" "$bad" \
      "$([ "$ok" = 1 ] && echo ok || echo MISSED)"
  done
  rm -f "$work"/r*.mp4
  [ "$all_ok" = 1 ] || break
  best=$n
done
echo "side by side within 30 fps and 1 % dup/drop: $best of at most $max"
