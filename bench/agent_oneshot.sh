#!/usr/bin/env bash
# Wall time and peak memory of a one-shot `quorvan agent -m hi --json` run
# against the fake model server (instant replies), in a temporary HOME, next
# to `quorvan paths` (program load only) measured in the same run. Prints the
# medians of RUNS runs and the ratio to the reference.
#
#   bench/agent_oneshot.sh [path/to/build]     (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
quorvan="$build/quorvan"
server="$build/tests/fake_llm_server"
runs="${RUNS:-15}"
for program in "$quorvan" "$server"; do
  [ -x "$program" ] || { echo "agent_oneshot.sh: missing $program (build with tests)" >&2; exit 1; }
done

home="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME QUORVAN_PACKAGED

# Every request gets the same instant reply: the intent classifier reads it as
# a direct answer, and the answer stream is that same short text.
printf '{"default": {"content": "{\\"mode\\": \\"direct\\", \\"task\\": \\"answer\\"}"}}\n' \
  >"$home/script.json"
"$server" --script "$home/script.json" >"$home/server.txt" &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$home/server.txt" 2>/dev/null && break
  sleep 0.05
done
base_url="$(sed -n 's/^listening on //p' "$home/server.txt")"
[ -n "$base_url" ] || { echo "agent_oneshot.sh: the fake server did not start" >&2; exit 1; }

"$quorvan" config set llm.profiles.default.base_url "$base_url" >/dev/null
"$quorvan" config set llm.profiles.default.api_key sk-bench >/dev/null
"$quorvan" config set llm.profiles.default.model openai/gpt-test >/dev/null
# First run: creates the folders and the database and installs the built-in skills.
"$quorvan" agent -m hi --json >/dev/null

# median wall milliseconds (one decimal) and max peak RSS (KB) of a command
measure() {
  local times=() peak=0 start end kb
  for _ in $(seq "$runs"); do
    start="$(date +%s%N)"
    /usr/bin/time -o "$home/time.txt" -f '%M' "$@" >/dev/null 2>&1
    end="$(date +%s%N)"
    kb="$(tail -1 "$home/time.txt")"
    times+=("$(( (end - start) / 100000 ))")
    [ "$kb" -gt "$peak" ] && peak="$kb"
  done
  local median
  median="$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")"
  printf '%s.%s %s\n' "$((median / 10))" "$((median % 10))" "$peak"
}

read -r ref_ms ref_kb < <(measure "$quorvan" paths)
printf '%-26s %7s ms %8s KB\n' "paths (reference)" "$ref_ms" "$ref_kb"
read -r ms kb < <(measure "$quorvan" agent -m hi --json)
ratio="$(awk -v a="$ms" -v b="$ref_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
printf '%-26s %7s ms %8s KB   x%s of reference\n' "agent -m hi --json" "$ms" "$kb" "$ratio"
