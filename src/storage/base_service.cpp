/*
 * Converts between JSON values and the compact text stored in JSON columns; the optional overloads
 * pass absence through unchanged.
 */
#include "storage/base_service.hpp"

namespace quorvan::storage {

std::string json_text(const ordered_json& value) {
  return dump_compact(value);
}

std::optional<std::string> json_text(const std::optional<ordered_json>& value) {
  if (!value) return std::nullopt;
  return dump_compact(*value);
}

ordered_json json_value(const std::string& text) {
  auto parsed = ordered_json::parse(text, nullptr, false);
  // Parsing without exceptions marks bad input as discarded, so text like abc comes back as the
  // JSON string "abc" rather than failing.
  if (parsed.is_discarded()) return ordered_json(text);
  return parsed;
}

std::optional<ordered_json> json_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return json_value(*text);
}

}  // namespace quorvan::storage
