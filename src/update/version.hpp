// Version identifiers in the PEP 440 form (epoch, release, pre-, post- and
// development releases, local label), parsed with the standard's accepted
// spellings and ordered as the standard orders them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::update {

struct Version {
  enum class PreKind { alpha = 0, beta = 1, rc = 2 };
  struct Pre {
    PreKind kind = PreKind::alpha;
    std::uint64_t number = 0;
  };
  // One part of a local label: numbers sort after words and among themselves
  // by value.
  struct LocalPart {
    bool numeric = false;
    std::uint64_t number = 0;
    std::string text;
  };

  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> release;
  std::optional<Pre> pre;
  std::optional<std::uint64_t> post;
  std::optional<std::uint64_t> dev;
  std::vector<LocalPart> local;

  // The normalised text ("1!2.0rc1.post3.dev4+ubuntu.1").
  std::string to_string() const;
};

// Parses a version identifier; nullopt when `text` is not one.
std::optional<Version> parse_version(std::string_view text);

// The standard's ordering (trailing zeros of the release ignored).
std::strong_ordering compare_versions(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) {
  return compare_versions(a, b) == 0;
}
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare_versions(a, b);
}

}  // namespace quorvan::update
