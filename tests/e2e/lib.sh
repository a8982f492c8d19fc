# Sourced by the end-to-end scripts (tests/e2e/*.sh, tests/cli/cli_test.sh): a
# work folder of their own, failures counted to one summary, scenarios and the
# envelopes their runs end in, and what a run leaves running.
#
# tapeloom runs only through "${tapeloom[@]}", which marks its environment with
# the work folder. Everything a run starts inherits the mark, whatever its name,
# arguments, parent or process group (Wine hands it on to Windows programs
# too), so what is left of a run is found by the mark and ended by process id.
# A name pattern would miss a child that renamed itself and hit another
# developer's run of the same test.

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# e2e_begin <program...>: the work folder as the current one (removed on the way
# out) and tapeloom, the command that runs <program...> marked.
e2e_begin() {
  work=$(mktemp -d)
  run_mark="TAPELOOM_E2E_RUN=$work"
  tapeloom=(env "$run_mark" "$@")
  trap e2e_end EXIT
  cd "$work" || exit 1
}

# standin_agent <pace>: the stand-in agent first on PATH, typing a word each
# <pace> seconds, and the work folder as a home whose agent has been signed in
# and trusts no folder yet.
standin_agent() {
  mkdir -p "$work/bin"
  cp "$e2e_dir/../standins/agent-standin.sh" "$work/bin/claude"
  export PATH="$work/bin:$PATH" STANDIN_AGENT_PACE=$1 HOME="$work"
  printf '{"hasCompletedOnboarding":true,"projects":{}}' >"$work/.claude.json"
  scenario_prompt='Create hello.py and run it.'
}

e2e_end() {
  stop "${own[@]}"
  end_run
  rm -rf "$work"
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# finish <suite>: the summary, and the script's exit status.
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "$1: all cases passed"
  exit 0
}

# What the script starts itself beside the runs (windows, servers, samplers):
# unmarked, as they outlive a run on purpose; track records them, stop ends them.
own=()
track() { own+=("$@"); }
stop() { # <pid>...: ends them and waits for them
  local pid kept=()
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null
  wait "$@" 2>/dev/null
  for pid in "${own[@]}"; do
    case " $* " in *" $pid "*) ;; *) kept+=("$pid") ;; esac
  done
  own=("${kept[@]}")
}

# The process ids that carry the mark, one a line. The Wine server and its
# programs for the session (services, desktop) start with whichever program
# needs them first, a run's too, and end on their own after the last one.
run_processes() {
  local pids
  pids=$(grep -lsxzF -- "$run_mark" /proc/[0-9]*/environ | cut -d/ -f3 | paste -sd,)
  [ -n "$pids" ] || return 0
  ps -o pid=,args= -p "$pids" | awk '
    $2 ~ /(^|\/)wineserver(64)?$/ { next }
    tolower($2) ~ /^c:\\windows\\system32\\(services|winedevice|plugplay|svchost|rpcss|explorer|wineboot|winemenubuilder)\.exe$/ { next }
    { print $1 }'
}

# run_ended_within <ms>: whether nothing carries the mark any more, looking
# until then.
run_ended_within() {
  local until=$(($(date +%s%3N) + $1))
  while [ -n "$(run_processes)" ]; do
    [ "$(date +%s%3N)" -lt "$until" ] || return 1
    sleep 0.05
  done
}

# Ends what carries the mark: a polite TERM first, KILL for what ignores it.
end_run() {
  local pids
  mapfile -t pids < <(run_processes)
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null
  run_ended_within 2000 && return 0
  mapfile -t pids < <(run_processes)
  kill -KILL "${pids[@]}" 2>/dev/null
  run_ended_within 2000
}

# nothing_left <case> [folder]: nothing that the runs so far started still runs
# once left_grace_ms (set by the script) have passed, and the folder, when one
# is named, is empty. What is left is shown, then ended, so that the next case
# starts clean.
nothing_left() {
  local pids
  if ! run_ended_within "$left_grace_ms"; then
    pids=$(run_processes | paste -sd,)
    if [ -n "$pids" ]; then
      ps -o pid=,args= -p "$pids" >&2
      fail "$1: processes left running"
      if ps -o comm= -p "$pids" | grep -qx Xvfb; then fail "$1: Xvfb left running"; fi
      end_run
    fi
  fi
  if [ -n "${2:-}" ]; then
    [ -z "$(ls -A "$2")" ] || fail "$1: left in the temporary folder: $(ls -A "$2")"
  fi
}

# A path as the program under test sees it; agent_wine.sh puts Wine's drive
# letter in front.
seen_path() { printf '%s' "$1"; }

# A text as a JSON string holds it.
json_text() {
  local s=${1//\\/\\\\}
  printf '%s' "${s//\"/\\\"}"
}

# write_scenario <case> <front matter>: <case>.md with its own working folder,
# the script's scenario_tail_ms and scenario_prompt; OUT overrides the video's
# path.
write_scenario() {
  mkdir -p "$1-cwd"
  printf -- '---\noutput: %s\ncwd: %s\ntail_ms: %s\n%s\n---\n%s\n' \
    "$(seen_path "${OUT:-$work/$1.mp4}")" "$(seen_path "$work/$1-cwd")" "$scenario_tail_ms" "$2" \
    "$scenario_prompt" >"$1.md"
}

# run_agent <case> <front matter>: records the scenario into <case>.out and
# <case>.err, and prints the exit status.
run_agent() {
  write_scenario "$1" "$2"
  "${tapeloom[@]}" agent "$1.md" >"$1.out" 2>"$1.err"
  echo $?
}

# expect_reason <case> <exit reason> [social]: stdout is one line, the envelope
# of a run that ended for that reason with the video at its place (OUT
# overrides it, as for write_scenario), and the social copy beside it when the
# case asks for one, none otherwise. The agent's transcript is named next, its
# path the agent's business, then when the first frame was taken; captions,
# events, the poster and the agent's exit status depend on what the agent did,
# on the route and on the scenario (the cases that care look at them).
expect_reason() {
  local video want got
  video=$(json_text "$(seen_path "${OUT:-$work/$1.mp4}")")
  want='{"ok":true,"result":{"output":"'$video'",'
  if [ -n "${3:-}" ]; then want+='"social_output":"'${video%.mp4}'-social.mp4",'; fi
  want+='"duration_ms":N,"exit_reason":"'$2'","transcript":T,"started_at":S}}'
  got=$(sed -E 's/^(.*"duration_ms":)[0-9]+,/\1N,/; s/,"agent_exit_code":-?[0-9]+,/,/
    s/"transcript":"[^"]+\.jsonl"/"transcript":T/
    s/"started_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z"/"started_at":S/
    s/,"captions":"[^"]+\.vtt"//; s/,"poster_output":"[^"]+\.png"\}\}$/}}/
    s/,"events":(null|\[.*\])\}\}$/}}/' "$1.out")
  [ "$got" = "$want" ] ||
    fail "$1: envelope $(cat "$1.out"), want $want; $(grep -av 'frame=' "$1.err" | tail -4)"
  [ "$(wc -l <"$1.out")" = 1 ] || fail "$1: stdout is not one line: $(cat "$1.out")"
  if grep -q $'\r' "$1.out"; then fail "$1: carriage return on stdout"; fi
}

# wait_for_frames <log>: until FFmpeg reports its first second of frames in
# the run's log of what its programs say (<output without extension>.log).
wait_for_frames() {
  for _ in $(seq 200); do
    grep -Eq '^frame= *([3-9][0-9]|[0-9]{3,}) ' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

window_geometry() { # <title> -> "x y w h" of the X window
  xwininfo -name "$1" 2>/dev/null |
    awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}'
}

# wait_for_window <title>: until a window of that name is on the X screen.
wait_for_window() {
  for _ in $(seq 200); do
    xwininfo -name "$1" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
    sleep 0.05
  done
  return 1
}
