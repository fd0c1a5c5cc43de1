// The configuration reader and the masking of what it read: an error never
// quotes the input, and masked output never holds a secret's value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/masking.hpp"
#include "util/json_bounds.hpp"
#include "util/json_util.hpp"

using namespace quorvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ordered_json value;
  try {
    value = parse_json_text(text, "config.json");
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    if (message.find("last read") != std::string::npos) __builtin_trap();
    return 0;
  }
  const ordered_json masked = config::mask_secrets(value);
  (void)dump_pretty(masked);
  if (value.is_object()) {
    for (const auto& [key, item] : masked.items()) {
      if (config::is_secret_key(key) && item.is_string() && !item.get<std::string>().empty() &&
          item != config::MASKED_VALUE) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
