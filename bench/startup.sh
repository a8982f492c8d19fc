#!/usr/bin/env bash
# Start-up cost: `tapeloom version` against a trivial static C++ program that
# writes the same line, run alternately in one loop so both see the same machine.
# Usage: bench/startup.sh [tapeloom binary] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/tapeloom}
rounds=${2:-500}
[ -x "$bin" ] || { echo "build $bin first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/trivial.cpp" <<'CPP'
#include <unistd.h>
#include <string>
int main() {
  std::string line = "{\"ok\":true,\"result\":{\"version\":\"0.2.0\"}}\n";
  return ::write(1, line.data(), line.size()) > 0 ? 0 : 1;
}
CPP
g++ -O2 -static -o "$tmp/trivial" "$tmp/trivial.cpp"

t_tool=0 t_base=0
for _ in $(seq "$rounds"); do
  s=$EPOCHREALTIME; "$bin" version >/dev/null; e=$EPOCHREALTIME
  t_tool=$(echo "$t_tool + $e - $s" | bc)
  s=$EPOCHREALTIME; "$tmp/trivial" >/dev/null; e=$EPOCHREALTIME
  t_base=$(echo "$t_base + $e - $s" | bc)
done
echo "rounds: $rounds"
printf 'tapeloom version: %.3f ms per run\n' "$(echo "$t_tool * 1000 / $rounds" | bc -l)"
printf 'trivial static:   %.3f ms per run\n' "$(echo "$t_base * 1000 / $rounds" | bc -l)"
printf 'ratio:            %.2f\n' "$(echo "$t_tool / $t_base" | bc -l)"
