#!/usr/bin/env bash
# The agent's own cost of a run, against the fake model server answering at
# once, in a temporary HOME. Wall time, CPU time (user + system) and peak RSS,
# medians of RUNS runs, for:
#   ping         `quorvan agent -m ping --json` (a direct answer)
#   300 KB       the same with a 300 KB message on standard input (-m -)
#   session      a session holding ~100k tokens of stored messages, then a
#                scripted run of 12 model calls (intent, a three-step plan,
#                one tool call and one answer per step, a reflection after each
#                step, the final answer), and a direct answer in that session
#                (2 model calls) as its reference
# and the ratios the targets are stated in: 300 KB / ping, and the CPU per
# extra model call in the session, (session run - direct in session) / 10.
#
#   bench/run_cost.sh [path/to/build]     (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
quorvan="$build/quorvan"
server="$build/tests/fake_llm_server"
runs="${RUNS:-7}"
for program in "$quorvan" "$server"; do
  [ -x "$program" ] || { echo "run_cost.sh: missing $program (build with tests)" >&2; exit 1; }
done

home="$(mktemp -d)"
cleanup() {
  [ -f "$home/server.pid" ] && kill "$(cat "$home/server.pid")" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME QUORVAN_PACKAGED

# (Re)starts the fake server on a script file and points the profile at it.
cat >"$home/restart.sh" <<SH
#!/usr/bin/env bash
set -e
[ -f "$home/server.pid" ] && kill "\$(cat "$home/server.pid")" 2>/dev/null || true
rm -f "$home/server.txt"
"$server" --script "\$1" >"$home/server.txt" &
echo \$! >"$home/server.pid"
for _ in \$(seq 100); do
  grep -q "listening on" "$home/server.txt" 2>/dev/null && break
  sleep 0.02
done
url="\$(sed -n 's/^listening on //p' "$home/server.txt")"
[ -n "\$url" ] || { echo "run_cost.sh: the fake server did not start" >&2; exit 1; }
"$quorvan" config set llm.profiles.default.base_url "\$url" >/dev/null
SH
start_server() { bash "$home/restart.sh" "$1"; }

direct='{"content": "{\"mode\": \"direct\", \"task\": \"answer\"}"}'
printf '{"default": %s}\n' "$direct" >"$home/direct.json"
start_server "$home/direct.json"
"$quorvan" config set llm.profiles.default.api_key sk-bench >/dev/null
"$quorvan" config set llm.profiles.default.model openai/gpt-test >/dev/null
# Room for the whole stored session: no compaction call in the measured runs.
"$quorvan" config set llm.profiles.default.context_window 1000000 >/dev/null
"$quorvan" agent -m hi --json >/dev/null 2>&1  # creates the folders, database and skills

# Text: the licence texts every Debian system carries.
python3 - "$home" <<'PY'
import glob, os, sys
home = sys.argv[1]
prose = ""
for p in sorted(glob.glob("/usr/share/common-licenses/*")):
    if os.path.isfile(p):
        prose += open(p, encoding="utf-8", errors="replace").read() + "\n"
def grow(size, start=0):
    text = (prose * (size // len(prose) + 2))[start:start + size]
    return text
open(os.path.join(home, "message_300k.txt"), "w").write(grow(300_000))
for i in range(5):
    open(os.path.join(home, f"stored_{i}.txt"), "w").write(grow(100_000, 7919 * (i + 1)))
PY

# Runs a command RUNS times (stdin from a file) and prints the median wall
# and CPU milliseconds (user + system, from the child's resource usage) and
# the largest peak RSS in KB. With PRE set, runs that command before each run.
cat >"$home/measure.py" <<'PY'
import os, resource, statistics, subprocess, sys, time
runs, stdin_path, pre = int(sys.argv[1]), sys.argv[2], os.environ.get("PRE", "")
walls, cpus, peak = [], [], 0
for _ in range(runs):
    if pre:
        subprocess.run(pre, shell=True, check=True)
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        child = subprocess.Popen(sys.argv[3:], stdin=stdin, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        walls.append((time.perf_counter() - start) * 1000)
    cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
    peak = max(peak, usage.ru_maxrss)
print("%.1f %.1f %d" % (statistics.median(walls), statistics.median(cpus), peak))
PY
measure() { python3 "$home/measure.py" "$runs" "$@"; }
row() { printf '%-34s %8s ms wall %8s ms CPU %8s KB\n' "$1" "$2" "$3" "$4"; }

read -r ping_ms ping_cpu ping_kb < <(measure /dev/null "$quorvan" agent -m ping --json)
row "ping" "$ping_ms" "$ping_cpu" "$ping_kb"
read -r big_ms big_cpu big_kb < <(measure "$home/message_300k.txt" "$quorvan" agent -m - --json)
row "300 KB message" "$big_ms" "$big_cpu" "$big_kb"
awk -v a="$big_ms" -v b="$ping_ms" 'BEGIN { printf "  300 KB / ping: x%.2f wall\n", a / b }'

# The stored session: four 100 KB messages and their answers.
"$quorvan" agent -m - --json <"$home/stored_0.txt" >/dev/null 2>&1
for i in 1 2 3 4; do "$quorvan" agent --last -m - --json <"$home/stored_$i.txt" >/dev/null 2>&1; done
session="$(cat "$home"/.local/share/quorvan/cli_last_session 2>/dev/null ||
  find "$home" -name cli_last_session -exec cat {} \; | head -1)"
[ -n "$session" ] || { echo "run_cost.sh: no stored session" >&2; exit 1; }
tokens="$(cat "$home"/stored_*.txt | "$quorvan" tokens)"
echo "  stored session: 5 messages of 100 KB ($tokens tokens) and their answers"

read -r ref_ms ref_cpu ref_kb < <(measure /dev/null "$quorvan" agent -s "$session" -m "hello again" --json)
row "session, direct answer (2 calls)" "$ref_ms" "$ref_cpu" "$ref_kb"

python3 - "$home/steps.json" <<'PY'
import json, sys
def text(t): return {"content": t}
def call(i): return {"tool_calls": [{"id": f"c{i}", "name": "execute_skill",
                                     "arguments": {"skill_name": "no-such-skill", "request": f"part {i}"}}]}
plan = {"goal": "Write three notes", "steps": [
    {"step_id": i, "action": f"write note {i}", "expected_output": "a note"} for i in (1, 2, 3)]}
replies = [text(json.dumps({"mode": "agentic", "task": "Write three notes"})), text(json.dumps(plan))]
for i in (1, 2, 3):
    replies += [call(i), text(f"note {i} written"), text(json.dumps({"decision": "continue", "reason": "next"}))]
replies.append(text("All three notes are written."))
json.dump({"replies": replies, "default": text("All three notes are written.")}, open(sys.argv[1], "w"))
PY
# The queue of replies is used up by one run: a fresh server before each.
read -r steps_ms steps_cpu steps_kb < <(PRE="bash '$home/restart.sh' '$home/steps.json'" \
  measure /dev/null "$quorvan" agent -s "$session" -m "write three notes" --json)
row "session, scripted run (12 calls)" "$steps_ms" "$steps_cpu" "$steps_kb"
start_server "$home/steps.json"
"$quorvan" agent -s "$session" -m "write three notes" --json >"$home/steps.out" 2>/dev/null
steps="$(grep -c '"STEP_STARTED"' "$home/steps.out" || true)"
echo "  the scripted run's records: $steps steps started, last: $(tail -1 "$home/steps.out" | cut -c1-80)"
awk -v a="$steps_cpu" -v b="$ref_cpu" \
  'BEGIN { printf "  CPU per extra model call in the session: %.2f ms\n", (a - b) / 10 }'
