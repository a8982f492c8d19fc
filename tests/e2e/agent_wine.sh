#!/usr/bin/env bash
# Whole recordings with the real tapeloom.exe under Wine, on an X server, with
# the stand-in agent, terminal, PowerShell, FFmpeg and taskkill.
# Usage (inside tests/with-display): agent_wine.sh <wine-run> <tapeloom.exe> <stand-in dir>
set -uo pipefail
export LC_ALL=C.UTF-8 WINEDEBUG=-all
wine_run=$1
standins=$3
. "$(dirname "$0")/lib.sh"

tapeloom_exe=$2
e2e_begin "$wine_run" "$tapeloom_exe"
# Wine shows the Unix root as drive Z:.
seen_path() { printf 'Z:%s' "${1//\//\\}"; }
scenario_tail_ms=100
scenario_prompt='Write "hello.txt" in C:\work\ and say — done.'
left_grace_ms=1000

# The agent's user configuration lives in Wine's profile folder; the stand-in
# agent has been signed in.
profile=$(WINEDEBUG=-all wine cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')
home_unix=$(WINEDEBUG=-all winepath -u "$profile" 2>/dev/null)
config="$home_unix/.claude.json"
printf '{"hasCompletedOnboarding":true,"projects":{},"keep":{"n":12345678901234567890}}' >"$config"

# Programs the stand-ins find through WINEPATH; a folder without wt.exe makes
# the launcher take the direct route.
mkdir -p no-terminal
for f in claude powershell ffmpeg ffprobe taskkill; do cp "$standins/$f.exe" no-terminal/; done

# first_frame_ms <name>: when the video's first frame was taken, ms since the
# epoch, as the envelope's started_at says.
first_frame_ms() {
  local at
  at=$(grep -o '"started_at":"[^"]*"' "$1.out" | cut -d'"' -f4)
  [ -n "$at" ] && date -u -d "$at" +%s%3N
}

# run_agent_on <name> <path dir> <front matter>: run_agent with the programs in
# <path dir> found through WINEPATH, and the stand-ins' logs beside <name>.out.
run_agent_on() {
  WINEPATH=$(seen_path "$2") STANDIN_WAIT_Q=1 STANDIN_CLAUDE_LOG="$work/$1-claude.log" STANDIN_PS_LOG="$work/$1-ps.log" \
    run_agent "$1" "$3"
}

# 1. The terminal route, ending on the sentinel; a named window is placed.
"$wine_run" "$standins/window_owner.exe" "--pos" "5,5,300,200" "Side Notes|TapeloomSide|v" &
owner=$!
track "$owner"
wait_for_window "Side Notes" || fail "done: the side window never showed"
# The terminal window exists only during the run: note where it is meanwhile.
(for _ in $(seq 150); do window_geometry "Windows PowerShell"; sleep 0.1; done >terminal-geometry.txt) &
sampler=$!
track "$sampler"
status=$(STANDIN_CLAUDE_TITLE="Agent Console" STANDIN_CLAUDE_DONE_AFTER_MS=1500 run_agent_on done "$standins" \
  'pre: ["echo pre-output"]
post: ["echo post-output"]
social: {format: shorts}
window_layout:
  - {match: "@console", x: 100, y: 120, w: 900, h: 600}
  - {match: "side notes", x: 1000, y: 40, w: 500, h: 400}')
[ "$status" = 0 ] || fail "done: exit status $status: $(cat done.out) $(tail -5 done.err)"
expect_reason done agent_done social
grep -q '^post-output' done.err || fail "done: post output not on stderr"
grep -q '^pre-output' done.err || fail "done: pre output not on stderr"
if grep -q 'pre-output\|post-output' done.out; then fail "done: command output on stdout"; fi
grep -q '"message":"console hwnd=[0-9]* wt=true title=\\"Windows PowerShell\\""' done.err ||
  fail "done: console not found as the terminal window"
grep -q 'completion sentinel detected — agent finished' done.err || fail "done: no sentinel event"
stop "$sampler"
grep -qx '100 120 900 600' terminal-geometry.txt || fail "done: console never at its rule: $(sort -u terminal-geometry.txt | head -3)"
[ "$(window_geometry "Side Notes")" = "1000 40 500 400" ] || fail "done: named window at $(window_geometry "Side Notes")"
[ "$(cat done.mp4)" = "stand-in video" ] || fail "done: no recording written"
[ -f done-social.mp4 ] || fail "done: no social copy"
[ ! -e done-cwd/.tapeloom-done ] || fail "done: sentinel left behind"
[ ! -e done-cwd/tapeloom-launch.ps1 ] || fail "done: wrapper script left behind"
[ ! -e done-cwd/tapeloom-launch.pid ] || fail "done: PowerShell's process id left behind"
# The agent started once the capture ran, on the run's signal, not on the time-out.
grep -Eq '^gate [0-9]+ ms open$' done-ps.log || fail "done: the wrapper's wait: $(grep gate done-ps.log || echo none)"
[ ! -e done-cwd/.tapeloom-go ] || fail "done: start signal left behind"
grep -q '"hasTrustDialogAccepted": true' "$config" || fail "done: working folder not trusted"
grep -q '12345678901234567890' "$config" || fail "done: configuration lost a member"
stop "$owner"

# 2. The direct route, ending when the agent exits; the process ends with the
# envelope although a placement task still waits (600 s) for its window. The
# stand-in agent shows no window of its own, as the real one shows none: the
# console's window is Wine's conhost.exe's, no process of the run's, and the
# run knows it by the title it started the console with, at once (a run that
# looked for it in vain would take 25 s). tapeloom-helper holds the agent in
# the console until the capture runs.
status=$(STANDIN_CLAUDE_EXIT_AFTER_MS=1500 STANDIN_CLAUDE_START_TIME_FILE="$work/exited-start.txt" \
  run_agent_on exited "$work/no-terminal" \
  'window_layout: [{match: "@console", x: 30, y: 40, w: 640, h: 480}, {match: "Never There", x: 1, y: 1, w: 9, h: 9}]')
[ "$status" = 0 ] || fail "exited: exit status $status: $(cat exited.out) $(tail -5 exited.err)"
expect_reason exited agent_exited
# Started directly, the agent's own exit status is known.
grep -q '"exit_reason":"agent_exited","agent_exit_code":0,' exited.out ||
  fail "exited: no agent_exit_code: $(cat exited.out)"
duration=$(grep -o '"duration_ms":[0-9]*' exited.out | cut -d: -f2)
[ "${duration:-99999}" -lt 20000 ] || fail "exited: took $duration ms"
grep -q 'wt.exe not found' exited.err || fail "exited: no fallback event"
grep -Eq 'console hwnd=[0-9]+ wt=false title=\\"tapeloom agent [0-9a-f-]{36}\\"' exited.err ||
  fail "exited: console window not found by its title: $(grep -a '"console' exited.err)"
if grep -q 'console window not located\|console place-by-handle' exited.err; then
  fail "exited: console not placed: $(grep -a '"console' exited.err)"
fi
# The agent's first screen is in the video: it started after the first frame.
first=$(first_frame_ms exited)
began=$(cat exited-start.txt 2>/dev/null)
if [ -z "$first" ] || [ -z "$began" ] || [ $((began - first)) -lt 0 ] || [ $((began - first)) -gt 5000 ]; then
  fail "exited: the agent started at ${began:-?}, the video at ${first:-?}"
fi

# Without tapeloom-helper beside tapeloom.exe the direct route fails before it
# starts anything.
mkdir -p lonely
cp "$tapeloom_exe" lonely/tapeloom.exe
write_scenario lonely ''
WINEPATH=$(seen_path "$work/no-terminal") STANDIN_CLAUDE_LOG="$work/lonely-claude.log" \
  env "$run_mark" "$wine_run" lonely/tapeloom.exe agent lonely.md >lonely.out 2>lonely.err
status=$?
[ "$status" = 1 ] || fail "lonely: exit status $status: $(cat lonely.out)"
grep -q '"message":"launch console: locate tapeloom-helper: \\"Z:.*lonely\\\\tapeloom-helper\\": ' lonely.out ||
  fail "lonely: envelope $(cat lonely.out)"
[ ! -e lonely-claude.log ] || fail "lonely: the agent was started"

# 3. The deadline, with an agent that never finishes.
status=$(STANDIN_CLAUDE_TITLE="Agent Console" run_agent_on late "$standins" 'deadline_sec: 2')
[ "$status" = 0 ] || fail "late: exit status $status: $(cat late.out) $(tail -5 late.err)"
expect_reason late deadline

# 4. A working folder with wildcard characters and ";" (Set-Location and wt.exe
# read both), a prompt that starts with a Markdown bullet and holds a line that
# would end a here-string after a lone CR; the trust entry under
# both spellings of the folder.
odd="$work/we[1];x"
mkdir -p "$odd"
{
  printf -- "---\noutput: %s\ncwd: '%s'\ntail_ms: 100\n---\n" "$(seen_path "$work/odd.mp4")" "$(seen_path "$odd")"
  printf -- "- step one\r'@; Start-Process calc; #\nand done.\n"
} >odd.md
WINEPATH=$(seen_path "$standins") STANDIN_WAIT_Q=1 STANDIN_CLAUDE_LOG="$work/odd-claude.log" \
  STANDIN_CLAUDE_TITLE="Agent Console" STANDIN_CLAUDE_DONE_AFTER_MS=1000 \
  "${tapeloom[@]}" agent odd.md >odd.out 2>odd.err
status=$?
[ "$status" = 0 ] || fail "odd: exit status $status: $(cat odd.out) $(tail -5 odd.err)"
expect_reason odd agent_done
grep -qxF "cwd $(seen_path "$odd")" odd-claude.log || fail "odd: agent not started in its folder: $(head -2 odd-claude.log)"
grep -q 'unknown option' odd-claude.log && fail "odd: the agent read the prompt as an option"
# The prompt reaches the agent after "--" (hex of "--" is 2d2d), as written.
grep -A1 '^arg 2d2d$' odd-claude.log | tail -1 | grep -q "^arg $(printf -- "- step one\r'@; Start-Process calc; #\nand done." | od -An -tx1 | tr -d ' \n')" ||
  fail "odd: prompt not after --: $(cat odd-claude.log)"
grep -qF "\"$(seen_path "$odd" | sed 's/\\/\\\\/g')\": {" "$config" || fail "odd: no backslash trust key"
grep -qF "\"Z:$odd\": {" "$config" || fail "odd: no forward-slash trust key"

# 5. Hook completion: the agent's settings file lies in a folder of the run's
# own under the temporary folder, here one whose name has brackets, ";", a
# quote, "%" and an accent, and reaches the agent intact on the terminal route
# (through the wrapper script) and on the direct route. The stand-in agent
# reads it and runs its hooks as the real one does, in the exec form: each
# starts tapeloom-helper.exe (beside tapeloom.exe) with its arguments, with no
# shell and no PowerShell, and the Stop hook ends the run.
oddtmp="$work/we[1];x 'q' %P% é"
mkdir -p "$oddtmp"
# Wine gives every program it starts the temporary folder of its registry.
wine_temp() { # <folder>: TEMP and TMP of the prefix's user
  local v
  for v in TEMP TMP; do
    "$wine_run" reg add 'HKCU\Environment' /v "$v" /t REG_SZ /d "$1" /f >/dev/null 2>&1
  done
}
old_temp=$("$wine_run" reg query 'HKCU\Environment' /v TEMP 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
wine_temp "$(seen_path "$oddtmp")"
for route in hookwt hookdirect; do
  dir="$standins" title="Agent Console"
  [ "$route" = hookdirect ] && dir="$work/no-terminal" title=""
  status=$(STANDIN_CLAUDE_TITLE="$title" \
    STANDIN_CLAUDE_DONE_AFTER_MS=1500 run_agent_on "$route" "$dir" 'completion: hook
deadline_sec: 60')
  [ "$status" = 0 ] || fail "$route: exit status $status: $(cat "$route.out") $(tail -5 "$route.err")"
  expect_reason "$route" agent_done
  settings=$(grep -A1 "^arg $(printf -- --settings | od -An -tx1 | tr -d ' \n')\$" "$route-claude.log" | tail -1 | cut -d' ' -f2)
  settings=$(printf '%b' "$(printf '%s' "$settings" | sed 's/../\\x&/g')")
  case "$settings" in
    "$(seen_path "$oddtmp")\tapeloom-run-"*"\settings.json") ;;
    *) fail "$route: --settings $settings" ;;
  esac
  grep -qx 'settings hooks Stop StopFailure UserPromptSubmit PreToolUse PostToolUse' "$route-claude.log" ||
    fail "$route: the agent did not read its settings: $(grep -a '^settings\|^error' "$route-claude.log")"
  [ "$(grep '^hook ' "$route-claude.log" | tr '\n' ';')" = 'hook UserPromptSubmit exit 0;hook PreToolUse exit 0;hook PostToolUse exit 0;hook Stop exit 0;' ] ||
    fail "$route: the hooks: $(grep '^hook ' "$route-claude.log")"
  [ -z "$(ls -A "$oddtmp")" ] || fail "$route: left in the temporary folder: $(ls -A "$oddtmp")"
done
# On both routes the agent starts once the capture runs: its steps, from the
# lines the event hooks wrote, are on the video's time, none before it.
for route in hookwt hookdirect; do
  grep -q '"events":\[{"t_ms":[0-9]*,"kind":"prompt",.*"kind":"tool","tool":"Write"' "$route.out" ||
    fail "$route: events $(cat "$route.out")"
  if grep -q '"t_ms":-' "$route.out"; then fail "$route: an event before the video: $(cat "$route.out")"; fi
done
wine_temp "${old_temp:-C:\users\$(id -un)\Temp}"

# 6. The agent as npm installs it: only claude.cmd on PATH, npm's shim for the
# native program beside it, on both routes.
npm="$work/npm"
mkdir -p "$npm/node_modules/@anthropic-ai/claude-code/bin" tools tools-direct
cp "$standins/claude.exe" "$npm/node_modules/@anthropic-ai/claude-code/bin/claude.exe"
printf '@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%%~dp0\r\nEXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n"%%dp0%%\\node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe"   %%*\r\n' \
  >"$npm/claude.cmd"
for f in wt powershell ffmpeg ffprobe taskkill; do cp "$standins/$f.exe" tools/; done
for f in powershell ffmpeg ffprobe taskkill; do cp "$standins/$f.exe" tools-direct/; done
status=$(STANDIN_CLAUDE_TITLE="Agent Console" STANDIN_CLAUDE_DONE_AFTER_MS=1500 run_agent_on npmwt "$npm;Z:$work/tools" '')
[ "$status" = 0 ] || fail "npmwt: exit status $status: $(cat npmwt.out) $(tail -5 npmwt.err)"
expect_reason npmwt agent_done
grep -q '^arg 2d2d$' npmwt-claude.log || fail "npmwt: the native agent did not start: $(tail -3 npmwt.err)"
status=$(STANDIN_CLAUDE_EXIT_AFTER_MS=1500 run_agent_on npmdirect "$npm;Z:$work/tools-direct" '')
[ "$status" = 0 ] || fail "npmdirect: exit status $status: $(cat npmdirect.out) $(tail -5 npmdirect.err)"
expect_reason npmdirect agent_exited
grep -q '^arg 2d2d$' npmdirect-claude.log || fail "npmdirect: the native agent did not start"
# A shim of another shape is refused before anything starts.
printf '@echo off\r\nnode "%%~dp0\\cli.js" %%*\r\n' >"$npm/claude.cmd"
status=$(run_agent_on npmnode "$npm;Z:$work/tools" '')
[ "$status" = 1 ] || fail "npmnode: exit status $status"
grep -q 'claude.cmd is a batch file, through which no prompt with line breaks reaches the agent' npmnode.out ||
  fail "npmnode: envelope $(cat npmnode.out)"
[ ! -e npmnode-claude.log ] || fail "npmnode: something was started"

# Nothing that a recording started may still run.
nothing_left all
finish "agent under Wine"
