# Sourced by the benches that record a busy terminal: the stand-in agent filling
# a full-screen xterm, in a home of the bench's own.

# busy_home <work> <seconds>: the stand-in as `claude` on PATH, a home without
# trust entries, and the stand-in told to keep the terminal busy that long.
busy_home() {
  mkdir -p "$1/bin" "$1/tmp"
  cp tests/standins/agent-standin.sh "$1/bin/claude"
  printf '{"projects":{}}' >"$1/.claude.json"
  export PATH="$1/bin:$PATH" HOME="$1" TMPDIR="$1/tmp"
  export STANDIN_AGENT_MODE=busy STANDIN_AGENT_SECONDS=$2 STANDIN_AGENT_PACE=0.05
}

# busy_scenario <file> <output> <cwd> <seconds>: one recording of it.
busy_scenario() {
  cat >"$1" <<MD
---
output: $2
cwd: $3
deadline_sec: $(($4 + 60))
tail_ms: 1000
window_layout: [{match: "@console", x: 0, y: 0, w: 1920, h: 1080}]
---
Keep the terminal busy, then finish.
MD
}
