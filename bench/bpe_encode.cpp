// Encode throughput of the native tokenizer on prose, source code, CJK text
// and one long run of a single letter (linear time expected).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "util/bpe_encoding.hpp"
#include "util/resources.hpp"

namespace {

using quorvan::BpeEncoding;

// Both statics are initialised on the first call, whatever `which` is, so the first call loads
// both rank files and later calls reuse them. A `which` of 0 selects cl100k_base and any other
// value selects o200k_base.
const BpeEncoding& encoding(int which) {
  static auto cl = BpeEncoding::load("cl100k_base", quorvan::assets_dir());
  static auto o2 = BpeEncoding::load("o200k_base", quorvan::assets_dir());
  return which == 0 ? *cl : *o2;
}

// The fixed seed 7 makes every call produce the same text for the same size. Whole words are
// appended until `size` is reached, so the result can run past it by one word and its separator.
std::string prose(std::size_t size) {
  static const char* words[] = {"the",   "agent",  "reads",   "a",       "request", "and",
                                "plans", "its",    "steps,",  "each",    "one",     "carried",
                                "out",   "with",   "tools.",  "Results", "are",     "reported",
                                "back",  "to",     "user's",  "window",  "while",   "history",
                                "stays", "within", "budget;", "42",      "times"};
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < size) {
    out += words[rng() % std::size(words)];
    // About one separator in twelve ends a sentence with ".\n", so the text has some line breaks
    // as well as spaces.
    out += rng() % 12 == 0 ? ".\n" : " ";
  }
  return out;
}

// The unit is appended whole, so the length is the first multiple of the unit's byte length that
// is at least `size`.
std::string code(std::size_t size) {
  const std::string unit =
      "for (std::size_t i = 0; i < items.size(); ++i) {\n"
      "  if (items[i].rank != NO_RANK && heap.empty()) return count_piece(piece, i);\n"
      "  total += static_cast<int>(items[i].value) * 0x1F; // merge\n}\n";
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

// `size` counts UTF-8 bytes, not characters. Appending whole units means no multi-byte character
// is ever cut.
std::string cjk(std::size_t size) {
  const std::string unit = "人工智能正在改变世界。日本語のテキストを数えます、カタカナ。";
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  // The encoding is fetched before the timed loop, so loading the rank files is never part of the
  // measured time.
  const BpeEncoding& enc = encoding(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(enc.count(text));
  // Throughput is reported in bytes of UTF-8 input per second, not characters or tokens.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Prose(benchmark::State& s) {
  run(s, prose(1 << 20));
}
void BM_Code(benchmark::State& s) {
  run(s, code(1 << 20));
}
void BM_Cjk(benchmark::State& s) {
  run(s, cjk(1 << 20));
}
void BM_OneLetter(benchmark::State& s) {
  // range(0) still chooses the encoding, and range(1) is the length of the run of 'a'.
  run(s, std::string(static_cast<std::size_t>(s.range(1)), 'a'));
}
// Unlike encoding(), this loads the ranks again on every iteration, so each iteration measures one
// full load.
void BM_LoadRanks(benchmark::State& s) {
  const char* name = s.range(0) == 0 ? "cl100k_base" : "o200k_base";
  for (auto _ : s) benchmark::DoNotOptimize(BpeEncoding::load(name, quorvan::assets_dir()));
}

}  // namespace

BENCHMARK(BM_Prose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Code)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cjk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The four combinations are two encodings times 200,000 and 1,000,000 letters. Linear time shows
// as the larger case taking about five times as long.
BENCHMARK(BM_OneLetter)->ArgsProduct({{0, 1}, {200000, 1000000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRanks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
