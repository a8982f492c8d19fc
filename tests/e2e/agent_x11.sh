#!/usr/bin/env bash
# Whole recordings on Linux: the real tapeloom, xterm and FFmpeg on an X server,
# with the stand-in agent. Usage (inside tests/with-display): agent_x11.sh <tapeloom>
set -uo pipefail
export LC_ALL=C.UTF-8
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

e2e_begin "$1"
# Slow enough that the agent finishes after the capture has started.
standin_agent 0.15
scenario_tail_ms=200
left_grace_ms=500

playable() { # <video>: ffprobe reads a duration from its index
  local d
  d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>/dev/null)
  [ -n "$d" ] && [ "$d" != "N/A" ] && awk -v d="$d" 'BEGIN { exit !(d > 0.5) }'
}
error_envelope() { # <name> <message>
  printf '{"error":{"hint":"","kind":"runtime","message":"%s"},"ok":false}\n' "$2" | cmp -s - "$1.out" ||
    fail "$1: envelope $(cat "$1.out") $(grep -v '^frame=' "$1.err" | tail -3)"
}

# One X screen of 3200x1080 shown as two monitors: the primary 1920x1080 on the
# left, a 1280x1080 one on its right.
xrandr --output screen --primary >/dev/null 2>&1
xrandr --setmonitor left 1920/508x1080/286+0+0 screen >/dev/null 2>&1 || fail "xrandr --setmonitor left"
xrandr --setmonitor right 1280/339x1080/286+1920+0 none >/dev/null 2>&1 || fail "xrandr --setmonitor right"

# 1. Done on the sentinel; the console and a second xterm placed by their rules.
xterm -T "Side Notes" -geometry 40x10+5+5 -e sleep 60 &
side=$!
track "$side"
wait_for_window "Side Notes" || fail "done: the side window never showed"
(for _ in $(seq 80); do window_geometry sh; sleep 0.1; done >console-geometry.txt) &
sampler=$!
track "$sampler"
status=$(run_agent done 'social: {format: shorts, crop: console}
window_layout:
  - {match: "@console", x: 100, y: 120, w: 900, h: 600}
  - {match: "side notes", x: 1000, y: 40, w: 500, h: 400}')
stop "$sampler"
[ "$status" = 0 ] || fail "done: exit status $status"
expect_reason done agent_done social
grep -qx '100 120 900 600' console-geometry.txt || fail "done: console never at its rule: $(sort -u console-geometry.txt | head -3)"
[ "$(window_geometry "Side Notes")" = "1000 40 500 400" ] || fail "done: side window at $(window_geometry "Side Notes")"
stop "$side"
"${tapeloom[@]}" verify done-social.mp4 --frames 1 >social.out 2>/dev/null
grep -q '"width":1080,"height":1920' social.out || fail "done: social copy $(cat social.out)"
"${tapeloom[@]}" verify done.mp4 >verify.out 2>/dev/null
grep -q '"width":1920,"height":1080' verify.out && grep -q 'frame_06.png' verify.out || fail "done: verify $(cat verify.out)"
grep -q '"hasTrustDialogAccepted": true' .claude.json || fail "done: folder not trusted"
# Legible: OCR reads the agent's last lines in the video's last frame (the
# terminal's TrueType font at its default size, light on dark).
ffmpeg -v error -y -sseof -0.3 -i done.mp4 -frames:v 1 last.png || fail "done: no last frame"
read_text=$(tesseract last.png - 2>/dev/null)
for word in Wrote hello.py greeting; do
  grep -qF "$word" <<<"$read_text" || fail "done: OCR did not read \"$word\" in the last frame: $(tr '\n' ' ' <<<"$read_text" | head -c 300)"
done
# The shorts copy shows the console across its width: a phone reads it too.
ffmpeg -v error -y -sseof -0.3 -i done-social.mp4 -frames:v 1 social-last.png || fail "done: no last frame of the shorts copy"
read_text=$(tesseract social-last.png - 2>/dev/null)
for word in Wrote hello.py greeting; do
  grep -qF "$word" <<<"$read_text" || fail "done: OCR did not read \"$word\" in the shorts copy: $(tr '\n' ' ' <<<"$read_text" | head -c 300)"
done
# What FFmpeg says goes to the log beside the video, each of its statistics
# lines (ended by a carriage return) a line of its own; standard error holds
# the progress events alone, one a line.
grep -q '^frame=' done.log || fail "done: no FFmpeg statistics in its log"
if grep -qv '^{"event":"progress","message":".*"}$' done.err; then
  fail "done: stderr holds more than progress events: $(grep -v '^{"event":"progress"' done.err | head -3)"
fi
[ ! -e done-cwd/.tapeloom-done ] && [ ! -e done-cwd/tapeloom-launch.sh ] || fail "done: files left in the working folder"
# The console in X11's words: its window id and the terminal it is.
grep -q '"message":"console window=0x[0-9a-f]* terminal=xterm title=' done.err ||
  fail "done: console line $(grep -o '"message":"console [^"]*' done.err | head -2)"
if grep -q 'hwnd\|wt=' done.err; then fail "done: Windows words on X11: $(grep -o '"message":"[^"]*\(hwnd\|wt=\)[^"]*' done.err | head -2)"; fi

# 2. The agent exits: xterm ends with it. The second monitor is recorded whole.
status=$(STANDIN_AGENT_MODE=exit run_agent exited 'deadline_sec: 30
output_idx: 1')
[ "$status" = 0 ] || fail "exited: exit status $status"
expect_reason exited agent_exited
"${tapeloom[@]}" verify exited.mp4 --frames 1 >exited-verify.out 2>/dev/null
grep -q '"width":1280,"height":1080' exited-verify.out || fail "exited: monitor size $(cat exited-verify.out)"

# 2b. The agent refuses to start (a permission mode it does not know): its exit
# status reaches the result and its error the run's progress, and its last
# screen stays in the video for a moment before xterm closes (the video's last
# moments, after the tail, show the desktop without it).
status=$(STANDIN_AGENT_MODE=refuse run_agent refused 'deadline_sec: 30
permission_mode: bogus')
[ "$status" = 0 ] || fail "refused: exit status $status"
expect_reason refused agent_exited
grep -q '"exit_reason":"agent_exited","agent_exit_code":1,' refused.out ||
  fail "refused: no exit status of the agent's: $(cat refused.out)"
grep -qF '"message":"claude process exited (exit status 1)"' refused.err ||
  fail "refused: exit line $(grep -o '"message":"claude process[^"]*' refused.err)"
grep -qF '"message":"claude said before it exited: error: option '\''--permission-mode \u003cmode\u003e'\'' argument '\''bogus'\'' is invalid. Allowed choices are acceptEdits, plan."' refused.err ||
  fail "refused: the agent's error is not said: $(grep -o '"message":"claude said[^"]*' refused.err)"
length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 refused.mp4 2>/dev/null)
awk -v d="${length:-0}" 'BEGIN { exit !(d >= 3) }' || fail "refused: the video lasts ${length:-nothing} s"
# (OCR reads the console's one line only from the strip it is in.)
ffmpeg -v error -y -sseof -1.5 -i refused.mp4 -frames:v 1 -vf crop=1800:160:0:0,scale=iw*2:ih*2 \
  refused-last.png || fail "refused: no last frame"
read_text=$(tesseract refused-last.png - 2>/dev/null)
grep -qF "invalid" <<<"$read_text" || fail "refused: OCR did not read the agent's error in the last frame: $(tr '\n' ' ' <<<"$read_text" | head -c 300)"

# 3. The deadline, with a capture rectangle on the second monitor. A magenta
# window at the rectangle's corner on that monitor must be what is recorded,
# not whatever lies at the same place on the primary.
xterm -T "Marker" -bg magenta -geometry 60x20+2020+50 -e sleep 60 &
marker=$!
track "$marker"
wait_for_window "Marker" || fail "late: the marker window never showed"
# (A size in characters keeps the console where it opens, on the primary.)
status=$(STANDIN_AGENT_MODE=stay run_agent late 'deadline_sec: 3
output_idx: 1
terminal: {columns: 80, rows: 24}
capture_rect: {x: 100, y: 50, w: 640, h: 360}')
stop "$marker"
[ "$status" = 0 ] || fail "late: exit status $status"
expect_reason late deadline
"${tapeloom[@]}" verify late.mp4 --frames 1 >late-verify.out 2>/dev/null
grep -q '"width":640,"height":360' late-verify.out || fail "late: capture size $(cat late-verify.out)"
grep -q '"monitor: output_idx=1 monitor=(1920,0 1280x1080)"' late.err || fail "late: monitor not chosen: $(grep -o 'output_idx[^"]*' late.err)"
# The mean colour of a patch inside the marker, clear of its cursor.
rgb=$(ffmpeg -v error -i late.mp4 -frames:v 1 -vf crop=32:32:40:40,scale=1:1 -f rawvideo -pix_fmt rgb24 - | od -An -tu1)
read -r red green blue <<<"$rgb"
[ "${red:-0}" -gt 200 ] && [ "${green:-255}" -lt 60 ] && [ "${blue:-0}" -gt 200 ] ||
  fail "late: the rectangle was not recorded on the second monitor (colour ${rgb:-none})"

# 4. A video in folders that do not exist yet, as on a fresh machine.
status=$(OUT="$work/videos/new/fresh.mp4" run_agent fresh 'deadline_sec: 2')
[ "$status" = 0 ] || fail "fresh: exit status $status $(cat fresh.out)"
playable videos/new/fresh.mp4 || fail "fresh: no playable video in the new folder"
# No rule places the console: it covers the whole monitor, so its dark
# background (not the black screen) is near the video's corner.
grep -q '"console placed at (0,0) 1920x1080 (no @console rule)"' fresh.err ||
  fail "fresh: console not placed: $(grep -o '"console [^"]*' fresh.err)"
rgb=$(ffmpeg -v error -sseof -0.5 -i videos/new/fresh.mp4 -frames:v 1 -vf crop=8:8:110:1000,scale=1:1 -f rawvideo -pix_fmt rgb24 - | od -An -tu1)
read -r red green blue <<<"$rgb"
[ "${red:-0}" -ge 20 ] && [ "${red:-99}" -le 40 ] && [ "${green:-0}" -ge 20 ] && [ "${blue:-0}" -ge 20 ] ||
  fail "fresh: no console near the corner (colour ${rgb:-none})"

# 4b. The disk fills under the recording (a 16 KiB file system as the video's
# folder): never a success, whichever way FFmpeg fails.
mkdir -p tiny
if mount -t tmpfs -o size=16k tmpfs tiny 2>/dev/null; then
  status=$(OUT="$work/tiny/full.mp4" run_agent full 'deadline_sec: 3')
  umount tiny
  [ "$status" = 1 ] || fail "full: exit status $status $(cat full.out)"
  grep -Eq '^\{"error":\{"hint":"","kind":"runtime","message":"(screen capture ended early|recording not playable|recording not written): ' full.out ||
    fail "full: envelope $(cat full.out)"
else
  echo "full: skipped (no tmpfs can be mounted here)" >&2
fi

# 5. FFmpeg cannot start recording (no muxer for the name): an error, not a run
# that waits for its deadline and names a file that is not there.
started=$(date +%s)
status=$(OUT="$work/broken.nosuchformat" run_agent broken 'deadline_sec: 30')
[ "$status" = 1 ] || fail "broken: exit status $status"
# Within its first half second (or, on a slow machine, at the next look), with
# FFmpeg's own word on the cause.
grep -Eq '"message":"(start screen capture: ffmpeg exited during start-up|screen capture ended early): exit status [0-9]+: FFmpeg said: [^"]*Unable to find a suitable output format' broken.out ||
  fail "broken: envelope $(cat broken.out)"
[ $(($(date +%s) - started)) -lt 20 ] || fail "broken: the run waited for its deadline"
[ ! -e broken-cwd/tapeloom-launch.sh ] || fail "broken: wrapper script left behind"

# 6. Interrupted by the driving program: the video is finished and playable,
# the console ended, one error envelope.
write_scenario term 'deadline_sec: 60'
STANDIN_AGENT_MODE=stay "${tapeloom[@]}" agent term.md >term.out 2>term.err &
pid=$!
wait_for_frames term.log || fail "term: the capture never started"
# A second run in the same working folder is refused at once, naming the first.
"${tapeloom[@]}" agent term.md >twin.out 2>twin.err
error_envelope twin "claim agent cwd $work/term-cwd: held by process $pid"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 1 ] || fail "term: exit status $status"
error_envelope term "interrupted by SIGTERM"
playable term.mp4 || fail "term: the video is not playable"
[ ! -e term-cwd/tapeloom-launch.sh ] || fail "term: wrapper script left behind"

# 7. Killed outright: FFmpeg still finishes the file and the console closes.
write_scenario killed 'deadline_sec: 60'
STANDIN_AGENT_MODE=stay "${tapeloom[@]}" agent killed.md >killed.out 2>killed.err &
pid=$!
wait_for_frames killed.log || fail "killed: the capture never started"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
# FFmpeg finishes the file on its own: wait for it, and for the rest of the run.
run_ended_within 10000
playable killed.mp4 ||
  fail "killed: the video is not playable: $(ffprobe -v error -show_entries format=duration killed.mp4 2>&1 | head -3) $(grep -v '^frame=' killed.err | tail -3)"

# 8. The agent's Stop hook ends a hook run: the prompt arrives as written; an
# API error ends it as agent_error; in a folder it cannot trust no hook runs,
# and the run never claims the agent finished.
export STANDIN_AGENT_LOG="$work/agent-args.log"
status=$(run_agent hook 'completion: hook
deadline_sec: 60')
[ "$status" = 0 ] || fail "hook: exit status $status"
expect_reason hook agent_done
grep -qx "arg $scenario_prompt" agent-args.log || fail "hook: the prompt was not passed as written: $(grep -A2 -- '^arg --$' agent-args.log)"
grep -q '^arg --settings$' agent-args.log || fail "hook: no --settings"
if grep -q 'COMPLETION SIGNAL' agent-args.log; then fail "hook: the completion paragraph reached the agent"; fi
STANDIN_AGENT_MODE=error run_agent hook-error 'completion: hook
deadline_sec: 60' >/dev/null
jq -e '.result.exit_reason == "agent_error" and .result.agent_error == "API Error: 400 scripted failure"' \
  hook-error.out >/dev/null || fail "hook-error: envelope $(cat hook-error.out)"
# A program the run needs is located before anything starts: without ffprobe,
# which only the finished video's check runs, no pre runs and no video is made.
mkdir -p partial-bin
ln -sf "$(command -v xterm)" "$(command -v ffmpeg)" "$work/bin/claude" partial-bin/
write_scenario noprobe 'pre: ["touch noprobe-pre"]'
env PATH="$work/partial-bin" "${tapeloom[@]:1}" agent noprobe.md >noprobe.out 2>noprobe.err &&
  fail "noprobe: exit status 0"
error_envelope noprobe "locate ffprobe: ffprobe not found on PATH (apt-get install ffmpeg)"
[ ! -e noprobe-pre ] && [ ! -e noprobe.mp4 ] && [ ! -s noprobe.err ] || fail "noprobe: the run started: $(head -3 noprobe.err)"
# An agent that has not been signed in is refused before anything starts;
# --no-sign-in-check, for one that signs in another way, starts it all the same.
cp .claude.json trusted.json
printf 'not json' >.claude.json
status=$(run_agent unsigned 'deadline_sec: 4
pre: ["touch pre-ran"]')
[ "$status" = 1 ] || fail "unsigned: exit status $status"
jq -e '.error.message | startswith("the agent is not signed in (claude-onboarding): ")' unsigned.out >/dev/null ||
  fail "unsigned: envelope $(cat unsigned.out)"
[ ! -e unsigned.mp4 ] && [ ! -e pre-ran ] || fail "unsigned: the run started"
write_scenario untrusted 'completion: hook
deadline_sec: 4'
"${tapeloom[@]}" agent --no-sign-in-check untrusted.md >untrusted.out 2>untrusted.err
status=$?
# A batch passes the flag on to each of its runs.
"${tapeloom[@]}" batch --no-sign-in-check untrusted.md >batch-unsigned.out 2>batch-unsigned.err
batch_status=$?
cp trusted.json .claude.json
[ "$status" = 0 ] || fail "untrusted: exit status $status"
expect_reason untrusted deadline
[ "$batch_status" = 0 ] && jq -e '.result.runs[0].result.exit_reason == "deadline"' batch-unsigned.out >/dev/null ||
  fail "batch --no-sign-in-check: exit status $batch_status, envelope $(cat batch-unsigned.out)"
unset STANDIN_AGENT_LOG
[ -z "$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'tapeloom-run-*' -user "$(id -u)" -newer hook.md 2>/dev/null)" ] ||
  fail "hook: the run's folder was left behind"

# 9. The glyphs the agent draws (its tool-result corner, its mode arrows, its
# bullet) come out of the terminal's fonts as themselves: each row has ink, and
# no two rows look alike, as boxes for missing glyphs would.
STANDIN_AGENT_MODE=glyphs run_agent glyphs 'deadline_sec: 60
window_layout:
  - {match: "@console", x: 100, y: 100, w: 900, h: 500}' >/dev/null
expect_reason glyphs agent_done
ffmpeg -v error -sseof -0.5 -i glyphs.mp4 -frames:v 1 -vf "crop=880:480:110:110,format=gray" \
  -f rawvideo glyphs.gray 2>/dev/null
python3 - glyphs.gray <<'PY' || fail "glyphs: drawn as boxes or not at all"
import sys
w, h = 880, 480
px = open(sys.argv[1], "rb").read()
assert len(px) == w * h, len(px)
# Rows of pixels with ink (the dark theme's light text), grouped into bands.
inked = [sum(1 for x in range(w) if px[y * w + x] > 128) for y in range(h)]
bands, start = [], None
for y, n in enumerate(inked + [0]):
    if n and start is None:
        start = y
    elif not n and start is not None:
        bands.append((start, y))
        start = None
assert len(bands) >= 3, bands  # three rows of glyphs, then the cursor
rows = [px[a * w:(a + min(b - a for a, b in bands[:3])) * w] for a, b in bands[:3]]
for i in range(3):
    for j in range(i + 1, 3):
        diff = sum(abs(p - q) for p, q in zip(rows[i], rows[j])) / len(rows[i])
        assert diff > 5, (i, j, diff, bands)
print("glyph bands", bands[:3])
PY

# 10. A display where nothing answers: the terminal and FFmpeg both fail to open
# it, in whichever order. Never a success, and never one that names the earlier
# video at the output path, which is kept beside it instead.
if [ -e /tmp/.X11-unix/X99 ]; then
  echo "nodisplay: skipped (something serves :99 here)" >&2
else
  printf 'an earlier video' >nodisplay.mp4
  for i in 1 2; do
    status=$(DISPLAY=:99 run_agent nodisplay 'deadline_sec: 60')
    [ "$status" = 1 ] || fail "nodisplay $i: exit status $status $(cat nodisplay.out)"
    grep -q '^{"error":' nodisplay.out || fail "nodisplay $i: envelope $(cat nodisplay.out)"
    [ "$(cat nodisplay.previous.mp4 2>/dev/null)" = "an earlier video" ] ||
      fail "nodisplay $i: the earlier video was not kept beside the output"
    grep -qF '"message":"output: the earlier '"$work"'/nodisplay.mp4 was moved aside to '"$work"'/nodisplay.previous.mp4"' nodisplay.err ||
      fail "nodisplay $i: not said: $(grep -o '"message":"output[^"]*' nodisplay.err)"
    [ ! -e nodisplay.mp4 ] || mv nodisplay.mp4 nodisplay-written.mp4
    mv nodisplay.previous.mp4 nodisplay.mp4
  done
fi

nothing_left all
finish "agent on X11"
