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
  Rank find(const char* data, std::size_t size) const {
    if (size == 0 || size > max_token_size_) return NO_RANK;
    std::uint64_t h = hash(data, size);
    std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = static_cast<std::size_t>(h) & slot_mask_;; i = (i + 1) & slot_mask_) {
      const Slot& s = slots_[i];
      if (s.rank == NO_RANK) return NO_RANK;
      // The offset check keeps a damaged mapped file from reading past the arena.
      if (s.tag == tag && s.size == size && s.offset <= arena_size_ - size &&
          std::memcmp(arena_ + s.offset, data, size) == 0)
        return s.rank;
    }
  }
  Rank find(std::string_view bytes) const { return find(bytes.data(), bytes.size()); }

  std::size_t size() const { return count_; }

  static std::uint64_t hash(const char* data, std::size_t size);

 private:
  // The on-disk layout too: four little-endian 32-bit fields.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    Rank rank = NO_RANK;
  };
  struct Storage;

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
