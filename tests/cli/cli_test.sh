#!/usr/bin/env bash
# The command line, end to end and byte for byte: standard output, standard error
# and exit status of the real executable. Usage: cli_test.sh <version> [emulator]
# <tapeloom>, with the version the build gives the program (the emulator runs
# the Windows build under Wine).
set -uo pipefail
export LC_ALL=C.UTF-8

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib.sh"
version=$1
shift
emulator=("${@:1:$#-1}")
exe=$(cd "$(dirname "${!#}")" && pwd)/$(basename "${!#}")
e2e_begin "${emulator[@]}" "$exe"
left_grace_ms=1000

# expect <name> <status> <stdout> <stderr> -- args...
expect() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 5
  "${tapeloom[@]}" "$@" >out.bin 2>err.bin </dev/null
  local status=$?
  # Wine's own loader now and then fails an assertion as its process exits
  # ("Inconsistency detected by ld.so", status 127), after or before tapeloom
  # wrote anything: that run says nothing of tapeloom, so it is run once more.
  if [ "$status" = 127 ] && grep -q 'Inconsistency detected by ld.so' err.bin; then
    echo "$name: Wine's loader failed at exit ($(grep -m1 -o 'ld.so: .*' err.bin)); once more" >&2
    "${tapeloom[@]}" "$@" >out.bin 2>err.bin </dev/null
    status=$?
  fi
  [ "$status" = "$want_status" ] || fail "$name: exit status $status, want $want_status"
  printf '%s' "$want_out" | cmp -s - out.bin || fail "$name: stdout $(od -c out.bin | head -5), want $want_out"
  printf '%s' "$want_err" | cmp -s - err.bin || fail "$name: stderr $(head -c 600 err.bin)"
}

nl=$'\n'
unknown() {
  printf '{"error":{"hint":"run tapeloom --help to see usage","kind":"bad-args","message":"unknown command: %s"},"ok":false}\n' "$1"
}
bad_args() { # <message> [hint]
  printf '{"error":{"hint":"%s","kind":"bad-args","message":"%s"},"ok":false}\n' "${2:-}" "$1"
}
# The text as a JSON string holds it, quotes aside.
json_text() { sed 's/</\\u003c/g; s/>/\\u003e/g; s/&/\\u0026/g'; }

# The Windows build declares itself per-monitor DPI aware in its manifest, so
# window and monitor coordinates are physical pixels on a scaled display.
case "$exe" in
  *.exe) grep -q 'PerMonitorV2, PerMonitor' "$exe" || fail "tapeloom.exe carries no DPI-aware manifest" ;;
esac

# --- dispatch -------------------------------------------------------------
expect "no arguments" 1 "" "$(cat "$here/usage.txt")$nl" --
expect "version" 0 '{"ok":true,"result":{"version":"'"$version"'"}}'"$nl" "" -- version
expect "--version" 0 '{"ok":true,"result":{"version":"'"$version"'"}}'"$nl" "" -- --version
for word in foo Agent VERSION --Help --Version -version; do
  expect "unknown $word" 1 "$(unknown "$word")$nl" "" -- "$word"
done
expect "empty command word" 1 "$(unknown "")$nl" "" -- ""
expect "command word with markup" 1 "$(unknown '\u003cb\u003e\u0026\"')$nl" "" -- '<b>&"'

# --- help -----------------------------------------------------------------
# Help is the answer asked for, not a command's: the usage on stdout, exit 0.
for form in --help -h help "help help" "-h --help"; do
  # shellcheck disable=SC2086
  expect "help $form" 0 "$(cat "$here/usage.txt")$nl" "" -- $form
done
# Each command's usage starts with its synopsis, which is also the hint of its
# refusals; every way of asking gives the same text.
declare -A synopsis=(
  [agent]='usage: tapeloom agent [--no-sign-in-check] <scenario.md>'
  [batch]='usage: tapeloom batch [--jobs N] [--shard I/N] [--no-sign-in-check] <scenario.md | folder>...'
  [verify]='usage: tapeloom verify <video> [--frames N | --at T1,T2,... | --chapters] [--out-dir DIR]'
  [doctor]='usage: tapeloom doctor'
  [version]='usage: tapeloom version'
)
hint() { printf '%s' "${synopsis[$1]}" | json_text; }
for command in agent batch verify doctor version; do
  "${tapeloom[@]}" help "$command" >help.bin 2>err.bin </dev/null
  status=$?
  [ "$status" = 0 ] && [ ! -s err.bin ] || fail "help $command: exit status $status, stderr $(head -c 300 err.bin)"
  [ "$(head -n 1 help.bin)" = "${synopsis[$command]}" ] || fail "help $command: $(head -c 300 help.bin)"
  [ "$(wc -l <help.bin)" -gt 1 ] || fail "help $command: only the synopsis"
  for form in "$command --help" "$command -h" "--help $command" "-h $command" "$command some.md --help"; do
    # shellcheck disable=SC2086
    expect "help as $form" 0 "$(cat help.bin)$nl" "" -- $form
  done
done
# A value that looks like help stays a value.
expect "verify --out-dir -h" 1 "$(bad_args "video path is required" "$(hint verify)")$nl" "" -- verify --out-dir -h
expect "help of no command" 1 "$(unknown bogus)$nl" "" -- help bogus
expect "help of two" 1 "$(bad_args 'unexpected argument \"x\"' 'usage: tapeloom help [\u003ccommand\u003e]')$nl" "" -- help verify x

# --- words a command does not take ------------------------------------------
# Refused, naming the word, with the command's synopsis as the hint.
# refused <message> <command> -- args...
refused() {
  local message=$1 command=$2
  shift 3
  expect "$command $*" 1 "$(bad_args "$message" "$(hint "$command")")$nl" "" -- "$command" "$@"
}
refused 'unknown option \"--frames=4\"' verify -- --frames=4 a.mp4
refused 'unknown option \"--bogus\"' verify -- a.mp4 --bogus
refused 'unknown option \"-x\"' verify -- -x --frames=8
refused 'unknown option \"--frame\"' verify -- --frame 3 a.mp4
refused 'unexpected argument \"b.mp4\"' verify -- a.mp4 b.mp4
refused 'unexpected argument \"b.md\"' agent -- a.md b.md
refused 'unknown option \"--bogus\"' agent -- --bogus a.md
refused 'unexpected argument \"x\"' version -- x
refused 'unknown option \"--json\"' version -- --json
refused 'unexpected argument \"x\"' doctor -- x
refused 'unknown option \"--fix\"' doctor -- --fix
refused 'unknown option \"--bogus\"' batch -- --bogus a.md
expect "version with an empty word" 0 '{"ok":true,"result":{"version":"'"$version"'"}}'"$nl" "" -- version ""

# --- agent ----------------------------------------------------------------
expect "agent without path" 1 "$(bad_args "scenario path is required" 'usage: tapeloom agent [--no-sign-in-check] \u003cscenario.md\u003e')$nl" "" -- agent

mkdir -p faults
scenario_fault() { # <name> <content> <message after "path: ">
  local path="faults/$1.md"
  printf '%s' "$2" >"$path"
  expect "agent $1" 1 "$(bad_args "$path: $3")$nl" "" -- agent "$path"
}
scenario_fault no-opening 'hello' 'missing opening frontmatter delimiter (---)'
scenario_fault no-closing $'---\n---\nGo.\n' 'missing closing frontmatter delimiter (---)'
scenario_fault no-output $'---\n\n---\nGo.\n' 'output is required'
scenario_fault no-prompt $'\xEF\xBB\xBF---\r\noutput: o.mp4\r\n---\r\n \r\n' 'prompt body is required (markdown content after closing ---)'
scenario_fault layout-size $'---\noutput: o.mp4\nwindow_layout:\n  - {match: a, w: 0, h: 1}\n  - {w: 1}\n---\nGo.' 'window_layout[0]: w and h must be \u003e 0'
scenario_fault layout-match $'---\noutput: o.mp4\nwindow_layout:\n  - {match: a, w: 1, h: 1}\n  - {x: 1}\n---\nGo.' 'window_layout[1]: match is required'

# The reader's own wording follows "parse yaml: "; only the front is fixed.
printf -- '---\ndeadline_sec: soon\noutput: o.mp4\n---\nGo.' >faults/yaml.md
"${tapeloom[@]}" agent faults/yaml.md >out.bin 2>err.bin
status=$?
[ "$status" = 1 ] || fail "agent yaml: exit status $status"
grep -q '^{"error":{"hint":"","kind":"bad-args","message":"faults/yaml.md: parse yaml: .*deadline_sec.*"},"ok":false}$' out.bin ||
  fail "agent yaml: $(cat out.bin)"

"${tapeloom[@]}" agent faults/missing.md >out.bin 2>err.bin
status=$?
[ "$status" = 1 ] || fail "agent missing file: exit status $status"
grep -q '^{"error":{"hint":"","kind":"bad-args","message":"read faults/missing.md: [^"]\+"},"ok":false}$' out.bin ||
  fail "agent missing file: $(cat out.bin)"

# A FIFO that no one writes to is refused before it is opened: the open would
# wait for a writer, and neither Ctrl+C nor SIGTERM could end it. A device is
# no scenario either.
if [ ${#emulator[@]} = 0 ]; then
  mkfifo faults/fifo.md
  "${tapeloom[@]}" agent faults/fifo.md >out.bin 2>err.bin </dev/null &
  pid=$!
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null && sleep 0.1; done
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null && sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "agent fifo: still running 2 s after SIGINT"
  fi
  wait "$pid"
  status=$?
  [ "$status" = 1 ] || fail "agent fifo: exit status $status"
  bad_args "read faults/fifo.md: not a regular file (a FIFO, socket or device)" | cmp -s - out.bin ||
    fail "agent fifo: $(cat out.bin)"
  expect "agent device" 1 "$(bad_args "read /dev/null: not a regular file (a FIFO, socket or device)")$nl" "" -- agent /dev/null
fi

# A path with an em dash and CJK characters arrives intact (UTF-16 on Windows).
mkdir -p "dir—漢字"
printf -- '---\n\n---\nGo.' >"dir—漢字/demo — 例.md"
expect "agent unicode path" 1 "$(bad_args "dir—漢字/demo — 例.md: output is required")$nl" "" -- agent "dir—漢字/demo — 例.md"

# A key that no field reads is told on stderr, with the known key it most
# likely meant, whether the file loads or not.
printf -- '---\noutptu: o.mp4\nterminal: {fontsize: 20}\n---\nGo.' >faults/typo.md
typo_notes() { # <path as JSON text> [tag]
  printf '{"event":"progress",%s"message":"%s: line 2: unknown key \\"outptu\\" is ignored; did you mean output?"}\n' "${2:-}" "$1"
  printf '{"event":"progress",%s"message":"%s: line 3: unknown key \\"terminal.fontsize\\" is ignored; did you mean terminal.font_size?"}\n' "${2:-}" "$1"
}
expect "agent unknown keys" 1 "$(bad_args "faults/typo.md: output is required")$nl" \
  "$(typo_notes faults/typo.md)$nl" -- agent faults/typo.md

# --- batch ----------------------------------------------------------------
# Every entry of a folder named *.md but a folder is meant as a scenario: what
# cannot be one fails in its place, as a scenario that does not load does, and
# a named pipe is never opened (its read would wait for a writer for good).
mkdir -p odd/folder.md
: >odd/empty.md
printf -- '---\n\n---\nGo.' >odd/plain.md
if [ ${#emulator[@]} -gt 0 ]; then sep='\\'; else sep=/; fi
refused_run() { # <entry> <message after the path>
  printf '{"scenario":"odd%s%s","error":{"hint":"","kind":"bad-args","message":"%s"},"ok":false}' \
    "$sep" "$1" "$2"
}
runs=
if [ ${#emulator[@]} = 0 ]; then
  ln -s gone.md odd/dangling.md
  mkfifo odd/pipe.md
  runs+="$(refused_run dangling.md "read odd/dangling.md: no such file or directory"),"
fi
runs+="$(refused_run empty.md "odd${sep}empty.md: missing opening frontmatter delimiter (---)"),"
if [ ${#emulator[@]} = 0 ]; then runs+="$(refused_run pipe.md "odd/pipe.md: not a regular file"),"; fi
runs+="$(refused_run plain.md "odd${sep}plain.md: output is required")"
count=$(ls odd | grep -vx folder.md | wc -l)
timeout 20 "${tapeloom[@]}" batch --jobs 1 odd >out.bin 2>err.bin </dev/null
status=$?
[ "$status" = 1 ] || fail "batch odd folder: exit status $status"
printf '{"ok":false,"result":{"runs":[%s],"passed":0,"failed":%s}}\n' "$runs" "$count" | cmp -s - out.bin ||
  fail "batch odd folder: $(cat out.bin), want runs $runs"
printf '{"event":"progress","message":"batch: %s of %s scenarios (shard 1/1), up to 1 at once"}\n' \
  "$count" "$count" | cmp -s - err.bin || fail "batch odd folder: stderr $(head -c 600 err.bin)"

# A scenario refused at loading gets no run of its own to tell its unknown
# keys: the batch tells them, naming the scenario.
mkdir -p typos
cp faults/typo.md typos/
timeout 20 "${tapeloom[@]}" batch --jobs 1 typos >out.bin 2>err.bin </dev/null
status=$?
[ "$status" = 1 ] || fail "batch unknown keys: exit status $status"
{
  typo_notes "typos${sep}typo.md" '"scenario":"typos'"$sep"'typo.md",'
  printf '{"event":"progress","message":"batch: 1 of 1 scenarios (shard 1/1), up to 1 at once"}\n'
} | cmp -s - err.bin || fail "batch unknown keys: stderr $(head -c 600 err.bin)"

# --- verify ---------------------------------------------------------------
expect "verify frames last" 1 "$(bad_args "--frames requires a value")$nl" "" -- verify a.mp4 --frames
expect "verify -n last" 1 "$(bad_args "--frames requires a value")$nl" "" -- verify -n
for bad in 0 -3 2.5 x ""; do
  expect "verify frames '$bad'" 1 "$(bad_args "--frames must be a positive integer")$nl" "" -- verify --frames "$bad" a.mp4
done
expect "verify out-dir last" 1 "$(bad_args "--out-dir requires a value")$nl" "" -- verify a.mp4 --out-dir
expect "verify no path" 1 "$(bad_args "video path is required" "$(hint verify)")$nl" "" -- verify
expect "verify empty argument" 1 "$(bad_args "video path is required" "$(hint verify)")$nl" "" -- verify ""
"${tapeloom[@]}" verify missing.mp4 >out.bin 2>/dev/null
status=$?
[ "$status" = 1 ] || fail "verify failure: exit status $status"
grep -q '^{"error":{"hint":"","kind":"runtime","message":"verify failed: [^"]\+"},"ok":false}$' out.bin ||
  fail "verify failure: $(cat out.bin)"

# --- verify and doctor with the stand-in FFmpeg and ffprobe --------------
if [ -n "${TAPELOOM_STANDINS:-}" ]; then
  if [ ${#emulator[@]} -gt 0 ]; then
    # Under Wine, WINEPATH is put in front of the Windows PATH.
    export WINEPATH="Z:${TAPELOOM_STANDINS//\//\\}"
    sep='\\'
  else
    export PATH="$TAPELOOM_STANDINS:$PATH"
    sep=/
  fi
  printf 'x' >demo.mp4
  probe='"probe":{"width":1920,"height":1080,"fps":30,"duration_s":10,"frame_count":300,"codec":"h264"}'
  expect "verify with stand-ins" 0 \
    '{"ok":true,"result":{"video":"demo.mp4","out_dir":"demo-verify","frames":["demo-verify'"$sep"'frame_01.png","demo-verify'"$sep"'frame_02.png"],'"$probe"'}}'"$nl" "" -- verify -n 2 demo.mp4
  if [ ${#emulator[@]} -gt 0 ]; then
    # A drive-relative path: the frame folder is named without the drive.
    expect "verify drive-relative" 0 \
      '{"ok":true,"result":{"video":"Z:demo.mp4","out_dir":"Z:demo-verify","frames":["Z:demo-verify'"$sep"'frame_01.png","Z:demo-verify'"$sep"'frame_02.png"],'"$probe"'}}'"$nl" "" -- verify -n 2 Z:demo.mp4
  fi
  # A prompt no command line can carry is the scenario's fault, found before
  # anything starts.
  { printf -- '---\noutput: long.mp4\ncwd: long-cwd\n---\n'; head -c 140000 /dev/zero | tr '\0' x; } >long.md
  "${tapeloom[@]}" agent long.md >out.bin 2>err.bin </dev/null
  [ $? = 1 ] || fail "long prompt: exit status"
  grep -q '^{"error":{"hint":"","kind":"bad-args","message":"launch console: prompt too long: [^"]*"},"ok":false}$' out.bin ||
    fail "long prompt: $(cat out.bin)"
  [ ! -e long-cwd ] && [ ! -s err.bin ] || fail "long prompt: something started: $(cat err.bin)"
  # tapeloom without the tapeloom-helper beside it: a run with hooks is refused
  # before anything starts, with where it looked; one on PATH does not count.
  mkdir -p alone
  cp "$exe" alone/
  printf -- '---\noutput: alone.mp4\ncwd: alone-cwd\ncompletion: hook\n---\nDo it.\n' >alone.md
  env "$run_mark" "${emulator[@]}" "alone/$(basename "$exe")" agent alone.md >out.bin 2>err.bin </dev/null
  [ $? = 1 ] || fail "no helper: exit status"
  if [ ${#emulator[@]} -gt 0 ]; then
    beside=$(printf 'Z:%s\\alone\\tapeloom-helper' "${PWD//\//\\}" | sed 's/\\/\\\\/g')
  else
    beside=$PWD/alone/tapeloom-helper
  fi
  grep -qxF '{"error":{"hint":"","kind":"runtime","message":"locate tapeloom-helper: \"'"$beside"'\": no executable file there"},"ok":false}' out.bin ||
    fail "no helper: $(cat out.bin)"
  [ ! -e alone-cwd ] && [ ! -s err.bin ] || fail "no helper: something started: $(cat err.bin)"
  # More frames than the video has: its own, and a progress line says so.
  printf '{"streams":[{"width":64,"height":48,"r_frame_rate":"30/1","nb_frames":"3","duration":"0.100000","codec_name":"h264"}]}' >three-frames.json
  STANDIN_PROBE_REPLY=three-frames.json expect "verify more frames than there are" 0 \
    '{"ok":true,"result":{"video":"demo.mp4","out_dir":"demo-verify","frames":["demo-verify'"$sep"'frame_01.png","demo-verify'"$sep"'frame_02.png","demo-verify'"$sep"'frame_03.png"],"probe":{"width":64,"height":48,"fps":30,"duration_s":0.1,"frame_count":3,"codec":"h264"}}}'"$nl" \
    '{"event":"progress","message":"verify: the video has 3 frames; sampling 3, not 10"}'"$nl" -- verify -n 10 demo.mp4
  # Fewer frames written than asked for: a video cut off.
  STANDIN_FRAMES=1 expect "verify with frames missing" 1 \
    '{"error":{"hint":"","kind":"runtime","message":"verify failed: demo.mp4: 1 of 2 frames missing (frame_02.png): its frames end before the 10.000 s ffprobe gives for it; the video is cut off or damaged"},"ok":false}'"$nl" "" -- verify -n 2 demo.mp4
  printf '{"streams":[]}' >empty-reply.json
  STANDIN_PROBE_REPLY=empty-reply.json expect "verify without a video stream" 1 \
    '{"error":{"hint":"","kind":"runtime","message":"verify failed: no video stream found in demo.mp4"},"ok":false}'"$nl" "" -- verify demo.mp4

  # Only the media tools on PATH: the report fails, and so do the envelope and
  # the exit status, the report kept as the result.
  mkdir -p media-only
  cp "$TAPELOOM_STANDINS"/ffmpeg* "$TAPELOOM_STANDINS"/ffprobe* media-only/
  if [ ${#emulator[@]} -gt 0 ]; then export WINEPATH="Z:${PWD//\//\\}\\media-only"; else PATH="$PWD/media-only:$PATH"; fi
  "${tapeloom[@]}" doctor >out.bin 2>err.bin
  status=$?
  [ "$status" = 1 ] || fail "doctor: exit status $status"
  grep -q '^{"error":{"hint":"[^"]*claude: npm install -g @anthropic-ai/claude-code[^"]*","kind":"runtime","message":"doctor: [1-9][0-9]* checks\{0,1\} failed: [^"]*claude[^"]*"},"ok":false,"result":{"ok":false,"checks":\[{"name":"ffmpeg","ok":true,"detail":"ffmpeg version stand-in"},' out.bin ||
    fail "doctor: $(cat out.bin)"
  if [ ${#emulator[@]} -gt 0 ]; then
    missing_agent='{"name":"claude","ok":false,"detail":"claude.exe not found on PATH","fix":"npm install -g @anthropic-ai/claude-code"},'
  else
    missing_agent='{"name":"claude","ok":false,"detail":"claude not found on PATH","fix":"npm install -g @anthropic-ai/claude-code"},.*'
  fi
  # The temporary folder is optional unless a run would start a private display.
  grep -q "$missing_agent"'{"name":"claude-onboarding","ok":[a-z]*,[^}]*},.*{"name":"temp-dir-writable","ok":true,"detail":"[^"]*"\(,"optional":true\)\{0,1\}}\]}}$' out.bin ||
    fail "doctor checks: $(cat out.bin)"
  [ "$(wc -l <out.bin)" = 1 ] || fail "doctor: more than one line"
  if grep -q $'\r' out.bin; then fail "doctor: carriage return on stdout"; fi
  if [ ${#emulator[@]} -gt 0 ]; then
    # The Windows stand-ins include the agent, the terminal and PowerShell; the
    # agent has been set up in Wine's profile folder.
    export WINEPATH="Z:${TAPELOOM_STANDINS//\//\\}"
    profile=$(WINEDEBUG=-all "${emulator[@]}" cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')
    profile_unix=$(WINEDEBUG=-all winepath -u "$profile" 2>/dev/null)
    if [ -n "$profile" ] && [ -d "$profile_unix" ] && [ "$profile_unix" != / ]; then
      printf '{"hasCompletedOnboarding":true,"projects":{}}' >"$profile_unix/.claude.json"
    else
      fail "doctor: no Wine profile folder (${profile:-none})"
    fi
    "${tapeloom[@]}" doctor >out.bin 2>err.bin
    status=$?
    [ "$status" = 0 ] || fail "doctor with everything: exit status $status"
    grep -q '^{"ok":true,"result":{"ok":true,"checks":\[' out.bin || fail "doctor with everything: $(cat out.bin)"
  fi
fi

# --- interrupted, or killed, while FFmpeg works -----------------------------
# The stand-in FFmpeg hangs (STANDIN_HANG) in verify's frame sampling.
if [ -n "${TAPELOOM_STANDINS:-}" ]; then
  printf 'x' >hang.mp4
  # run_program <pattern>: the process id of the run's program whose command
  # line matches, once it runs.
  run_program() {
    local pid
    for _ in $(seq 100); do
      pid=$(run_processes | paste -sd, | xargs -r ps -o pid=,args= -p | P=$1 awk '$0 ~ ENVIRON["P"] { print $1; exit }')
      [ -n "$pid" ] && echo "$pid" && return 0
      sleep 0.1
    done
    return 1
  }
  hang='ffmpeg(\.exe)? .*hang\.mp4'
  if [ ${#emulator[@]} -gt 0 ]; then
    # Killed outright: the job object takes the stand-in with tapeloom.exe.
    STANDIN_HANG=1 "${tapeloom[@]}" verify hang.mp4 >out.bin 2>err.bin &
    pid=$!
    ffmpeg=$(run_program "$hang") || fail "killed: FFmpeg never started"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    for _ in $(seq 50); do
      run_processes | grep -qx "${ffmpeg:-none}" || break
      sleep 0.1
    done
    if run_processes | grep -qx "${ffmpeg:-none}"; then fail "killed: FFmpeg outlived tapeloom.exe"; fi
    nothing_left killed
  else
    for sig in TERM INT HUP; do
      STANDIN_HANG=1 "${tapeloom[@]}" verify hang.mp4 >out.bin 2>err.bin &
      pid=$!
      ffmpeg=$(run_program "$hang") || fail "SIG$sig: FFmpeg never started"
      kill -"$sig" "$pid"
      wait "$pid"
      status=$?
      [ "$status" = 1 ] || fail "SIG$sig: exit status $status"
      printf '{"error":{"hint":"","kind":"runtime","message":"interrupted by SIG%s"},"ok":false}\n' "$sig" |
        cmp -s - out.bin || fail "SIG$sig: envelope $(cat out.bin)"
      if run_processes | grep -qx "${ffmpeg:-none}"; then fail "SIG$sig: FFmpeg left running"; fi
      nothing_left "SIG$sig"
    done
  fi
fi

# --- hostile input --------------------------------------------------------
# Whatever the scenario bytes or the arguments, the answer is one whole JSON line
# on stdout and exit status 1: never a crash, a hang or a partial line.
rounds=${CLI_FUZZ_ROUNDS:-40}
for i in $(seq 1 "$rounds"); do
  head -c $((RANDOM % 400)) /dev/urandom >fuzz.md
  if [ $((i % 2)) = 0 ]; then
    { printf -- '---\n'; head -c $((RANDOM % 200)) /dev/urandom; printf -- '\n---\nGo.'; } >fuzz.md
  fi
  arg=$(head -c 12 /dev/urandom | tr -d '\0')
  # Windows hands a program UTF-16 arguments, so under Wine only text that is
  # valid UTF-8 can stand for one (Wine itself refuses to start otherwise).
  if [ ${#emulator[@]} -gt 0 ]; then arg=$(printf '%s' "$arg" | iconv -f UTF-8 -t UTF-8 -c); fi
  timeout 20 "${tapeloom[@]}" agent fuzz.md >out.bin 2>err.bin
  status=$?
  lines=$(wc -l <out.bin)
  if [ "$status" != 1 ] || [ "$lines" != 1 ] || ! grep -q '^{"error":{.*},"ok":false}$' out.bin; then
    cp fuzz.md "${TMPDIR:-/tmp}/tapeloom-fuzz-failure-$i.md" 2>/dev/null
    fail "fuzz round $i: status $status, $lines lines: $(head -c 300 out.bin)"
  fi
  timeout 20 "${tapeloom[@]}" "$arg" "$arg" >out.bin 2>err.bin
  status=$?
  [ "$status" = 1 ] && [ "$(wc -l <out.bin)" = 1 ] || fail "fuzz arguments round $i: status $status"
done

if grep -q $'\r' out.bin; then fail "carriage return on stdout"; fi

finish cli
