#!/usr/bin/env bash
# Whole-process start-up cost of the commands that every run pays for:
# `quorvan tokens` on one word (cl100k_base and o200k_base), `quorvan config
# show` and `quorvan paths`, each in a fresh HOME with its configuration file
# already created.
#
# Tokenizer rank tables are measured twice in the same run: through the
# memory-mapped binary copy in the cache folder (the normal case after the
# first use) and with the cache folder unwritable, so that each process
# decodes the text rank file as it did before the binary copy existed. The
# ratio of the two is the gain; targets: under 10 ms per process.
#
#   bench/startup.sh [path/to/quorvan]     (default: build/quorvan)
#
# Uses hyperfine when installed, else a loop over `date +%s%N`. RUNS sets the
# number of timed runs (default 30).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quorvan="$(realpath "${1:-$root/build/quorvan}")"
runs="${RUNS:-30}"
[ -x "$quorvan" ] || { echo "startup.sh: no quorvan program at $quorvan" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME QUORVAN_PACKAGED
mkdir -p "$HOME"
echo hello >"$work/word.txt"
touch "$work/not-a-folder"  # a cache folder below a file cannot be created

"$quorvan" config show >/dev/null  # creates the configuration file
"$quorvan" tokens "$work/word.txt" >/dev/null
"$quorvan" tokens --model gpt-4o "$work/word.txt" >/dev/null  # writes the binary tables

# Mean wall time of one command in milliseconds. With hyperfine, the mean CPU
# time (user + system) goes to $work/cpu_ms: on a busy machine it is the
# steadier figure.
mean_ms() {
  if command -v hyperfine >/dev/null; then
    hyperfine -N -w 3 -r "$runs" --export-json "$work/h.json" "$*" >/dev/null 2>&1
    python3 -c 'import json,sys; r = json.load(open(sys.argv[1]))["results"][0]; print("%.2f" % (r["mean"] * 1000)); open(sys.argv[2], "a").write("%s\t%.2f\n" % (sys.argv[3], (r["user"] + r["system"]) * 1000))' "$work/h.json" "$work/cpu_ms" "$*"
  else
    for _ in 1 2 3; do "$@" >/dev/null; done
    local t0 t1
    t0=$(date +%s%N)
    for _ in $(seq "$runs"); do "$@" >/dev/null; done
    t1=$(date +%s%N)
    echo "scale=2; ($t1 - $t0) / $runs / 1000000" | bc -l
  fi
}

parse_env=(env XDG_CACHE_HOME="$work/not-a-folder")
paths_ms=$(mean_ms "$quorvan" paths)
show_ms=$(mean_ms "$quorvan" config show)
printf "%-34s %8.2f ms\n" "quorvan paths (process start)" "$paths_ms"
printf "%-34s %8.2f ms   (%.2fx paths)\n" "quorvan config show" "$show_ms" \
  "$(echo "$show_ms / $paths_ms" | bc -l)"
for model in gpt-4 gpt-4o; do
  mapped=$(mean_ms "$quorvan" tokens --model "$model" "$work/word.txt")
  parsed=$(mean_ms "${parse_env[@]}" "$quorvan" tokens --model "$model" "$work/word.txt")
  printf "%-34s %8.2f ms   (text rank file: %.2f ms, %.1fx faster; %.2fx paths)\n" \
    "quorvan tokens --model $model" "$mapped" "$parsed" "$(echo "$parsed / $mapped" | bc -l)" \
    "$(echo "$mapped / $paths_ms" | bc -l)"
done
if [ -s "$work/cpu_ms" ]; then
  echo "CPU time (user + system) per process:"
  sed -e "s|$quorvan|quorvan|" -e "s|$work/||g" -e 's|^env XDG_CACHE_HOME=not-a-folder |(text rank file) |' \
    "$work/cpu_ms" | awk -F'\t' '{ printf "  %-60s %8.2f ms\n", $1, $2 }'
fi
