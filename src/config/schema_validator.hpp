// JSON Schema validation of configuration mappings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::config {

struct SchemaViolation {
  std::string message;            // what is wrong
  std::vector<std::string> path;  // keys and indexes leading to the value
  // "['llm', 'active_profile']"
  std::string path_text() const;
};

// The first violation of `instance` against `schema`, or nullopt when valid.
// Throws std::runtime_error when the schema itself cannot be used.
std::optional<SchemaViolation> validate_against_schema(const ordered_json& schema,
                                                       const ordered_json& instance);

}  // namespace quorvan::config
