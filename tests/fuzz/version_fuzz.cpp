// Version parsing and comparison: a parsed version compares equal to itself
// and the comparison of two is antisymmetric.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/version.hpp"

using namespace quorvan::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t half = text.find('\n');
  auto a = parse_version(text.substr(0, half));
  auto b = half == std::string_view::npos ? a : parse_version(text.substr(half + 1));
  if (!a || !b) return 0;
  if (compare_versions(*a, *a) != std::strong_ordering::equal) __builtin_trap();
  if ((compare_versions(*a, *b) < 0) != (compare_versions(*b, *a) > 0)) __builtin_trap();
  return 0;
}
