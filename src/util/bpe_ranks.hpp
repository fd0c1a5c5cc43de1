// The rank table of a byte-pair encoding: every token's bytes and its rank.
//
// Parsed from a `.tiktoken` file (one token per line: its bytes in base64, a
// space, its rank). Lookups take raw bytes and run on every merge step, so the
// table is a flat open-addressing hash map over one byte arena.
//
// Decoding the text file costs tens of milliseconds, so the table can also be
// kept as a compact binary file (the hash map and arena as they lie in
// memory) that is memory-mapped instead: `load_cached` writes one per source
// file into a cache folder on first use and maps it afterwards. The binary
// file is named by, and records, the size and a content hash of the text file
// it was built from, so a changed source is never answered from a stale table.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

using Rank = std::uint32_t;
inline constexpr Rank NO_RANK = 0xFFFFFFFFu;

class RankTable {
 public:
  // Parses the contents of a `.tiktoken` file; throws std::runtime_error on a
  // malformed line.
  static RankTable parse(std::string_view contents);
  // Reads and parses a `.tiktoken` file; throws std::runtime_error naming the
  // file when it cannot be read or parsed.
  static RankTable load(const std::filesystem::path& file);
  // Like `load`, through a binary copy in `cache_dir` (created when missing).
  // A missing, unreadable or damaged binary copy is rebuilt from the text file;
  // when the cache folder cannot be written the parsed table is returned.
  static RankTable load_cached(const std::filesystem::path& file,
                               const std::filesystem::path& cache_dir);

  // The binary form: written atomically to `out`, recording the source's size
  // and content hash. Throws std::runtime_error when it cannot be written.
  void write_binary(const std::filesystem::path& out, std::uint64_t source_size,
                    std::uint64_t source_hash) const;
  // Maps a binary file; nullopt unless it is well-formed and records exactly
  // this source size and hash.
  static std::optional<RankTable> map_binary(const std::filesystem::path& file,
                                             std::uint64_t source_size, std::uint64_t source_hash);
  // The content hash `load_cached` keys the binary copy by.
  static std::uint64_t content_hash(std::string_view bytes);

  // Rank of the token with exactly these bytes, NO_RANK when there is none.
  // A slot holds the token's first bytes as one word, so that tokens of up
  // to 16 bytes are compared by two word loads and no byte comparison.
  Rank find(const char* data, std::size_t size) const {
    if (size == 0 || size > max_token_size_) return NO_RANK;
    const std::uint64_t key = key_of(data, size);
    const std::uint64_t tail = size > 8 ? load64(data + size - 8) : 0;
    const std::size_t want = size;
    for (std::size_t i = static_cast<std::size_t>(mix_key(key, tail, size)) & slot_mask_;;
         i = (i + 1) & slot_mask_) {
      const Slot& s = slots_[i];
      if (s.size_rank == 0) return NO_RANK;  // an empty slot ends the probe
      if (s.key != key || (s.size_rank & 0xFFu) != want) continue;
      if (size <= 8) return s.size_rank >> 8;
      // The offset check keeps a damaged mapped file from reading past the arena.
      if (s.offset > arena_size_ - size) continue;
      const char* token = arena_ + s.offset;
      if (load64(token + size - 8) != tail) continue;
      if (size <= 16 || std::memcmp(token + 8, data + 8, size - 16) == 0) return s.size_rank >> 8;
    }
  }
  Rank find(std::string_view bytes) const { return find(bytes.data(), bytes.size()); }

  std::size_t size() const { return count_; }

  // Longest token and largest rank a table can hold.
  static constexpr std::size_t MAX_TOKEN_BYTES = 255;
  static constexpr Rank MAX_RANK = 0xFFFFFE;

 private:
  // The on-disk layout too: a 64-bit and two 32-bit little-endian fields.
  // `size_rank` is the token's size (low 8 bits) and rank (high 24 bits);
  // 0 marks an empty slot.
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t offset = 0;
    std::uint32_t size_rank = 0;
  };

  static std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static std::uint32_t load32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  }
  // A word that, together with the size, tells apart every token of up to
  // 8 bytes: the bytes themselves (overlapping halves from 4 bytes on);
  // longer tokens give their first 8 bytes.
  static std::uint64_t key_of(const char* p, std::size_t size) {
    if (size >= 8) return load64(p);
    if (size >= 4) return load32(p) | std::uint64_t{load32(p + size - 4)} << 32;
    const auto byte = [&](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(p[i])};
    };
    return byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16;
  }
  static std::uint64_t mix_key(std::uint64_t key, std::uint64_t tail, std::size_t size) {
    std::uint64_t h = (key ^ (size * 0xff51afd7ed558ccdULL)) * 0xbf58476d1ce4e5b9ULL;
    h ^= (tail * 0x94d049bb133111ebULL) ^ (h >> 31);
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  }

  struct Storage;

  // Adds a token of the arena; false when the same bytes were there already.
  static bool insert_slot(std::vector<Slot>& slots, const std::string& arena, std::uint32_t offset,
                          std::uint32_t size, Rank rank);

  // Keeps the slots and the arena alive: heap vectors or a file mapping.
  std::shared_ptr<const void> storage_;
  const Slot* slots_ = nullptr;
  std::size_t slot_mask_ = 0;
  const char* arena_ = nullptr;
  std::size_t arena_size_ = 0;
  std::size_t count_ = 0;
  std::size_t max_token_size_ = 0;
};

}  // namespace quorvan
