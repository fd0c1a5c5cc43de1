#include "util/bpe_ranks.hpp"

#include <array>
#include <stdexcept>

#include "util/files.hpp"

namespace quorvan {

namespace {

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto BASE64 = make_base64_table();

// Appends the decoded bytes of one base64 field; false when it is malformed.
bool decode_base64(std::string_view in, std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = BASE64[static_cast<unsigned char>(in[i])];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  for (; i < in.size(); ++i)
    if (in[i] != '=') return false;
  return true;
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 29;
  return h;
}

}  // namespace

std::uint64_t RankTable::hash(const char* data, std::size_t size) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (size * 0xff51afd7ed558ccdULL);
  while (size >= 8) {
    std::uint64_t w;
    std::memcpy(&w, data, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    data += 8;
    size -= 8;
  }
  if (size > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, data, size);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
  }
  return mix(h);
}

void RankTable::insert(std::uint32_t offset, std::uint32_t size, Rank rank) {
  std::uint64_t h = hash(arena_.data() + offset, size);
  std::size_t mask = slots_.size() - 1;
  std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.rank == NO_RANK) {
      s = Slot{tag, offset, size, rank};
      ++count_;
      return;
    }
    if (s.tag == tag && s.size == size &&
        std::memcmp(arena_.data() + s.offset, arena_.data() + offset, size) == 0) {
      s.rank = rank;  // a repeated token keeps its last rank
      return;
    }
  }
}

RankTable RankTable::parse(std::string_view contents) {
  RankTable table;
  std::size_t lines = 0;
  for (char c : contents) lines += (c == '\n');
  std::size_t capacity = 16;
  while (capacity < (lines + 1) * 2) capacity <<= 1;
  table.slots_.resize(capacity);
  table.arena_.reserve(contents.size());

  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset, size
  std::vector<Rank> ranks;
  spans.reserve(lines + 1);
  ranks.reserve(lines + 1);
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < contents.size()) {
    std::size_t end = contents.find('\n', pos);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size())
      throw std::runtime_error("malformed rank line " + std::to_string(line_no));
    std::uint64_t rank = 0;
    for (char c : line.substr(space + 1)) {
      if (c < '0' || c > '9' || rank > NO_RANK)
        throw std::runtime_error("malformed rank on line " + std::to_string(line_no));
      rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (rank >= NO_RANK)
      throw std::runtime_error("rank too large on line " + std::to_string(line_no));
    std::size_t offset = table.arena_.size();
    if (!decode_base64(line.substr(0, space), table.arena_) || table.arena_.size() == offset)
      throw std::runtime_error("malformed token on line " + std::to_string(line_no));
    std::size_t size = table.arena_.size() - offset;
    spans.emplace_back(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size));
    ranks.push_back(static_cast<Rank>(rank));
    if (size > table.max_token_size_) table.max_token_size_ = size;
  }
  for (std::size_t i = 0; i < spans.size(); ++i)
    table.insert(spans[i].first, spans[i].second, ranks[i]);
  return table;
}

RankTable RankTable::load(const std::filesystem::path& file) {
  std::string contents = read_text_file(file);
  try {
    return parse(contents);
  } catch (const std::exception& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

}  // namespace quorvan
