#!/bin/sh
# Stand-in for the coding agent on Linux (installed as "claude" in a folder put
# first on PATH). It types a short, plausible coding session into its terminal
# at a human pace, then runs the completion command that ends its prompt,
# echo done > "<path>", as the real agent's last action would.
# STANDIN_AGENT_PACE: seconds between words (default 0.08); STANDIN_AGENT_MODE:
# "done" (default: the completion command, then it waits to be ended), "exit"
# (ends without the completion command), "stay" (never finishes) or "busy"
# (fills the terminal for STANDIN_AGENT_SECONDS, then the completion command).
[ -n "${STANDIN_AGENT_LOG:-}" ] && { printf 'cwd %s\n' "$PWD"; for a in "$@"; do printf 'arg %s\n' "$a"; done; } >>"$STANDIN_AGENT_LOG"
# Like the real agent's option parser: options first, the prompt after "--"
# (or the first argument that is no option).
prompt=
while [ $# -gt 0 ]; do
  case $1 in
    --) prompt=${2-}; break ;;
    --permission-mode | --name | --model | --mcp-config | --allowedTools | --session-id) shift ;;
    --settings) settings=$2; shift ;;
    -*) ;;
    *) prompt=$1; break ;;
  esac
  shift
done
pace=${STANDIN_AGENT_PACE:-0.08}

say() {
  for word in $1; do
    printf '%s ' "$word"
    sleep "$pace"
  done
  printf '\n'
}

printf '\033[1m● claude (stand-in)\033[0m — working in %s\n\n' "$PWD"
say "> $(printf '%s' "$prompt" | head -n 1)"
say "I'll create hello.py and run it."
say "● Write(hello.py)"
printf 'print("Hello from tapeloom!")\n' >hello.py
say "  ⎿ Wrote 1 line to hello.py"
say "● Bash(python3 hello.py)"
printf '  ⎿ %s\n' "$(python3 hello.py 2>/dev/null || echo 'Hello from tapeloom!')"
say "Done: hello.py prints the greeting."

case "${STANDIN_AGENT_MODE:-done}" in
  exit) exit 0 ;;
  stay) while :; do sleep 1; done ;;
  busy)
    # A terminal that never rests, for the recording measurements.
    end=$(($(date +%s) + ${STANDIN_AGENT_SECONDS:-60}))
    while [ "$(date +%s)" -lt "$end" ]; do
      ls -la /usr/bin | head -n 60
      sleep 0.05
    done
    ;;
esac
sentinel=$(printf '%s\n' "$prompt" | sed -n 's/^ *echo done > "\(.*\)"$/\1/p' | tail -n 1)
say "● Bash(echo done > \"$sentinel\")"
echo done >"$sentinel"
# Like the real agent's session, the console stays open until it is ended.
while :; do sleep 1; done
