#!/usr/bin/env bash
# Whole recordings of the agent's real program on X11, with real xterm and
# FFmpeg; only its model is scripted (tests/support/model_server.mjs on
# 127.0.0.1). Usage (inside tests/with-display): agent_real.sh <tapeloom> <agent>
set -uo pipefail
export LC_ALL=C.UTF-8
agent=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
if ! "$agent" --version >/dev/null 2>&1; then
  echo "agent-real: the agent's program does not run: $agent (scripts/deps installs it)" >&2
  exit 1
fi

e2e_begin "$1"
left_grace_ms=500
server=
stop_server() {
  [ -z "$server" ] || stop "$server"
  server=
}

# The agent runs with a home of its own and the scripted model.
. "$here/../support/scripted_model.sh"
mkdir -p home bin tmp real
scripted_agent_home "$work/home" sk-ant-tapeloom-e2e-0123456789abcdefghijKLMNOP
ln -s "$agent" bin/claude
export TMPDIR="$work/tmp" PATH="$work/bin:$PATH"
# Recordings are made by build jobs too, where CI is set: the agent still draws
# in its own colours.
export CI=true

start_server() { # [server options...]; the log is requests.log
  stop_server
  start_scripted_model port requests.log "$@" || exit 1
  server=$SCRIPTED_MODEL
  track "$server"
}

# Each line of the run's stderr with the time it was read, in ms since the epoch
# (the clock of the server's log).
stamp() {
  node -e 'require("readline").createInterface({input: process.stdin})
    .on("line", (l) => process.stdout.write(Date.now() + " " + l + "\n"))'
}

# The working folder is reached through a link and its name has a dot, a space
# and an underscore: the agent knows it by its physical path.
ln -s real link
cwd="$work/link/my proj.v2_final"
physical="$work/real/my proj.v2_final"
transcripts="$HOME/.claude/projects/$(printf '%s' "$physical" | sed 's/[^A-Za-z0-9]/-/g')"
body=$'- Say hello.\n- Then finish, as asked below.'
printf -- '---\noutput: %s\ncwd: %s\nmodel: claude-tapeloom-e2e\nallowed_tools: [Bash, Write]\npermission_mode: dontAsk\ndeadline_sec: %s\ntail_ms: 300\nwindow_layout:\n  - {match: "@console", x: 40, y: 30, w: 1200, h: 700}\n---\n%s\n' \
  "$work/run.mp4" "$cwd" 60 "$body" >run.md
printf -- '---\noutput: %s\ncwd: %s\ndeadline_sec: 12\ntail_ms: 0\n---\nSay hello.\n' \
  "$work/failing.mp4" "$cwd" >failing.md
# What the agent must receive: the body, then the completion paragraph.
expected="$body"$'\n\n---\nCOMPLETION SIGNAL: when \u2014 and only when \u2014 you have finished every step above\n(including restoring the model), run this exact command as your final action:\n\n    echo done > "'"$cwd/.tapeloom-done"$'"\n\nDo not run it any earlier. After it succeeds you are done.'

run() { # <name> <scenario>: <name>.out, <name>.err (stamped); prints the exit status
  "${tapeloom[@]}" agent "$2" >"$1.out" 2> >(stamp >"$1.err")
  local status=$?
  wait # for the stamper
  echo "$status"
}
first_ms() { # <file> <pattern>: the stamp of the first matching line
  grep -m1 -- "$2" "$1" | cut -d' ' -f1
}

# 1. The whole run: prompt, model and tools reach the agent; it starts only
# once the capture runs, and ends the run with the sentinel.
start_server
# When the run lets the agent start: the moment its start signal appears.
(for _ in $(seq 3000); do
  [ -e "$physical/.tapeloom-go" ] && { date +%s%3N >go.ms; break; }
  sleep 0.02
done) &
watcher=$!
track "$watcher"
# FFmpeg's lines go to the run's log beside the video: stamped as they come.
rm -f "$work/run.log"
(tail -F -n +1 -s 0.02 "$work/run.log" 2>/dev/null | stamp >first.log) &
tailer=$!
track "$tailer"
status=$(run first run.md)
stop "$watcher"
sleep 0.3
pkill -P "$tailer" 2>/dev/null
stop "$tailer"
[ "$status" = 0 ] || fail "first: exit status $status"
OUT="$work/run.mp4" expect_reason first agent_done
jq -es 'map(select(.body.tools)) | length > 0' requests.log >/dev/null || fail "first: no request with tools"
jq -es --arg p "$expected" 'map(select(.body.tools))[0].body.messages[0].content
  | map(select(.type == "text") | .text) | index($p) != null' requests.log >/dev/null ||
  fail "first: the prompt did not arrive byte for byte: $(jq -s 'map(select(.body.tools))[0].body.messages[0].content | map(.text)' requests.log | tail -c 800)"
jq -es 'map(select(.body.tools)) | all(.body.model == "claude-tapeloom-e2e")' requests.log >/dev/null ||
  fail "first: model $(jq -r .body.model requests.log | sort -u | tr '\n' ' ')"
jq -es 'map(select(.body.tools))[0].body.tools | map(.name) | index("Bash") != null and index("Write") != null' requests.log >/dev/null ||
  fail "first: tools $(jq -c 'map(.name)' <<<"$(jq -s 'map(select(.body.tools))[0].body.tools' requests.log)")"
opened=$(first_ms first.log 'Input #0')
asked=$(jq -s 'map(.t_ms) | min' requests.log)
done_at=$(first_ms first.err 'completion sentinel detected')
if [ -z "$opened" ] || [ -z "$asked" ] || [ "$asked" -le "$opened" ]; then
  fail "first: the agent asked its model (${asked:-never}) before FFmpeg opened its input (${opened:-never})"
else
  go=$(cat go.ms 2>/dev/null || echo "$opened")
  echo "first: FFmpeg's input open -> start signal $((go - opened)) ms -> first request $((asked - go)) ms -> sentinel seen $((done_at - go)) ms after the start signal" >&2
fi
jq -e --arg k "$physical" '.projects[$k].hasTrustDialogAccepted == true' home/.claude.json >/dev/null ||
  fail "first: no trust entry for the physical path: $(jq -c '.projects | keys' home/.claude.json)"
mapfile -t sessions < <(find "$transcripts" -maxdepth 1 -name '*.jsonl' 2>/dev/null)
[ "${#sessions[@]}" = 1 ] || fail "first: transcripts $(ls -R "$HOME/.claude/projects" 2>&1 | head -5)"
for f in .tapeloom-done .tapeloom-go tapeloom-launch.sh; do
  [ ! -e "$physical/$f" ] || fail "first: $f left in the working folder"
done
# Without hooks the steps come from the transcript, and so do the agent's
# messages: the prompt as written, what the agent said, but neither the
# completion paragraph nor the completion command, in the events, the chapters
# or the captions.
jq -e '.result.events[0].summary == "Prompt: - Say hello. - Then finish, as asked below."
  and any(.result.events[]; .kind == "message" and .summary == "Done. Now the completion signal, as asked.")
  and all(.result.events[]; .summary | test("tapeloom-done|COMPLETION") | not)' \
  first.out >/dev/null || fail "first: events $(jq -c .result.events first.out)"
ffprobe -v error -show_chapters -of json run.mp4 >chapters.json || fail "first: ffprobe -show_chapters"
jq -e '.chapters | length > 0 and all(.tags.title | test("tapeloom-done|COMPLETION") | not)' chapters.json >/dev/null ||
  fail "first: chapters $(jq -c '[.chapters[].tags.title]' chapters.json)"
grep -q 'tapeloom-done\|COMPLETION' run.vtt && fail "first: tapeloom's own words in the captions: $(cat run.vtt)"
grep -qx -- '- Then finish, as asked below.' run.vtt && grep -qx 'Done. Now the completion signal, as asked.' run.vtt ||
  fail "first: captions without the whole prompt or the agent's message: $(cat run.vtt)"
"${tapeloom[@]}" verify run.mp4 --frames 2 >verify.out 2>/dev/null || fail "first: verify $(cat verify.out)"
nothing_left first

# 2. Again in the same folder, with a model that takes its time and has the
# agent run a command before the completion command: the first run's
# transcript is cleared and the agent's own new one stays.
start_server --delay-ms 1500 --work 'echo made by the agent > proof.txt'

status=$(run second run.md)
[ "$status" = 0 ] || fail "second: exit status $status"
OUT="$work/run.mp4" expect_reason second agent_done
grep -q "\"cleared 1 previous agent session(s) from $transcripts\"" second.err ||
  fail "second: $(grep -o 'cleared[^"]*' second.err || echo 'nothing cleared')"
[ ! -e "${sessions[0]:-/nonexistent}" ] || fail "second: the first run's transcript is still there"
[ "$(find "$transcripts" -maxdepth 1 -name '*.jsonl' | wc -l)" = 1 ] || fail "second: transcripts $(ls "$transcripts")"
[ "$(cat "$physical/proof.txt" 2>/dev/null)" = "made by the agent" ] || fail "second: the agent's command did not run"
nothing_left second

# 3. A model that answers with an error: the agent never finishes, and the run
# says so by its deadline instead of by the sentinel.
start_server --fail-status 400
status=$(run failing failing.md)
[ "$status" = 0 ] || fail "failing: exit status $status"
expect_reason failing deadline
[ -s requests.log ] || fail "failing: the agent never asked its model"
nothing_left failing

# 3b. A newcomer's scenario (no allowed_tools, the default permission mode) in
# a folder reached through a link: the agent may run the completion command all
# the same, and the run ends by it, not by its deadline.
start_server
minimal_cwd="$work/link/minimal (x) ü;%"
printf -- '---\noutput: %s\ncwd: %s\nmodel: claude-tapeloom-e2e\ndeadline_sec: 60\ntail_ms: 0\n---\nSay hello.\n' \
  "$work/minimal.mp4" "$minimal_cwd" >minimal.md
status=$(run minimal minimal.md)
[ "$status" = 0 ] || fail "minimal: exit status $status"
OUT="$work/minimal.mp4" expect_reason minimal agent_done
jq -es 'map(select(.body.messages)) | map(.body.messages[] | .content | arrays | .[] | select(.type == "tool_result")) | any(.content | tostring | test("denied|needs approval"))' \
  requests.log >/dev/null && fail "minimal: the agent was refused a command: $(grep -o 'Permission[^"]*' requests.log | head -2)"
nothing_left minimal

# 3c. A folder whose path has a brace, or a bracket: the agent refuses the
# completion command whatever rule the run gives it (the shell could expand
# the path), and the run says so before it starts instead of ending at its
# deadline without a word. The same scenario in a plain folder ends by it.
for folder in 'v1' 'v{1,2}' 'v[1]'; do
  start_server
  printf -- '---\noutput: %s\ncwd: "%s"\nmodel: claude-tapeloom-e2e\nallowed_tools: [Write]\npermission_mode: dontAsk\ndeadline_sec: 15\ntail_ms: 0\n---\nSay hello.\n' \
    "$work/pattern.mp4" "$work/real/$folder" >pattern.md
  status=$(run pattern pattern.md)
  [ "$status" = 0 ] || fail "$folder: exit status $status"
  warned=$(grep -c '"completion: the agent will not run the completion command here' pattern.err)
  refused=$(jq -s 'map(.body.messages[]? | .content | arrays | .[] | select(.type == "tool_result") | .content | tostring)
    | any(test("denied|manual approval"))' requests.log)
  if [ "$folder" = v1 ]; then
    OUT="$work/pattern.mp4" expect_reason pattern agent_done
    [ "$warned" = 0 ] && [ "$refused" = false ] || fail "$folder: warned $warned, refused $refused"
  else
    OUT="$work/pattern.mp4" expect_reason pattern deadline
    [ "$warned" = 1 ] || fail "$folder: no word of the completion command: $(grep -o '"completion:[^"]*"' pattern.err)"
    [ "$refused" = true ] || fail "$folder: the agent was not refused the completion command"
  fi
  nothing_left "$folder"
done

# 4. The agent's own Stop hook ends the run (completion: hook): the prompt
# reaches the model as written, and the run ends once the final text is there,
# even in a folder whose own settings turn every hook off.
hook_scenario() { # <name> <deadline>
  printf -- '---\noutput: %s\ncwd: %s\nmodel: claude-tapeloom-e2e\nallowed_tools: [Bash]\ncompletion: hook\ndeadline_sec: %s\ntail_ms: 300\n---\n%s\n' \
    "$work/$1.mp4" "$cwd" "$2" "$body" >"$1.md"
}
hook_scenario hook 60
start_server --delay-ms 400 --work 'echo hooked > proof.txt' --work 'sleep 1; ls' --work 'cat proof.txt'
mkdir -p "$physical/.claude"
printf '{"disableAllHooks": true}\n' >"$physical/.claude/settings.json"
status=$(run hook hook.md)
rm -f "$physical/.claude/settings.json"
[ "$status" = 0 ] || fail "hook: exit status $status"
OUT="$work/hook.mp4" expect_reason hook agent_done
jq -es --arg p "$body" 'map(select(.body.tools))[0].body.messages[0].content
  | map(select(.type == "text") | .text) | index($p) != null' requests.log >/dev/null ||
  fail "hook: the prompt did not arrive as written: $(jq -s 'map(select(.body.tools))[0].body.messages[0].content | map(.text)' requests.log | tail -c 600)"
if grep -q 'COMPLETION SIGNAL' requests.log; then fail "hook: the completion paragraph reached the model"; fi
[ "$(cat "$physical/proof.txt" 2>/dev/null)" = hooked ] || fail "hook: the agent's command did not run"
# The end comes after the last answer: the Stop hook fires once the final text is drawn.
last_answer=$(jq -s 'map(select(.body.tools)) | map(.t_ms) | max' requests.log)
done_at=$(first_ms hook.err 'completion sentinel detected')
[ -n "$done_at" ] && [ "$done_at" -ge "$last_answer" ] ||
  fail "hook: the run ended (${done_at:-never}) before the last answer ($last_answer)"
# The answer names the copy of the session's transcript kept beside the video.
transcript=$(jq -r .result.transcript hook.out)
[ "$transcript" = "$work/hook.jsonl" ] && [ -s "$transcript" ] || fail "hook: no transcript beside the video: $transcript"
session=$(jq -r 'select(.sessionId) | .sessionId' "$transcript" | head -1)
[ -n "$session" ] && [ "$(head -1 "$transcripts/$session.jsonl" 2>/dev/null)" = "$(head -1 "$transcript")" ] ||
  fail "hook: the transcript is not the session's (${session:-no session id})"
# What the agent did is on the video: the prompt and each tool call a chapter,
# placed by started_at where the transcript has the call (within 300 ms); a
# caption for each; a frame at each chapter's end.
jq -e '[.result.events[] | select(.kind == "tool") | .summary] == ["Bash: echo hooked > proof.txt", "Bash: sleep 1; ls", "Bash: cat proof.txt"]
  and (.result.events[0].kind == "prompt") and ([.result.events[] | select(.kind == "tool_done")] | length == 3)' hook.out >/dev/null ||
  fail "hook: events $(jq -c .result.events hook.out)"
ffprobe -v error -show_chapters -of json hook.mp4 >chapters.json || fail "hook: ffprobe -show_chapters"
placed=$(node -e '
  const fs = require("fs");
  const [chapters, transcript, started] = process.argv.slice(1);
  const marks = JSON.parse(fs.readFileSync(chapters)).chapters.filter((c) => c.tags.title.startsWith("Bash: "));
  const calls = fs.readFileSync(transcript, "utf8").split("\n").flatMap((l) => {
    try { const r = JSON.parse(l); return r.type === "assistant" ? [r] : []; } catch { return []; }
  }).flatMap((r) => (r.message.content || []).filter((b) => b.type === "tool_use").map(() => Date.parse(r.timestamp)));
  if (marks.length !== calls.length) { console.log(`${marks.length} chapters for ${calls.length} tool calls`); process.exit(1); }
  const off = marks.map((m, i) => Math.round(Date.parse(started) + m.start_time * 1000 - calls[i]));
  console.log(off.join(" "));
  process.exit(off.every((o) => Math.abs(o) <= 300) ? 0 : 1);' chapters.json "$transcript" "$(jq -r .result.started_at hook.out)") ||
  fail "hook: chapters against the transcript's tool calls: $placed"
echo "hook: chapter starts minus the transcript's tool calls: $placed ms" >&2
# The agent's messages are in the transcript, not the hooks' log: they come
# from there, and the captions end on the agent's final answer.
jq -e '[.result.events[] | select(.kind == "message") | .summary]
  | .[0:3] == ["Step 1 of the work.", "Step 2 of the work.", "Step 3 of the work."]
    and (.[3] | startswith("The work is done. The last command printed:"))' hook.out >/dev/null ||
  fail "hook: messages $(jq -c '[.result.events[] | select(.kind == "message")]' hook.out)"
captions=$(jq -r .result.captions hook.out)
[ "$captions" = "$work/hook.vtt" ] && [ "$(grep -c '^Bash: ' "$captions")" = 3 ] && [ "$(head -1 "$captions")" = WEBVTT ] &&
  [ "$(awk -v RS= 'END { print }' "$captions" | tail -n +2)" = $'The work is done.\nThe last command printed:\nhooked' ] ||
  fail "hook: captions $captions: $(cat "$captions" 2>&1 | head -40)"
"${tapeloom[@]}" verify --chapters hook.mp4 >chapters.out 2>/dev/null &&
  jq -e '.result.samples | length == 4 and (map(.chapter) | .[1] == "Bash: echo hooked > proof.txt")' chapters.out >/dev/null ||
  fail "hook: verify --chapters $(cat chapters.out)"
# The agent shows its work in its own colours: the last frame has the last
# command with its output under it (--verbose; without it a line counts the
# commands), and some frame the orange of its
# mascot (COLORTERM=truecolor; without it the agent falls back to 16 colours
# and draws it red; with CI set and no FORCE_COLOR it draws no colour, which is
# why this suite runs with CI set). By the last frame the mascot may have
# scrolled away.
ffmpeg -v error -y -sseof -0.3 -i hook.mp4 -frames:v 1 hook-last.png || fail "hook: no last frame"
read_text=$(tesseract hook-last.png - 2>/dev/null)
grep -qF 'Bash(cat proof.txt)' <<<"$read_text" && grep -v echo <<<"$read_text" | grep -qE 'hooked *$' ||
  fail "hook: OCR did not read the command and its output in the last frame: $(tr '\n' ' ' <<<"$read_text" | head -c 400)"
# The frames twice a second, small: the most orange one counts, wherever the
# mascot is on screen before it scrolls away.
orange=$(ffmpeg -v error -i hook.mp4 -vf fps=2,scale=480:270:flags=neighbor -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
px = sys.stdin.buffer.read()
size = 480 * 270 * 3
print(max([sum(1 for i in range(f, f + size, 3)
               if abs(px[i] - 215) < 16 and abs(px[i + 1] - 119) < 16 and abs(px[i + 2] - 87) < 16)
           for f in range(0, len(px) - size + 1, size)] or [0]))')
[ "$orange" -ge 30 ] || fail "hook: at most $orange pixels of the agent's orange, rgb(215,119,87), in a frame"
nothing_left hook
left=$(find "$TMPDIR" -maxdepth 1 -name 'tapeloom-*')
[ -z "$left" ] || fail "hook: left in the temporary folder: $left"

# 5. A model that answers with an error: the agent's StopFailure hook ends the
# run as agent_error, with the agent's message. An error the agent does not
# retry (400) ends it at once; one it retries (401, 500) only once the retries
# are spent, with a wait that doubles from half a second: ten retries and about
# three minutes by default, two here (CLAUDE_CODE_MAX_RETRIES).
hook_scenario hook-error 60
for fault in 400 401 500; do
  start_server --fail-status "$fault"
  status=$(CLAUDE_CODE_MAX_RETRIES=2 run hook-error hook-error.md)
  [ "$status" = 0 ] || fail "hook-error $fault: exit status $status"
  jq -e --arg f "$fault" '.ok and .result.exit_reason == "agent_error" and (.result.agent_error | test($f))' \
    hook-error.out >/dev/null || fail "hook-error $fault: envelope $(cat hook-error.out)"
  asked=$(jq -s 'map(.t_ms) | min' requests.log)
  # The agent's first request to the last: how long it kept trying.
  tried=$(jq -s 'map(select(.body.tools) | .t_ms) | max - min' requests.log)
  ended=$(first_ms hook-error.err 'the agent stopped on an error')
  if [ "$fault" = 400 ]; then
    [ -n "$ended" ] && [ $((ended - asked)) -lt 3000 ] && [ "$tried" -lt 1000 ] ||
      fail "hook-error $fault: tried for $tried ms, the run ended $((${ended:-0} - asked)) ms after the first request"
  else
    [ -n "$ended" ] && [ "$tried" -ge 1500 ] ||
      fail "hook-error $fault: tried for $tried ms, not retried; the run ended $((${ended:-0} - asked)) ms after the first request"
  fi
  echo "hook-error $fault: $(jq -s 'map(select(.body.tools)) | length' requests.log) requests over $tried ms; the run ended $((${ended:-0} - asked)) ms after the first" >&2
  nothing_left "hook-error $fault"
done

# 6. A folder the agent does not trust (the run could not write its trust
# entry: something else holds the name of its lock) runs no hooks; the agent
# waits at its trust question and the run ends at its deadline, never as
# agent_done.
untrusted="$work/real/not trusted"
printf -- '---\noutput: %s\ncwd: %s\nmodel: claude-tapeloom-e2e\ncompletion: hook\ndeadline_sec: 6\ntail_ms: 0\n---\n%s\n' \
  "$work/untrusted.mp4" "$untrusted" "$body" >untrusted.md
start_server
mkdir home/.claude.json.tapeloom.lock
status=$(run untrusted untrusted.md)
rmdir home/.claude.json.tapeloom.lock
[ "$status" = 0 ] || fail "untrusted: exit status $status"
expect_reason untrusted deadline
grep -q 'pre-trust cwd failed' untrusted.err || fail "untrusted: the folder was trusted after all"
if jq -es 'map(select(.body.tools)) | length > 0' requests.log >/dev/null 2>&1; then
  fail "untrusted: the agent went to work in a folder it was not asked to trust"
fi
nothing_left untrusted

# 7. A permission mode the agent does not know: it refuses at once. Its exit
# status is the result's, and its own error is said.
printf -- '---\noutput: %s\ncwd: %s\npermission_mode: bogus\ndeadline_sec: 30\ntail_ms: 0\n---\nSay hello.\n' \
  "$work/bogus.mp4" "$cwd" >bogus.md
status=$(run bogus bogus.md)
[ "$status" = 0 ] || fail "bogus: exit status $status $(cat bogus.out)"
grep -q '"exit_reason":"agent_exited","agent_exit_code":1,' bogus.out || fail "bogus: envelope $(cat bogus.out)"
grep -q '"message":"claude said before it exited: [^"]*argument '\''bogus'\'' is invalid' bogus.err ||
  fail "bogus: the agent's error is not said: $(grep -o '"message":"claude[^"]*' bogus.err)"
nothing_left bogus

# 8. A typed prompt: the agent starts with an empty input, and the prompt goes
# into it a key at a time once its first screen has settled; line breaks as
# Ctrl+J, which the agent takes as a new line of its input, and Enter at the
# end. The agent gets it whole, the completion paragraph included: quotes, %, ;
# and characters that are on no keyboard of the X server's.
typed_body=$'Say "hi" to Zo\u00eb; it\'s 100% fine, isn\'t it? `$HOME` stays as written.\nThen caf\u00e9 \u2014 \u00fcber \u2713 and finish, as asked below.'
printf -- '---\noutput: %s\ncwd: %s\nmodel: claude-tapeloom-e2e\nallowed_tools: [Bash, Write]\npermission_mode: dontAsk\ntyped_prompt: true\ndeadline_sec: 90\ntail_ms: 300\nwindow_layout:\n  - {match: "@console", x: 40, y: 30, w: 1200, h: 700}\n---\n%s\n' \
  "$work/typed.mp4" "$cwd" "$typed_body" >typed.md
typed_expected="$typed_body"$'\n\n---\nCOMPLETION SIGNAL: when \u2014 and only when \u2014 you have finished every step above\n(including restoring the model), run this exact command as your final action:\n\n    echo done > "'"$cwd/.tapeloom-done"$'"\n\nDo not run it any earlier. After it succeeds you are done.'
start_server
status=$(run typed typed.md)
[ "$status" = 0 ] || fail "typed: exit status $status"
OUT="$work/typed.mp4" expect_reason typed agent_done
transcript=$(jq -r .result.transcript typed.out)
jq -es --arg p "$typed_expected" 'map(select(.type == "user"))[0].message.content == $p' "$transcript" >/dev/null ||
  fail "typed: the agent's first message is not the prompt: $(jq -s 'map(select(.type == "user"))[0].message.content' "$transcript" | tail -c 600)"
# The prompt's step is when Enter was pressed.
start_ms=$(date -d "$(jq -r .result.started_at typed.out)" +%s%3N)
typing=$(($(first_ms typed.err 'typed prompt: typing') - start_ms))
sent=$(($(first_ms typed.err 'typed prompt: sent') - start_ms))
prompt_at=$(jq '.result.events[0] | select(.kind == "prompt") | .t_ms' typed.out)
[ -n "$prompt_at" ] && [ $((prompt_at - sent)) -lt 1500 ] && [ $((sent - prompt_at)) -lt 1500 ] ||
  fail "typed: the prompt's step at ${prompt_at:-none} ms, Enter at $sent ms: $(jq -c '.result.events[0]' typed.out)"
# The console's text grows a character or two from frame to frame over the
# first seconds of typing (15 frames a second, about 18 characters): many
# small rises in its bright pixels, none the size of a pasted line.
counts=$(ffmpeg -v error -ss "$(awk -v t="$typing" 'BEGIN { printf "%.3f", t / 1000 }')" -t 3 -i typed.mp4 \
  -vf 'crop=1200:700:40:30,fps=15,format=gray' -f rawvideo - |
  node -e 'const size = 1200 * 700; let buf = Buffer.alloc(0); const out = [];
    process.stdin.on("data", (d) => { buf = Buffer.concat([buf, d]);
      while (buf.length >= size) { let n = 0; for (let i = 0; i < size; i++) if (buf[i] > 128) n++;
        out.push(n); buf = buf.subarray(size); } });
    process.stdin.on("end", () => console.log(out.join(" ")));')
read -r rises biggest < <(tr ' ' '\n' <<<"$counts" | awk 'NR > 1 && $1 > prev + 20 { n++; if ($1 - prev > max) max = $1 - prev } { prev = $1 } END { print n + 0, max + 0 }')
[ "$rises" -ge 20 ] && [ "$biggest" -le 800 ] ||
  fail "typed: $rises rises of the console's text in 3 s of typing, the biggest $biggest pixels: $counts"
echo "typed: typing from $typing ms, Enter at $sent ms; $rises rises in its first 3 s, at most $biggest pixels" >&2
nothing_left typed

stop_server
finish "real agent on X11"
