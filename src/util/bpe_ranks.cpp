/*
 * Turns the text of a `.tiktoken` file into a RankTable and keeps a memory-mapped binary copy of
 * it. `parse` decodes each line's base64 token into one arena and fills an open-addressing slot
 * array. `write_binary` dumps header, slots and arena as they lie in memory, and `map_binary`
 * checks such a file and points a table straight into the mapping. `load_cached` hashes the
 * source, maps the binary copy named by that hash, or else parses and writes it. Whether the slots
 * and arena live in heap vectors or in a file mapping, `storage_` holds the one shared owner.
 */
#include "util/bpe_ranks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdio>
#include <stdexcept>

#include "util/files.hpp"
#include "util/logger.hpp"

namespace quorvan {

namespace {

// Each byte maps to its 6-bit value, and any byte outside the alphabet maps to -1; being
// constexpr, the table is built at compile time.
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
  // Every character adds 6 bits, and a byte is emitted whenever 8 are pending: for "TQ==", T=19
  // and Q=16 give 12 bits, emitting (1232>>4)&0xFF = 77 ('M'); the 4 leftover bits are dropped.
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
  // Once a '=' appears, only '=' may follow it.
  for (; i < in.size(); ++i)
    if (in[i] != '=') return false;
  return true;
}

// Final avalanche step shared by byte_hash and content_hash.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 29;
  return h;
}

// A read-only mapping of a whole file, unmapped with its last owner.
class FileMapping {
 public:
  // nullptr when the file cannot be opened or mapped; `size` receives its size.
  static std::shared_ptr<const FileMapping> open(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::shared_ptr<FileMapping> mapping;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      auto size = static_cast<std::size_t>(st.st_size);
      // A zero-length mmap fails, so an empty regular file gets a mapping with no address, and
      // bytes() then yields an empty view.
      void* addr = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
      if (size == 0 || addr != MAP_FAILED) {
        mapping = std::make_shared<FileMapping>();
        mapping->addr_ = size ? addr : nullptr;
        mapping->size_ = size;
      }
    }
    ::close(fd);
    return mapping;
  }
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() {
    if (addr_) ::munmap(addr_, size_);
  }
  std::string_view bytes() const { return {static_cast<const char*>(addr_), addr_ ? size_ : 0}; }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

// Layout of the binary form: this header, the slots, the arena.
struct BinaryHeader {
  char magic[8];
  std::uint32_t version;
  // Recorded so that a file written with a different Slot layout is refused.
  std::uint32_t slot_bytes;
  std::uint64_t source_size;
  std::uint64_t source_hash;
  std::uint64_t count;
  std::uint64_t max_token_size;
  std::uint64_t slot_count;
  std::uint64_t arena_size;
};
// With no padding, the slots start exactly 64 bytes into the file, and map_binary relies on that
// offset.
static_assert(sizeof(BinaryHeader) == 64);
constexpr char BINARY_MAGIC[8] = {'Q', 'V', 'R', 'A', 'N', 'K', 'S', '\0'};
constexpr std::uint32_t BINARY_VERSION = 2;

std::string hex64(std::uint64_t value) {
  char buf[17];
  // Sixteen lowercase hex digits, used in the cache file name.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace

// The slots and arena of a parsed table.
struct RankTable::Storage {
  std::vector<Slot> slots;
  std::string arena;
};

namespace {

// A hash of a short byte string (the tail of content_hash).
std::uint64_t byte_hash(const char* data, std::size_t size) {
  // The size is folded into the seed because the tail word is zero-padded, so "a" and "a\0" would
  // otherwise hash alike.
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

}  // namespace

bool RankTable::insert_slot(std::vector<Slot>& slots, const std::string& arena,
                            std::uint32_t offset, std::uint32_t size, Rank rank) {
  // The slot count must be a power of two, which parse guarantees.
  const std::size_t mask = slots.size() - 1;
  const char* token = arena.data() + offset;
  const std::uint64_t key = key_of(token, size);
  const std::uint64_t tail = size > 8 ? load64(token + size - 8) : 0;
  // Token sizes are at least 1 and ranks are at most MAX_RANK, so a filled slot's size_rank is
  // never 0 and can never be taken for an empty one.
  const std::uint32_t size_rank = size | rank << 8;
  // Linear probing; an empty slot is always reached because the table is at most half full.
  for (std::size_t i = static_cast<std::size_t>(mix_key(key, tail, size)) & mask;;
       i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.size_rank == 0) {
      s = Slot{key, offset, size_rank};
      return true;
    }
    if ((s.size_rank & 0xFFu) == size && std::memcmp(arena.data() + s.offset, token, size) == 0) {
      s.size_rank = size_rank;  // a repeated token keeps its last rank
      return false;
    }
  }
}

RankTable RankTable::parse(std::string_view contents) {
  RankTable table;
  auto storage = std::make_shared<Storage>();
  std::size_t lines = 0;
  // Each token takes one line, so counting newlines (plus one for a last line without one) bounds
  // the entry count; for example, 100,000 lines need 200,002 and get 262,144 slots.
  for (char c : contents) lines += (c == '\n');
  std::size_t capacity = 16;
  while (capacity < (lines + 1) * 2) capacity <<= 1;
  storage->slots.resize(capacity);
  // Decoded bytes are fewer than their base64 text, so this reserve holds the whole arena.
  storage->arena.reserve(contents.size());

  // Tokens go into the slots only after every line has parsed, in file order, so a repeated token
  // ends with the rank of its last line.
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
    // CRLF line ends are accepted, and blank lines are skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size())
      throw std::runtime_error("malformed rank line " + std::to_string(line_no));
    std::uint64_t rank = 0;
    for (char c : line.substr(space + 1)) {
      // Throwing as soon as the value passes NO_RANK keeps the next multiplication far from 64-bit
      // overflow.
      if (c < '0' || c > '9' || rank > NO_RANK)
        throw std::runtime_error("malformed rank on line " + std::to_string(line_no));
      rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (rank > MAX_RANK)
      throw std::runtime_error("rank too large on line " + std::to_string(line_no));
    std::size_t offset = storage->arena.size();
    // An empty token is refused, because with rank 0 its slot would read as empty.
    if (!decode_base64(line.substr(0, space), storage->arena) || storage->arena.size() == offset)
      throw std::runtime_error("malformed token on line " + std::to_string(line_no));
    std::size_t size = storage->arena.size() - offset;
    // The size must fit the 8 low bits of size_rank.
    if (size > MAX_TOKEN_BYTES)
      throw std::runtime_error("token too long on line " + std::to_string(line_no));
    spans.emplace_back(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size));
    ranks.push_back(static_cast<Rank>(rank));
    if (size > table.max_token_size_) table.max_token_size_ = size;
  }
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [offset, size] = spans[i];
    if (insert_slot(storage->slots, storage->arena, offset, size, ranks[i])) ++table.count_;
  }
  // Moving the shared_ptr leaves the vectors where they are, so these pointers stay valid.
  table.slots_ = storage->slots.data();
  table.slot_mask_ = storage->slots.size() - 1;
  table.arena_ = storage->arena.data();
  table.arena_size_ = storage->arena.size();
  table.storage_ = std::move(storage);
  return table;
}

RankTable RankTable::load(const std::filesystem::path& file) {
  std::string contents = read_text_file(file);
  try {
    return parse(contents);
  } catch (const std::exception& e) {
    // The parse error is rethrown prefixed with the file name.
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

std::uint64_t RankTable::content_hash(std::string_view bytes) {
  // Four independent lanes keep the multiplier busy on multi-megabyte files.
  std::uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                            0x27D4EB2F165667C5ULL};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // Whole 32-byte blocks feed the four lanes one word each; memcpy allows unaligned input.
  while (left >= 32) {
    for (auto& lane : lanes) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      lane = (lane ^ w) * 0xbf58476d1ce4e5b9ULL;
      lane ^= lane >> 31;
      p += 8;
    }
    left -= 32;
  }
  // The tail of fewer than 32 bytes and the total size go into one word, which then absorbs the
  // lanes in order.
  std::uint64_t h = byte_hash(p, left) ^ (bytes.size() * 0xff51afd7ed558ccdULL);
  for (auto lane : lanes) h = mix(h ^ lane) * 0x94d049bb133111ebULL;
  return mix(h);
}

void RankTable::write_binary(const std::filesystem::path& out, std::uint64_t source_size,
                             std::uint64_t source_hash) const {
  BinaryHeader header{};
  std::memcpy(header.magic, BINARY_MAGIC, sizeof header.magic);
  header.version = BINARY_VERSION;
  header.slot_bytes = sizeof(Slot);
  header.source_size = source_size;
  header.source_hash = source_hash;
  header.count = count_;
  header.max_token_size = max_token_size_;
  header.slot_count = slot_mask_ + 1;
  header.arena_size = arena_size_;
  std::string bytes;
  // The file is header, then slots, then arena, byte for byte as in memory; map_binary expects
  // exactly this order.
  bytes.reserve(sizeof header + header.slot_count * sizeof(Slot) + arena_size_);
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(slots_), header.slot_count * sizeof(Slot));
  bytes.append(arena_, arena_size_);
  write_file_atomic(out, bytes);
}

std::optional<RankTable> RankTable::map_binary(const std::filesystem::path& file,
                                               std::uint64_t source_size,
                                               std::uint64_t source_hash) {
  // Slots are written in native byte order, so only a little-endian host can read them back
  // unchanged.
  static_assert(std::endian::native == std::endian::little, "the binary form is little-endian");
  auto mapping = FileMapping::open(file);
  if (!mapping) return std::nullopt;
  std::string_view bytes = mapping->bytes();
  BinaryHeader h{};
  // Any mismatch means the file is rebuilt by the caller, not reported as an error.
  if (bytes.size() < sizeof h) return std::nullopt;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, BINARY_MAGIC, sizeof h.magic) != 0 || h.version != BINARY_VERSION ||
      h.slot_bytes != sizeof(Slot) || h.source_size != source_size || h.source_hash != source_hash)
    return std::nullopt;
  // Sizes that could not come from `write_binary` mark a damaged file.
  const std::uint64_t max_slots = bytes.size() / sizeof(Slot);
  // A power-of-two count lets the mask stand in for modulo, and count < slot_count leaves an empty
  // slot so every probe ends; the arena stays addressable by 32-bit offsets, and the total size
  // must match exactly.
  if (h.slot_count == 0 || !std::has_single_bit(h.slot_count) || h.slot_count > max_slots ||
      h.count >= h.slot_count || h.arena_size > NO_RANK || h.max_token_size > h.arena_size ||
      h.max_token_size > MAX_TOKEN_BYTES ||
      bytes.size() != sizeof h + h.slot_count * sizeof(Slot) + h.arena_size)
    return std::nullopt;
  RankTable table;
  // A page-aligned mapping plus 64 bytes keeps the slots 8-byte aligned.
  table.slots_ = reinterpret_cast<const Slot*>(bytes.data() + sizeof h);
  table.slot_mask_ = static_cast<std::size_t>(h.slot_count - 1);
  table.arena_ = bytes.data() + sizeof h + h.slot_count * sizeof(Slot);
  table.arena_size_ = static_cast<std::size_t>(h.arena_size);
  table.count_ = static_cast<std::size_t>(h.count);
  table.max_token_size_ = static_cast<std::size_t>(h.max_token_size);
  // The table takes over the mapping, so the slot and arena pointers live exactly as long as it
  // does.
  table.storage_ = std::move(mapping);
  return table;
}

RankTable RankTable::load_cached(const std::filesystem::path& file,
                                 const std::filesystem::path& cache_dir) {
  // The source is mapped only to hash it without copying; if it cannot be opened, load throws the
  // readable error.
  auto source = FileMapping::open(file);
  if (!source) return load(file);  // reports why it cannot be read
  std::string_view contents = source->bytes();
  std::uint64_t source_hash = content_hash(contents);
  std::filesystem::path binary =
      cache_dir / (file.stem().string() + "-" + hex64(source_hash) + ".ranks");
  if (auto mapped = map_binary(binary, contents.size(), source_hash)) return std::move(*mapped);

  RankTable table;
  try {
    table = parse(contents);
  } catch (const std::exception& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
  try {
    // Any failure to create the folder or write the copy is only logged at debug level, and the
    // parsed table is still returned.
    std::filesystem::create_directories(cache_dir);
    table.write_binary(binary, contents.size(), source_hash);
  } catch (const std::exception& e) {
    get_logger()->debug("Rank table cache not written: {}", e.what());
  }
  return table;
}

}  // namespace quorvan
