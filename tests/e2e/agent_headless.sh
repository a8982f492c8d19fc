#!/usr/bin/env bash
# Recordings on a machine without a desktop: DISPLAY unset, so each run starts a
# private Xvfb of its own. Real tapeloom, Xvfb, xterm and FFmpeg; the stand-in
# agent. Usage: agent_headless.sh <tapeloom>
set -uo pipefail
export LC_ALL=C.UTF-8
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
unset DISPLAY XAUTHORITY

e2e_begin "$1"
standin_agent 0.05
# The private displays' cookies land here, so that what is left is seen.
mkdir -p tmp
export TMPDIR="$work/tmp"
scenario_tail_ms=300
left_grace_ms=300

display_of() { # <name>: the display the run reported
  grep -o '"virtual display: Xvfb :[0-9]* [0-9]*x[0-9]*"' "$1.err" | head -n 1
}
# The mean brightness (0-255) of a w x h patch at (x, y) of a video's last
# second.
brightness() { # <video> <x> <y> <w> <h>
  ffmpeg -v error -sseof -1 -i "$1" -frames:v 1 -vf "crop=$4:$5:$2:$3,scale=1:1,format=gray" \
    -f rawvideo - 2>/dev/null | od -An -tu1 | tr -d ' '
}

# 1. No desktop at all: a 1920x1080 display, the console on it, recorded.
write_scenario plain 'deadline_sec: 60
terminal: {theme: light}
window_layout:
  - {match: "@console", x: 200, y: 150, w: 900, h: 600}'
"${tapeloom[@]}" agent plain.md >plain.out 2>plain.err
expect_reason plain agent_done
display_of plain | grep -q ' 1920x1080"$' || fail "plain: display $(display_of plain)"
"${tapeloom[@]}" verify plain.mp4 >plain-verify.out 2>/dev/null
grep -q '"width":1920,"height":1080' plain-verify.out || fail "plain: verify $(cat plain-verify.out)"
# The light theme's white where the console is, the display's black elsewhere.
[ "$(brightness plain.mp4 400 400 200 200)" -gt 200 ] || fail "plain: no console in the video"
[ "$(brightness plain.mp4 1300 100 200 200)" -lt 30 ] || fail "plain: something else is on the display"
nothing_left plain tmp

# 2. The size the scenario asks for; the run ends by its deadline.
write_scenario sized 'deadline_sec: 3
virtual_display: {w: 1280, h: 720}'
STANDIN_AGENT_MODE=stay "${tapeloom[@]}" agent sized.md >sized.out 2>sized.err
expect_reason sized deadline
display_of sized | grep -q ' 1280x720"$' || fail "sized: display $(display_of sized)"
"${tapeloom[@]}" verify sized.mp4 --frames 1 >sized-verify.out 2>/dev/null
grep -q '"width":1280,"height":720' sized-verify.out || fail "sized: verify $(cat sized-verify.out)"
nothing_left sized tmp

# 3. Two runs at once: each on its own display, each video showing only its own
# console (one at the top left, the other at the bottom right).
write_scenario left 'deadline_sec: 60
terminal: {theme: light}
window_layout:
  - {match: "@console", x: 50, y: 50, w: 700, h: 400}'
write_scenario right 'deadline_sec: 60
terminal: {theme: light}
window_layout:
  - {match: "@console", x: 1100, y: 600, w: 700, h: 400}'
"${tapeloom[@]}" agent left.md >left.out 2>left.err &
first=$!
"${tapeloom[@]}" agent right.md >right.out 2>right.err &
second=$!
wait "$first" "$second"
expect_reason left agent_done
expect_reason right agent_done
[ -n "$(display_of left)" ] && [ "$(display_of left)" != "$(display_of right)" ] ||
  fail "together: displays $(display_of left) and $(display_of right)"
for pair in "left 200 200 1300 750" "right 1300 750 200 200"; do
  read -r name ox oy tx ty <<<"$pair"
  [ "$(brightness "$name.mp4" "$ox" "$oy" 200 100)" -gt 200 ] || fail "$name: its own console is not in the video"
  [ "$(brightness "$name.mp4" "$tx" "$ty" 200 100)" -lt 30 ] || fail "$name: the other run's console is in the video"
done
nothing_left together tmp

# 4. Failure and interruption end the display too.
OUT="$work/broken.nosuchformat" write_scenario broken 'deadline_sec: 30'
"${tapeloom[@]}" agent broken.md >broken.out 2>broken.err
grep -q '"ok":false' broken.out || fail "broken: envelope $(cat broken.out)"
nothing_left broken tmp
write_scenario term 'deadline_sec: 60'
STANDIN_AGENT_MODE=stay "${tapeloom[@]}" agent term.md >term.out 2>term.err &
pid=$!
wait_for_frames term.log || fail "term: the capture never started"
# Only the run's own programs get in: the display wants the cookie that only
# they were given.
number=$(display_of term | grep -o 'Xvfb :[0-9]*' | cut -d' ' -f2)
cookie=$(ls tmp/tapeloom-display-*/Xauthority 2>/dev/null | head -n 1)
if [ -z "$number" ] || ! XAUTHORITY="$cookie" xdpyinfo -display "$number" >/dev/null 2>&1; then
  fail "term: display ${number:-none} does not let in the run's own cookie ($cookie)"
elif XAUTHORITY=/dev/null xdpyinfo -display "$number" >/dev/null 2>&1; then
  fail "term: display $number lets in a program without its cookie"
fi
kill -TERM "$pid"
wait "$pid"
grep -q '"message":"interrupted by SIGTERM"' term.out || fail "term: envelope $(cat term.out)"
nothing_left term tmp

# 5. A batch of a folder, two at a time, each run on a display of its own even
# with a display to share (DISPLAY set), each video showing only its own
# console; a run that fails is answered in its place and the others go on.
mkdir -p set
for place in "left 50 50" "mid 1100 50" "right 1100 600"; do
  read -r name x y <<<"$place"
  write_scenario "$name" "deadline_sec: 60
terminal: {theme: light}
window_layout:
  - {match: \"@console\", x: $x, y: $y, w: 700, h: 400}"
  mv "$name.md" set/
done
OUT="$work/broken.nosuchformat" write_scenario broken 'deadline_sec: 30'
mv broken.md set/
DISPLAY=:99 "${tapeloom[@]}" batch --jobs 2 set >batch.out 2>batch.err
status=$?
[ "$status" = 1 ] || fail "batch: exit status $status with a failed run"
python3 - "$work" batch.out batch.err <<'PY' || fail "batch: $(cat batch.out)"
import json, sys
work, out, err = sys.argv[1], sys.argv[2], sys.argv[3]
doc = json.loads(open(out).read())
runs = doc["result"]["runs"]
assert doc["ok"] is False and doc["result"]["passed"] == 3 and doc["result"]["failed"] == 1, doc
assert [r["scenario"] for r in runs] == ["set/" + n + ".md" for n in ("broken", "left", "mid", "right")], runs
assert runs[0]["ok"] is False and runs[0]["error"]["kind"] == "runtime", runs[0]
for r in runs[1:]:
    assert r["ok"] and r["result"]["exit_reason"] == "agent_done", r
displays = {}
for line in open(err):
    event = json.loads(line)
    assert event["event"] == "progress", line
    if event["message"].startswith("virtual display: Xvfb"):
        displays.setdefault(event.get("scenario", ""), event["message"])
assert sorted(displays) == ["set/" + n + ".md" for n in ("broken", "left", "mid", "right")], displays
# Runs at once kept the agent's settings whole, with every run's trust entry.
projects = json.load(open(work + "/.claude.json"))["projects"]
for n in ("broken", "left", "mid", "right"):
    assert projects[work + "/" + n + "-cwd"]["hasTrustDialogAccepted"] is True, (n, projects)
PY
for place in "left 200 200" "mid 1300 200" "right 1300 750"; do
  read -r name x y <<<"$place"
  for other in "left 200 200" "mid 1300 200" "right 1300 750"; do
    read -r oname ox oy <<<"$other"
    level=$(brightness "$name.mp4" "$ox" "$oy" 200 100)
    if [ "$oname" = "$name" ]; then
      [ "$level" -gt 200 ] || fail "batch $name: its own console is not in the video"
    else
      [ "$level" -lt 30 ] || fail "batch $name: the console of $oname is in the video"
    fi
  done
done
nothing_left batch tmp

# 6. SIGTERM mid-batch: every run winds down (its video finished), one envelope
# with the runs so far, nothing left running.
mkdir -p stop
for name in first second third; do
  write_scenario "$name" 'deadline_sec: 60'
  mv "$name.md" stop/
done
STANDIN_AGENT_MODE=stay "${tapeloom[@]}" batch --jobs 2 stop >stop.out 2>stop.err &
pid=$!
# Both are recording before the request to stop: FFmpeg has opened their
# videos, and has had 3 s more. (Their progress lines are not the signal: a
# run's lines have been seen to reach the batch's stderr only once the other
# run ended.)
for name in first second; do
  seen=
  for _ in $(seq 450); do
    [ -e "$name.mp4" ] && seen=1 && break
    sleep 0.1
  done
  [ -n "$seen" ] || fail "batch stop: $name.mp4 never made: $(grep -F "stop/$name.md" stop.err | tail -3)"
done
sleep 3
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 1 ] || fail "batch stop: exit status $status"
python3 - stop.out <<'PY' || fail "batch stop: $(cat stop.out)"
import json, sys
doc = json.loads(open(sys.argv[1]).read())
assert doc["ok"] is False and doc["error"]["message"] == "interrupted by SIGTERM", doc
runs = doc["result"]["runs"]
assert [r["scenario"] for r in runs] == ["stop/first.md", "stop/second.md"], runs
for r in runs:
    assert r["error"]["message"] == "interrupted by SIGTERM", r
PY
for name in first second; do
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$name.mp4" >/dev/null 2>&1 ||
    fail "batch stop: $name.mp4 does not play"
done
[ ! -e third.mp4 ] || fail "batch stop: the third run started after the request to stop"
nothing_left "batch stop" tmp

# 7. A run ends with its process: a pre that leaves a job in the background,
# holding the run's standard streams open, does not hold the batch, and all
# the run said up to its end (post's output, the envelope) is kept.
mkdir -p lingering
write_scenario behind 'deadline_sec: 60
pre: ["sleep 90 &"]
post: ["echo post ran"]'
mv behind.md lingering/
started=$(date +%s)
"${tapeloom[@]}" batch --jobs 1 lingering >lingering.out 2>lingering.err
status=$?
took=$(($(date +%s) - started))
[ "$status" = 0 ] || fail "lingering: exit status $status: $(cat lingering.out)"
[ "$took" -lt 60 ] || fail "lingering: the batch took ${took}s, waiting for the job pre left behind"
python3 - lingering.out lingering.err <<'PY' || fail "lingering: $(cat lingering.out)"
import json, sys
doc = json.loads(open(sys.argv[1]).read())
runs = doc["result"]["runs"]
assert doc["ok"] is True and [r["scenario"] for r in runs] == ["lingering/behind.md"], doc
assert runs[0]["result"]["exit_reason"] == "agent_done", runs[0]
said = [json.loads(line) for line in open(sys.argv[2])]
assert {"event": "progress", "scenario": "lingering/behind.md", "message": "post ran"} in said, said[-5:]
PY
# The sleep is the scenario's own, left behind on purpose: ended here, by the
# mark, so that what else is left shows.
run_processes | paste -sd, | xargs -r ps -o args= -p | grep -qx 'sleep 90' ||
  fail "lingering: pre's background job is not running, so nothing was tried"
end_run
nothing_left lingering tmp

finish "headless recordings"
