#!/usr/bin/env bash
# Counts one corpus with `quorvan tokens` and with the reference tokenizer (the
# npm package tiktoken, run by node) in the same run, for cl100k_base (gpt-4)
# and o200k_base (gpt-4o), both counting special-token strings as ordinary
# text (`quorvan tokens --ordinary`, encode_ordinary). Prints both counts per
# file, whether they agree,
# the whole-process throughput ratio on prose, on source code and on the whole
# corpus (rank loading included), and the time for long runs of one letter.
#
#   bench/tokens.sh [path/to/quorvan]     (default: build/quorvan)
#
# Extra files to compare can be dropped into .bench/corpus/extra/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quorvan="${1:-$root/build/quorvan}"
work="$root/.bench"
ref="$work/ref"
corpus="$work/corpus"
runs="${RUNS:-3}"

[ -x "$quorvan" ] || { echo "tokens.sh: no quorvan program at $quorvan" >&2; exit 1; }
mkdir -p "$ref" "$corpus/extra"
if [ ! -d "$ref/node_modules/tiktoken" ]; then
  echo "tokens.sh: installing the reference (npm tiktoken) into $ref"
  (cd "$ref" && [ -f package.json ] || echo '{"private":true}' >"$ref/package.json"
   cd "$ref" && npm install --silent --no-audit --no-fund tiktoken@1.0.22 >/dev/null)
fi
cat >"$ref/count.js" <<'JS'
// Prints "<count>\t<file>" per file, like `quorvan tokens`.
const { get_encoding } = require("tiktoken");
const fs = require("fs");
const enc = get_encoding(process.argv[2]);
const out = [];
for (const f of process.argv.slice(3)) out.push(enc.encode_ordinary(fs.readFileSync(f, "utf8")).length + "\t" + f);
console.log(out.join("\n"));
JS

# --- corpus -----------------------------------------------------------------
python3 - "$corpus" "$root" <<'PY'
import os, random, sys, glob
out, root = sys.argv[1], sys.argv[2]
rnd = random.Random(20240501)
def write(name, text):
    with open(os.path.join(out, name), "w", encoding="utf-8", newline="") as f:
        f.write(text)
def grow(text, size):
    return (text * (size // max(1, len(text)) + 1))[:size] if text else ""
# Prose: the licence texts every Debian system carries.
prose = ""
for p in sorted(glob.glob("/usr/share/common-licenses/*")):
    if os.path.isfile(p):
        prose += open(p, encoding="utf-8", errors="replace").read() + "\n"
write("prose.txt", grow(prose, 2_000_000))
# Source code: this repository's C++ sources and system C++ headers.
code = ""
for pattern in ("src/**/*.cpp", "src/**/*.hpp", "tests/**/*.cpp"):
    for p in sorted(glob.glob(os.path.join(root, pattern), recursive=True)):
        code += open(p, encoding="utf-8", errors="replace").read()
for p in sorted(glob.glob("/usr/include/c++/12/bits/*.h"))[:80]:
    code += open(p, encoding="utf-8", errors="replace").read()
write("code.txt", grow(code, 2_000_000))
# Chinese, Japanese, emoji, white space, digits, random Unicode.
def pick(chars, n, seps=(" ", "", "", "\n")):
    return "".join(rnd.choice(chars) + rnd.choice(seps) for _ in range(n))
han = [chr(c) for c in range(0x4E00, 0x9FFF)]
common_zh = "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其"
write("chinese.txt", "".join(rnd.choice(common_zh + "，。") if rnd.random() < .8 else rnd.choice(han) for _ in range(60000)))
kana = [chr(c) for c in range(0x3041, 0x3097)] + [chr(c) for c in range(0x30A1, 0x30FB)]
write("japanese.txt", "".join(rnd.choice(kana) if rnd.random() < .7 else rnd.choice(common_zh + "、。「」") for _ in range(60000)))
emoji = ["😀", "👍🏽", "👨‍👩‍👧‍👦", "🏳️‍🌈", "🇯🇵", "1️⃣", "❤️‍🔥", "🧑🏿‍🤝‍🧑🏻", "🙂", "✨"]
write("emoji.txt", pick(emoji + ["a", "é", "。"], 30000, (" ", "", "\n", "  ")))
write("whitespace.txt", "".join(rnd.choice([" " * rnd.randint(1, 300), "\t" * rnd.randint(1, 20), "\n" * rnd.randint(1, 9), "\r\n", "\u00a0", "\u3000", "\u0085", "x", "ab", "1"]) for _ in range(20000)))
write("digits.txt", "".join(rnd.choice(["0123456789" * rnd.randint(1, 30), " ", "\n", "3.14", "١٢٣", "x"]) for _ in range(20000)))
marks = "".join(chr(c) for c in range(0x300, 0x36F))
write("combining.txt", "".join(rnd.choice("aeiouxyzAEIOU ") + "".join(rnd.choice(marks) for _ in range(rnd.randint(0, 4))) for _ in range(60000)))
def random_unicode(n):
    s = []
    for _ in range(n):
        c = rnd.randint(0x20, 0x3FFFF)
        if 0xD800 <= c <= 0xDFFF: continue
        s.append(chr(c))
        if rnd.random() < .1: s.append(rnd.choice([" ", "\n", "'s", "A", "z"]))
    return "".join(s)
write("random_unicode.txt", random_unicode(150000))
write("mixed.txt", "".join(rnd.choice(["Hello, 世界! ", "naïve café ", "Привет ", "مرحبا ", "🙂 ", "I'M HERE ", "x'LL ", "日本語 ", "\n", "getHTTPServer() "]) for _ in range(40000)))
PY
head -c 1000000 /dev/zero | tr '\0' 'a' >"$corpus/letter_1mb.txt"
head -c 200000 /dev/zero | tr '\0' 'a' >"$corpus/letter_200kb.txt"

shopt -s nullglob
files=()
for f in "$corpus"/*.txt "$corpus"/extra/*; do
  case "$(basename "$f")" in letter_*) ;; *) files+=("$f") ;; esac
done

now() { date +%s.%N; }
# Best wall time of $runs runs of a command (stdout discarded).
best_time() {
  local best="" t0 t1 d
  for _ in $(seq "$runs"); do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    d=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$d < $best" | bc -l)" = 1 ]; then best=$d; fi
  done
  echo "$best"
}

status=0
for pair in "gpt-4 cl100k_base" "gpt-4o o200k_base"; do
  set -- $pair
  model=$1 encoding=$2
  echo "== $model ($encoding)"
  ours=$("$quorvan" tokens --ordinary --model "$model" "${files[@]}")
  theirs=$(cd "$ref" && node count.js "$encoding" "${files[@]}")
  paste <(echo "$ours") <(echo "$theirs" | cut -f1) |
    awk -F'\t' '{ n = split($2, p, "/"); printf "  %-20s quorvan %9d  reference %9d  %s\n", p[n], $1, $3, ($1 == $3 ? "same" : "DIFFERENT") }'
  if [ "$(echo "$ours" | cut -f1)" != "$(echo "$theirs" | cut -f1)" ]; then
    echo "  counts differ"
    status=1
  else
    echo "  all counts identical"
  fi
  for kind in prose code; do
    f="$corpus/$kind.txt"
    size=$(stat -c %s "$f")
    tq=$(best_time "$quorvan" tokens --ordinary --model "$model" "$f")
    tr=$(best_time bash -c "cd '$ref' && node count.js $encoding '$f'")
    printf "  %-6s %.1f MB: quorvan %.3fs (%.1f MB/s)  reference %.3fs (%.1f MB/s)  ratio %.1fx\n" \
      "$kind" "$(echo "$size / 1000000" | bc -l)" "$tq" "$(echo "$size / 1000000 / $tq" | bc -l)" \
      "$tr" "$(echo "$size / 1000000 / $tr" | bc -l)" "$(echo "$tr / $tq" | bc -l)"
  done
  # The whole corpus in one process each.
  size=$(cat "${files[@]}" | wc -c)
  tq=$(best_time "$quorvan" tokens --ordinary --model "$model" "${files[@]}")
  tr=$(best_time bash -c 'cd "$0" && node count.js "$@"' "$ref" "$encoding" "${files[@]}")
  printf "  all    %.1f MB: quorvan %.3fs (%.1f MB/s)  reference %.3fs (%.1f MB/s)  ratio %.1fx\n" \
    "$(echo "$size / 1000000" | bc -l)" "$tq" "$(echo "$size / 1000000 / $tq" | bc -l)" \
    "$tr" "$(echo "$size / 1000000 / $tr" | bc -l)" "$(echo "$tr / $tq" | bc -l)"
  for f in letter_200kb letter_1mb; do
    t=$(best_time "$quorvan" tokens --model "$model" "$corpus/$f.txt")
    printf "  %-12s quorvan %.3fs (%s tokens)\n" "$f" "$t" \
      "$("$quorvan" tokens --model "$model" "$corpus/$f.txt" | cut -f1)"
  done
done
exit $status
