// JSON extraction from a model's answer (fenced block, bare object, or the
// span between the first "{" and the last "}").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/phases/extract_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto value =
        quorvan::agent::extract_json(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)quorvan::dump_compact(value);
  } catch (const quorvan::agent::JsonExtractError&) {
  }
  return 0;
}
