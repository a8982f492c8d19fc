#!/usr/bin/env bash
# A request to stop, as people and programs send it, keeps the video: SIGINT,
# SIGTERM and SIGHUP to tapeloom's pid or to its whole process group (Ctrl+C
# in a terminal, a closed terminal), on the desktop display and on a private
# one. Each run answers with one error envelope, leaves a playable video and
# nothing running. Usage (inside tests/with-display): agent_signals.sh <tapeloom>
set -uo pipefail
export LC_ALL=C.UTF-8
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

e2e_begin "$1"
standin_agent 0.15
export STANDIN_AGENT_MODE=stay
scenario_tail_ms=200
left_grace_ms=3000

duration() { # <video>: seconds, as ffprobe reads them from its index
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>/dev/null
}

for display in desktop private; do
  extra='deadline_sec: 60'
  [ "$display" = private ] && extra+=$'\nvirtual_display: {w: 1280, h: 720}'
  for signal in INT TERM HUP; do
    for target in pid group; do
      name="$display-$signal-$target"
      write_scenario "$name" "$extra"
      # A process group of its own, as a shell gives each job: the group's id
      # is tapeloom's pid.
      setsid "${tapeloom[@]}" agent "$name.md" >"$name.out" 2>"$name.err" &
      pid=$!
      if ! wait_for_frames "$name.log"; then
        fail "$name: the capture never started: $(grep -v '^frame=' "$name.err" | tail -3)"
        kill -KILL "$pid" 2>/dev/null
      elif [ "$target" = group ]; then
        kill -"$signal" -- -"$pid"
      else
        kill -"$signal" "$pid"
      fi
      wait "$pid"
      status=$?
      [ "$status" = 1 ] || fail "$name: exit status $status"
      want='{"error":{"hint":"","kind":"runtime","message":"interrupted by SIG'$signal'"},"ok":false}'
      [ "$(cat "$name.out")" = "$want" ] ||
        fail "$name: envelope $(cat "$name.out"); $(grep -v '^frame=' "$name.err" | tail -3)"
      d=$(duration "$name.mp4")
      [ -n "$d" ] && [ "$d" != N/A ] && awk -v d="$d" 'BEGIN { exit !(d > 0.5) }' ||
        fail "$name: the video is not playable ($(ffprobe -v error "$name.mp4" 2>&1 | head -2))"
      nothing_left "$name"
    done
  done
done

# The private display goes away under the run (killed), or a second request
# to stop ends everything at once: still exactly one envelope.
for name in display-killed twice; do
  write_scenario "$name" 'deadline_sec: 60
virtual_display: {w: 1280, h: 720}'
  setsid "${tapeloom[@]}" agent "$name.md" >"$name.out" 2>"$name.err" &
  pid=$!
  wait_for_frames "$name.log" || fail "$name: the capture never started"
  if [ "$name" = twice ]; then
    kill -TERM "$pid"
    kill -TERM "$pid"
  else
    for p in $(run_processes); do
      [ "$(cat /proc/"$p"/comm 2>/dev/null)" = Xvfb ] && kill -KILL "$p"
    done
  fi
  wait "$pid"
  status=$?
  [ "$status" = 1 ] || fail "$name: exit status $status"
  [ "$(wc -l <"$name.out")" = 1 ] && grep -q '^{"error":{"hint":"","kind":"runtime","message":"' "$name.out" ||
    fail "$name: envelope $(cat "$name.out"); $(grep -v '^frame=' "$name.err" | tail -3)"
  nothing_left "$name"
done

# A request to stop while a pre command runs ends that command and whatever it
# started, at once; nothing of the run is left.
write_scenario pre 'deadline_sec: 60
pre: ["sleep 20 & sleep 20"]'
setsid "${tapeloom[@]}" agent pre.md >pre.out 2>pre.err &
pid=$!
for _ in $(seq 100); do
  grep -q '"pre: sleep 20 & sleep 20"' pre.err && break
  sleep 0.1
done
sent=$(date +%s%3N)
kill -TERM "$pid"
wait "$pid"
took=$(($(date +%s%3N) - sent))
[ "$(cat pre.out)" = '{"error":{"hint":"","kind":"runtime","message":"interrupted by SIGTERM"},"ok":false}' ] ||
  fail "pre: envelope $(cat pre.out)"
[ "$took" -lt 5000 ] || fail "pre: answered after $took ms"
nothing_left pre

# A request to stop during the social copy gives the copy up: answered at
# once, the recording kept, nothing of the copy left.
write_scenario social 'deadline_sec: 3
virtual_display: {w: 1280, h: 720}
social: {format: shorts}'
setsid "${tapeloom[@]}" agent social.md >social.out 2>social.err &
pid=$!
for _ in $(seq 300); do
  grep -q '"social reframe: format=shorts"' social.err && break
  sleep 0.05
done
sent=$(date +%s%3N)
kill -TERM "$pid"
wait "$pid"
took=$(($(date +%s%3N) - sent))
[ "$(cat social.out)" = '{"error":{"hint":"","kind":"runtime","message":"interrupted by SIGTERM"},"ok":false}' ] ||
  fail "social: envelope $(cat social.out); $(grep -v '^frame=' social.err | tail -3)"
[ "$took" -lt 2000 ] || fail "social: answered after $took ms"
[ ! -e social-social.mp4 ] || fail "social: a partial copy was left"
d=$(duration social.mp4)
[ -n "$d" ] && [ "$d" != N/A ] || fail "social: the recording is not playable"
nothing_left social

# tapeloom killed outright while verify's FFmpeg seeks: they end with it.
ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=30 -t 120 -c:v libx264 -preset ultrafast \
  -g 600 long.mp4
setsid "${tapeloom[@]}" verify -n 40 long.mp4 >verify.out 2>verify.err &
pid=$!
seeking=
for _ in $(seq 100); do
  for p in $(run_processes); do
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = ffmpeg ] && seeking=1
  done
  [ -n "$seeking" ] && break
  sleep 0.05
done
[ -n "$seeking" ] || fail "verify: no FFmpeg was seen seeking"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
# The seeks alone would go on for more than a second.
run_ended_within 700 || fail "verify: FFmpeg outlived tapeloom"
nothing_left verify-killed

finish "signals"
