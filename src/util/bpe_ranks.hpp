// The rank table of a byte-pair encoding: every token's bytes and its rank.
//
// Loaded from a `.tiktoken` file (one token per line: its bytes in base64, a
// space, its rank). Lookups take raw bytes and run on every merge step, so the
// table is a flat open-addressing hash map over one byte arena.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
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

  // Rank of the token with exactly these bytes, NO_RANK when there is none.
  Rank find(const char* data, std::size_t size) const {
    if (size == 0 || size > max_token_size_) return NO_RANK;
    std::uint64_t h = hash(data, size);
    std::size_t mask = slots_.size() - 1;
    std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.rank == NO_RANK) return NO_RANK;
      if (s.tag == tag && s.size == size && std::memcmp(arena_.data() + s.offset, data, size) == 0)
        return s.rank;
    }
  }
  Rank find(std::string_view bytes) const { return find(bytes.data(), bytes.size()); }

  std::size_t size() const { return count_; }

  static std::uint64_t hash(const char* data, std::size_t size);

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    Rank rank = NO_RANK;
  };
  void insert(std::uint32_t offset, std::uint32_t size, Rank rank);

  std::string arena_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::size_t max_token_size_ = 0;
};

}  // namespace quorvan
