#!/usr/bin/env bash
# README's "First recording on Linux", step by step, in a home folder of its
# own: the agent's real program where npm puts it on PATH, signed in as its
# first run leaves it (the scripted model on 127.0.0.1 stands in for the
# account), doctor with nothing missing, the smallest scenario exactly as the
# README writes it, one recording, its files where the README says, and verify
# accepting it.
# Usage (inside tests/with-display): first_recording.sh <tapeloom> <agent> <README.md>
set -uo pipefail
export LC_ALL=C.UTF-8
agent=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
readme=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
if ! "$agent" --version >/dev/null 2>&1; then
  echo "first-recording: the agent's program does not run: $agent (scripts/deps installs it)" >&2
  exit 1
fi
e2e_begin "$1"
left_grace_ms=500

# Install the agent: npm's global install puts claude on PATH.
mkdir -p home/.local/bin tmp
ln -s "$agent" home/.local/bin/claude
# Sign in: the home the agent's first run leaves, its key approved.
. "$here/../support/scripted_model.sh"
scripted_agent_home "$work/home" sk-ant-tapeloom-first-0123456789abcdefghijKL
unset XDG_CACHE_HOME
export TMPDIR="$work/tmp" PATH="$HOME/.local/bin:$PATH"
start_scripted_model port requests.log --delay-ms 300 \
  --work "printf '#!/bin/sh\necho \"Hello from tapeloom!\"\n' > hello.sh" --work "sh hello.sh" || exit 1
track "$SCRIPTED_MODEL"

# Build only tapeloom: the build made it, with tapeloom-helper beside it.
# doctor then finds nothing missing.
"${tapeloom[@]}" doctor >doctor.out 2>doctor.err ||
  fail "doctor: $(jq -c '.result.checks | map(select(.ok | not))' doctor.out 2>/dev/null || cat doctor.out)"

# The smallest scenario, as the README writes it.
awk '/^## First recording on Linux$/ { inside = 1; next }
  inside && /^## / { exit }
  inside && /^    ---$/ { code = 1 }
  code && /^    / { sub(/^    /, ""); print; next }
  code { exit }' "$readme" >hello.md
grep -qx 'completion: hook' hello.md || fail "the README's scenario has no completion: hook: $(cat hello.md)"
output=$(sed -n 's/^output: //p' hello.md)
[ -n "$output" ] || fail "the README's scenario has no output: $(cat hello.md)"

# Record it, then look at it.
"${tapeloom[@]}" agent hello.md >agent.out 2>agent.err
status=$?
[ "$status" = 0 ] || fail "agent: exit status $status: $(cat agent.out) $(grep -av 'frame=' agent.err | tail -4)"
jq -e --arg o "$output" '.ok and .result.output == $o and .result.exit_reason == "agent_done"' agent.out >/dev/null ||
  fail "agent: $(cat agent.out)"
jq -es 'map(select(.body.tools)) | length > 0' requests.log >/dev/null || fail "agent: the model was never asked"

# Where things land: the video and its captions from the folder tapeloom ran in,
[ -s "$output" ] || fail "no video at $output"
[ -s "${output%.*}.vtt" ] || fail "no captions at ${output%.*}.vtt"
# the agent's work in its own folder, which a progress line names,
cwd=$(jq -Rr 'fromjson? | select(.event == "progress") | .message
  | select(startswith("agent cwd (isolated): ")) | ltrimstr("agent cwd (isolated): ")' agent.err | head -n 1)
case "$cwd" in
  "$HOME/.cache/tapeloom/"*) ;;
  *) fail "the agent's folder is ${cwd:-not named}, not under ~/.cache/tapeloom" ;;
esac
[ "$(sh "$cwd/hello.sh" 2>&1)" = "Hello from tapeloom!" ] || fail "hello.sh in $cwd: $(ls -A "$cwd" 2>&1)"
# and its transcript, as the answer names it.
transcript=$(jq -r '.result.transcript // ""' agent.out)
[ -s "$transcript" ] || fail "no transcript at ${transcript:-(none named)}"

"${tapeloom[@]}" verify "$output" >verify.out 2>verify.err || fail "verify: $(cat verify.out)"
jq -e '.ok and (.result.frames | length) == 6 and .result.probe.duration_s > 0 and .result.probe.codec == "h264"' \
  verify.out >/dev/null || fail "verify: $(cat verify.out)"
for frame in $(jq -r '.result.frames[]' verify.out); do
  [ -s "$frame" ] || fail "verify: no frame $frame"
done
[ "$(jq -r .result.out_dir verify.out)" = "${output%.*}-verify" ] || fail "verify: frames in $(jq -r .result.out_dir verify.out)"
nothing_left "first recording"

stop "$SCRIPTED_MODEL"
finish "first recording on Linux"
