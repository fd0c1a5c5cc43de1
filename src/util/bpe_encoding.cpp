// Counts and encodes text as byte-pair tokens. Text is made valid UTF-8, cut into pieces by the
// encoding's splitter, and each piece that is not itself a token is merged pair by pair, lowest
// rank first, until no adjacent pair has a rank; encode emits the ranks of the parts, count only
// their number. A separate PCRE2 path compiles the split pattern once per object and matches with
// per-thread match data. Encodings are loaded once per name and asset folder and shared, and a
// process-wide observer sees each text counted or encoded.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/bpe_encoding.hpp"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "util/bpe_pattern.hpp"
#include "util/logger.hpp"
#include "util/paths.hpp"
#include "util/resources.hpp"
#include "util/utf8.hpp"

namespace quorvan {

namespace {

// Per-thread match state shared by every encoding.
struct MatchState {
  // Kept per thread because match data and the JIT stack are written during a match; the JIT stack
  // starts at 32 KiB and may grow to 4 MiB.
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* context = nullptr;
  MatchState() {
    data = pcre2_match_data_create(1, nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    context = pcre2_match_context_create(nullptr);
    // Assigning the stack to the context makes every match with this context run its JIT code on
    // it.
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
};

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

struct ObserverSlot {
  // Lets notify skip the mutex when no observer is set; it is stored under the mutex with release
  // order.
  std::atomic<bool> set{false};
  std::mutex mutex;
  BpeEncoding::Observer observer;
};

ObserverSlot& observer_slot() {
  static ObserverSlot slot;
  return slot;
}

// Working arrays of the merge of one long piece.
struct MergeScratch {
  std::vector<std::uint32_t> next, prev;
  std::vector<Rank> pair_rank;
  std::vector<std::uint64_t> heap;
};

// Texts from this size on remember the counts of the pieces they merge.
constexpr std::size_t PIECE_MEMO_FROM = 4096;

// The merged pieces of one text and their counts: open addressing over views
// into the text (which outlives it), bounded in entries.
class PieceMemo {
 public:
  PieceMemo() : slots_(CAPACITY) {}
  std::size_t* find(const char* p, std::size_t n) {
    const std::uint64_t h = hash(p, n);
    // Linear probing from the hash's low bits, wrapping by mask since CAPACITY is a power of two.
    // The loop always ends because add stops at half capacity, so empty slots remain.
    for (std::size_t i = h & (CAPACITY - 1);; i = (i + 1) & (CAPACITY - 1)) {
      Slot& s = slots_[i];
      if (!s.data) {
        // The empty slot and hash are remembered for add, so add must follow the failed find of
        // the same piece with no other find in between.
        probe_end_ = i;
        hash_ = h;
        return nullptr;
      }
      if (s.hash == h && s.size == n && std::memcmp(s.data, p, n) == 0) return &s.count;
    }
  }
  // After a failed find of the same piece.
  void add(const char* p, std::size_t n, std::size_t count) {
    // Once half full, new pieces are not remembered; their counts stay right and are merely merged
    // again.
    if (used_ >= CAPACITY / 2) return;
    slots_[probe_end_] = Slot{p, n, hash_, count};
    ++used_;
  }

 private:
  static constexpr std::size_t CAPACITY = 8192;
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t hash = 0;
    std::size_t count = 0;
  };
  static std::uint64_t hash(const char* p, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
    for (std::size_t i = 0; i < n; ++i)
      h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001B3ULL;
    return h ^ (h >> 29);
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::size_t probe_end_ = 0;
  std::uint64_t hash_ = 0;
};

// Pieces up to this size merge in place with a linear scan per merge, like
// the textbook loop; longer ones use a linked list and a heap.
constexpr std::size_t SMALL_PIECE = 48;

}  // namespace

BpeEncoding::BpeEncoding(std::string name, RankTable ranks, bpe::SplitRules rules,
                         std::vector<std::string> special_tokens)
    : name_(std::move(name)),
      ranks_(std::move(ranks)),
      splitter_(rules),
      special_tokens_(std::move(special_tokens)) {}

BpeEncoding::~BpeEncoding() {
  // code_ is set only after pattern_code compiled successfully.
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

const void* BpeEncoding::pattern_code() const {
  // call_once compiles on first use from any thread; when the lambda throws, the flag stays unset
  // and a later call tries again.
  std::call_once(pattern_once_, [this] {
    const std::string pattern = bpe::split_pattern(name_);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::runtime_error("pattern of " + name_ + " does not compile at " +
                               std::to_string(offset) + ": " + reinterpret_cast<char*>(message));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    code_ = code;
  });
  return code_;
}

std::unique_ptr<BpeEncoding> BpeEncoding::load(std::string_view name,
                                               const std::filesystem::path& folder,
                                               const std::filesystem::path& cache_dir) {
  std::string file = std::string(name) + ".tiktoken";
  auto ranks = [&] {
    return cache_dir.empty() ? RankTable::load(folder / file)
                             : RankTable::load_cached(folder / file, cache_dir);
  };
  // Only these two names are known, each with its own split rules and special tokens; any other
  // name throws.
  if (name == "cl100k_base") {
    return std::make_unique<BpeEncoding>(
        std::string(name), ranks(), bpe::SplitRules::CL100K,
        std::vector<std::string>{"<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>",
                                 "<|fim_suffix|>", "<|endofprompt|>"});
  }
  if (name == "o200k_base") {
    return std::make_unique<BpeEncoding>(
        std::string(name), ranks(), bpe::SplitRules::O200K,
        std::vector<std::string>{"<|endoftext|>", "<|endofprompt|>"});
  }
  throw std::runtime_error("unknown encoding: " + std::string(name));
}

std::vector<std::string_view> BpeEncoding::split_by_pattern(std::string_view text) const {
  auto* code = static_cast<const pcre2_code*>(pattern_code());
  MatchState& state = match_state();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::vector<std::string_view> pieces;
  PCRE2_SIZE pos = 0;
  while (pos < text.size()) {
    int rc =
        pcre2_match(code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, state.data, state.context);
    if (rc < 0) {
      if (rc == PCRE2_ERROR_NOMATCH) break;
      throw std::runtime_error("pre-tokenisation failed with PCRE2 error " + std::to_string(rc));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
    if (ov[1] <= ov[0]) {  // the patterns never match empty; guard against looping anyway
      ++pos;
      continue;
    }
    // Pieces are views into the caller's text and live only as long as it.
    pieces.emplace_back(text.data() + ov[0], static_cast<std::size_t>(ov[1] - ov[0]));
    pos = ov[1];
  }
  return pieces;
}

template <class OnPart>
void BpeEncoding::merge(const char* piece, std::size_t size, OnPart&& on_part) const {
  if (size <= SMALL_PIECE) {
    // parts[i] is the start of part i; pair_rank[i] the rank of parts i and i+1.
    std::uint32_t start[SMALL_PIECE + 1];
    Rank pair_rank[SMALL_PIECE + 1];
    std::size_t n = size;  // number of parts
    // Parts start as single bytes; start[n] is held at size so part i always spans start[i] to
    // start[i + 1].
    for (std::size_t i = 0; i <= size; ++i) start[i] = static_cast<std::uint32_t>(i);
    auto rank_at = [&](std::size_t i) -> Rank {
      // The rank looked up is that of the bytes parts i and i+1 cover together; the last part has
      // no right neighbour.
      if (i + 2 > n) return NO_RANK;
      return ranks_.find(piece + start[i], start[i + 2] - start[i]);
    };
    for (std::size_t i = 0; i + 1 < n; ++i) pair_rank[i] = rank_at(i);
    // Example: "abc" with ranks "ab" 5 and "bc" 7 gives pair_rank [5, 7]; pair 0 merges, parts
    // become "ab","c" with start [0, 2, 3], and pair 0 is re-ranked as "abc".
    while (n > 1) {
      Rank best = NO_RANK;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < n; ++i) {
        // Strict < keeps the leftmost pair when ranks tie.
        if (pair_rank[i] < best) {
          best = pair_rank[i];
          at = i;
        }
      }
      if (best == NO_RANK) break;
      // Part at+1 joins part at.
      for (std::size_t i = at + 1; i < n; ++i) {
        start[i] = start[i + 1];
        pair_rank[i] = pair_rank[i + 1];
      }
      --n;
      start[n] = static_cast<std::uint32_t>(size);
      pair_rank[at] = rank_at(at);
      if (at > 0) pair_rank[at - 1] = rank_at(at - 1);
    }
    for (std::size_t i = 0; i < n; ++i) on_part(start[i], start[i + 1]);
    return;
  }

  // Long pieces: parts are nodes indexed by their start byte, linked in order;
  // a min-heap holds (pair rank, start) and stale entries are skipped.
  // The arrays are kept per thread, so long pieces allocate nothing.
  thread_local MergeScratch scratch;
  auto& next = scratch.next;
  auto& prev = scratch.prev;
  auto& pair_rank = scratch.pair_rank;
  auto& heap = scratch.heap;
  // next[i] is the start of the part after i; index size acts as the end sentinel.
  next.resize(size + 1);
  prev.resize(size + 1);
  pair_rank.assign(size + 1, NO_RANK);
  heap.clear();
  for (std::size_t i = 0; i <= size; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i == 0 ? 0 : i - 1);
  }
  auto rank_of = [&](std::uint32_t i) -> Rank {
    std::uint32_t j = next[i];
    // j >= size means part i is the last one, so it has no pair.
    if (j >= size) return NO_RANK;
    return ranks_.find(piece + i, next[j] - i);
  };
  const auto later = std::greater<std::uint64_t>{};  // a min-heap of (rank, start)
  auto push = [&](std::uint32_t i) {
    // Rank in the high 32 bits and start in the low ones, so the heap yields the lowest rank and,
    // among equals, the leftmost start.
    heap.push_back((std::uint64_t{pair_rank[i]} << 32) | i);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  // Only ranked pairs enter the heap; an unranked pair can gain a rank only through a merge, which
  // pushes it then.
  for (std::uint32_t i = 0; i + 1 < size; ++i) {
    pair_rank[i] = rank_of(i);
    if (pair_rank[i] != NO_RANK) heap.push_back((std::uint64_t{pair_rank[i]} << 32) | i);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::uint64_t top = heap.back();
    heap.pop_back();
    auto rank = static_cast<Rank>(top >> 32);
    auto i = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
    if (pair_rank[i] != rank) continue;  // stale: the part or its neighbour changed
    std::uint32_t j = next[i];
    // Part j is unlinked and its pair_rank cleared, so any heap entry for j is stale from now on.
    next[i] = next[j];
    if (next[j] <= size) prev[next[j]] = i;
    pair_rank[j] = NO_RANK;
    pair_rank[i] = rank_of(i);
    if (pair_rank[i] != NO_RANK) push(i);
    if (i > 0) {
      // Part i grew, so the pair with its left neighbour now covers new bytes and is ranked
      // afresh.
      std::uint32_t p = prev[i];
      pair_rank[p] = rank_of(p);
      if (pair_rank[p] != NO_RANK) push(p);
    }
  }
  // Following next from 0 visits the surviving parts in order.
  for (std::uint32_t i = 0; i < size; i = next[i]) on_part(i, next[i]);
}

std::size_t BpeEncoding::count_piece(const char* piece, std::size_t size) const {
  // A single byte or a piece that is already a token counts as one without merging.
  if (size == 1 || ranks_.find(piece, size) != NO_RANK) return 1;
  std::size_t parts = 0;
  merge(piece, size, [&](std::size_t, std::size_t) { ++parts; });
  return parts;
}

void BpeEncoding::set_observer(Observer observer) {
  ObserverSlot& slot = observer_slot();
  std::lock_guard lock(slot.mutex);
  slot.observer = std::move(observer);
  slot.set.store(static_cast<bool>(slot.observer), std::memory_order_release);
}

void BpeEncoding::notify(std::string_view text) const {
  ObserverSlot& slot = observer_slot();
  // A relaxed load is enough for this quick check; the observer runs under the lock, so it must
  // not call set_observer, count or encode, which take the same lock.
  if (!slot.set.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(slot.mutex);
  if (slot.observer) slot.observer(*this, text);
}

std::size_t BpeEncoding::count(std::string_view text) const {
  notify(text);
  std::string clean;
  // Invalid UTF-8 is replaced in a local copy, which lives until the split ends, so piece views
  // stay valid.
  if (!utf8_valid(text)) {
    clean = utf8_sanitize(text);
    text = clean;
  }
  std::size_t total = 0;
  if (text.size() < PIECE_MEMO_FROM) {
    splitter_.split(text, [&](const char* p, std::size_t n) { total += count_piece(p, n); });
    return total;
  }
  // Long texts repeat their pieces (words, runs of blanks): a piece that is
  // not itself a token is merged once and its count remembered.
  PieceMemo memo;
  // The memo holds views into text, so it is built per call and dropped with it.
  splitter_.split(text, [&](const char* p, std::size_t n) {
    if (n == 1 || ranks_.find(p, n) != NO_RANK) {
      ++total;
      return;
    }
    // Pieces that are tokens never reach the memo, so it only holds pieces that needed merging.
    std::size_t* known = memo.find(p, n);
    if (known) {
      total += *known;
      return;
    }
    std::size_t parts = 0;
    merge(p, n, [&](std::size_t, std::size_t) { ++parts; });
    memo.add(p, n, parts);
    total += parts;
  });
  return total;
}

std::vector<Rank> BpeEncoding::encode(std::string_view text) const {
  notify(text);
  std::string clean;
  if (!utf8_valid(text)) {
    clean = utf8_sanitize(text);
    text = clean;
  }
  std::vector<Rank> out;
  splitter_.split(text, [&](const char* p, std::size_t n) {
    if (Rank r = ranks_.find(p, n); r != NO_RANK) {
      out.push_back(r);
      return;
    }
    merge(p, n, [&](std::size_t b, std::size_t e) { out.push_back(ranks_.find(p + b, e - b)); });
  });
  return out;
}

std::vector<std::string_view> BpeEncoding::split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  // Unlike count and encode, split neither notifies nor sanitises, so views point straight into
  // the caller's text.
  splitter_.split(text, [&](const char* p, std::size_t n) { pieces.emplace_back(p, n); });
  return pieces;
}

bool BpeEncoding::contains_special_token(std::string_view text) const {
  // Every special token begins with "<|", so a text without it is answered without searching for
  // each token.
  if (text.find("<|") == std::string_view::npos) return false;
  return std::any_of(special_tokens_.begin(), special_tokens_.end(),
                     [&](const std::string& s) { return text.find(s) != std::string_view::npos; });
}

std::shared_ptr<const BpeEncoding> get_bpe_encoding(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<const BpeEncoding>> loaded;
  // The asset folder is read on each call and is part of the key, so a changed folder loads the
  // encoding again.
  std::string folder = assets_dir().string();
  std::lock_guard lock(mutex);
  auto key = std::make_pair(std::string(name), folder);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  std::shared_ptr<const BpeEncoding> encoding;
  try {
    std::filesystem::path cache;
    // When user_cache_dir throws, cache stays empty and load reads the rank file directly.
    try {
      cache = user_cache_dir() / "tokenizers";
    } catch (const std::exception&) {
      // No home folder: parse the text file every time.
    }
    encoding = BpeEncoding::load(name, folder, cache);
  } catch (const std::exception& e) {
    get_logger()->warn("Tokenizer {} unavailable, counting by estimate: {}", name, e.what());
  }
  // A failed load stores a null pointer, so the warning is logged once and later calls get null
  // without retrying.
  loaded.emplace(std::move(key), encoding);
  return encoding;
}

}  // namespace quorvan
