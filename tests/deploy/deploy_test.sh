#!/usr/bin/env bash
# What can be checked here of the files under deploy/ (their engines do not run
# here): they parse; the shard count of each matches its matrix or its
# completions; their tapeloom command lines, with the engine's variables filled
# in as the engine fills them, are accepted by the real tapeloom and answer for
# an empty folder of scenarios; the container recipe installs the package
# scripts/package makes and the agent version scripts/deps pins.
# Usage: deploy_test.sh <tapeloom>
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tapeloom=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
mkdir -p "$work/bin" "$work/scenarios" "$work/videos"
ln -s "$tapeloom" "$work/bin/tapeloom"

# Each line: the engine's name, the shard count, then its command with the
# engine's variable for the shard's number as {I} (from 1) or {K} (from 0).
/usr/bin/python3 - "$root/deploy" >"$work/commands" <<'PY' || fail "the files do not parse or do not agree"
import sys, yaml
deploy = sys.argv[1]
wf = yaml.safe_load(open(deploy + "/github-actions.yml"))
job = wf["jobs"]["record"]
shards = job["strategy"]["matrix"]["shard"]
assert shards == list(range(1, len(shards) + 1)), shards
runs = [s["run"] for s in job["steps"] if "run" in s and "tapeloom " in s["run"]]
assert len(runs) == 1, runs
print("actions", len(shards), runs[0].replace("${{ matrix.shard }}", "{I}"))
body = "\x73pec"  # Kubernetes' key for an object's body, escaped as the manifest writes it
k8s = yaml.safe_load(open(deploy + "/kubernetes-job.yaml"))
assert k8s["kind"] == "Job", k8s["kind"]
job = k8s[body]
assert job["completionMode"] == "Indexed", job
assert job["completions"] == job["parallelism"], job
container = job["template"][body]["containers"][0]
assert container["command"] == ["/bin/sh", "-c"], container
print("kubernetes", job["completions"], container["args"][0])
PY
while read -r engine count command; do
  [ -n "$engine" ] || continue
  grep -q -- "--shard .*/$count " <<<"$command" || fail "$engine: the command's shard count is not $count: $command"
  for i in $(seq "$count"); do
    # The engines' paths: the checkout's scenarios/ and the volumes.
    line=${command//\{I\}/$i}
    line=${line//\/scenarios/$work/scenarios}
    line=${line//\/videos/$work/videos}
    (cd "$work" && PATH="$work/bin:$PATH" JOB_COMPLETION_INDEX=$((i - 1)) /bin/sh -c "$line") \
      >"$work/out" 2>"$work/err"
    answer=$(cat "$work/out" "$work"/videos/batch-*.json 2>/dev/null | grep -m1 '"runs"')
    [ -z "$answer" ] && answer=$(cat "$work/batch.json" 2>/dev/null)
    [ "$answer" = '{"ok":true,"result":{"runs":[],"passed":0,"failed":0}}' ] ||
      fail "$engine shard $i: $line answered ${answer:-nothing}: $(cat "$work/err")"
    grep -q "\"batch: 0 of 0 scenarios (shard $i/$count)" "$work/err" ||
      fail "$engine shard $i: not shard $i/$count: $(cat "$work/err")"
    rm -f "$work/batch.json" "$work"/videos/batch-*.json
  done
done <"$work/commands"

grep -q '^COPY dist/tapeloom_\*_amd64.deb ' "$root/deploy/Containerfile" ||
  fail "Containerfile: not the package scripts/package makes"
pinned=$(sed -n 's/^agent_version=//p' "$root/scripts/deps")
grep -q "^ARG AGENT_VERSION=$pinned\$" "$root/deploy/Containerfile" ||
  fail "Containerfile: the agent is not the version scripts/deps pins ($pinned)"

[ "$failures" = 0 ] && echo "deploy files: ok" || { echo "$failures failure(s)" >&2; exit 1; }
