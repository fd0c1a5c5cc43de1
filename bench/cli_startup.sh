#!/usr/bin/env bash
# Wall time and peak memory of short `quorvan` commands that run the start-up
# sequence (configuration, folders, logging, database, uv check), in a
# temporary HOME, against `quorvan paths` (program load only) measured in the
# same run. Prints the median of RUNS runs and the ratio to the reference.
#
#   bench/cli_startup.sh [path/to/quorvan]     (default: build/quorvan)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quorvan="${1:-$root/build/quorvan}"
runs="${RUNS:-15}"
[ -x "$quorvan" ] || { echo "cli_startup.sh: no quorvan program at $quorvan" >&2; exit 1; }

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/bin"
printf '#!/bin/sh\n' >"$home/bin/uv"
chmod +x "$home/bin/uv"
export HOME="$home" PATH="$home/bin:$PATH"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME QUORVAN_PACKAGED
"$quorvan" doctor >/dev/null   # first start: creates files and the database

# median wall milliseconds and max peak RSS (KB) of a command
measure() {
  local times=() peak=0 line ms kb
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$home/time.txt" -f '%e %M' "$@" >/dev/null 2>&1
    line="$(tail -1 "$home/time.txt")"
    ms="$(awk '{printf "%d", $1 * 1000}' <<<"$line")"
    kb="$(awk '{print $2}' <<<"$line")"
    times+=("$ms")
    [ "$kb" -gt "$peak" ] && peak="$kb"
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")" "$peak"
}

read -r ref_ms ref_kb < <(measure "$quorvan" paths)
printf '%-22s %6s ms %8s KB\n' "paths (reference)" "$ref_ms" "$ref_kb"
for cmd in "doctor" "sessions list" "skills list"; do
  read -r ms kb < <(measure "$quorvan" $cmd)
  ratio="$(awk -v a="$ms" -v b="$ref_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  printf '%-22s %6s ms %8s KB   x%s of reference\n' "$cmd" "$ms" "$kb" "$ratio"
done
