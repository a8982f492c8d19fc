#!/usr/bin/env bash
# N recordings side by side through `tapeloom batch`: N scenarios of a busy
# full-screen terminal (the stand-in agent, SECONDS each, default 30) with
# --jobs N for N = 1, 2, 3, then N = 3 at the default --jobs (the number of
# cores). Reported per run: FFmpeg's dup and drop counts against its frames
# (the last statistics line of the run's capture, as the batch passed it on),
# and per batch its wall time against the sum of its runs' lengths. Build the
# release preset first, then: bench/batch_jobs.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
tapeloom=$(pwd)/build/release/tapeloom

work=$(mktemp -d)
trap 'pkill -f "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
. bench/busy_terminal.sh
busy_home "$work" "$seconds"

measure() { # <scenarios> <jobs or "">
  local n=$1 jobs=$2 set="$work/set$1-${2:-default}" start end i
  mkdir -p "$set"
  for i in $(seq "$n"); do
    busy_scenario "$set/r$i.md" "$set/r$i.mp4" "$set/cwd$i" "$seconds"
  done
  start=$EPOCHREALTIME
  "$tapeloom" batch ${jobs:+--jobs "$jobs"} "$set" >"$set.out" 2>"$set.err" || true
  end=$EPOCHREALTIME
  python3 - "$set.out" "$set.err" "$n" "${jobs:-default}" "$(echo "$end - $start" | bc -l)" <<'PY'
import json, re, sys
out, err, n, jobs, wall = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
doc = json.loads(open(out).read())
last = {}
for line in open(err):
    e = json.loads(line)
    if e.get("message", "").startswith("frame="):
        last[e["scenario"]] = e["message"]
total = 0
for r in doc["result"]["runs"]:
    s = r["scenario"]
    if not r["ok"]:
        print(f"N={n} jobs={jobs} {s}: failed: {r['error']['message']}")
        continue
    total += r["result"]["duration_ms"] / 1000
    m = last.get(s, "")
    get = lambda k: int((re.search(k + r"= *(\d+)", m) or [0, 0])[1])
    frames, dup, drop = get("frame"), get("dup"), get("drop")
    bad = (dup + drop) * 100 / frames if frames else 100
    print(f"N={n} jobs={jobs} {s.rsplit('/', 1)[1]}: {frames} frames, dup={dup} drop={drop} "
          f"({bad:.2f} %) {'ok' if bad <= 1 else 'MISSED'}")
print(f"N={n} jobs={jobs}: wall {wall:.1f} s against {total:.1f} s of runs ({wall / total:.2f})")
PY
}
measure 1 1
measure 2 2
measure 3 3
measure 3 ""
