// JSON Schema validation of configuration mappings.
#pragma once

#include <memory>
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

// A schema compiled once, for validating many instances. Validation only
// reads the compiled schema, so one validator may serve several threads.
class SchemaValidator {
 public:
  // Throws std::runtime_error when the schema itself cannot be used.
  explicit SchemaValidator(const ordered_json& schema);
  ~SchemaValidator();
  SchemaValidator(const SchemaValidator&) = delete;
  SchemaValidator& operator=(const SchemaValidator&) = delete;

  // The first violation of `instance`, or nullopt when valid.
  std::optional<SchemaViolation> validate(const ordered_json& instance) const;
  // Every innermost violation (failures of enclosing objects that only
  // repeat an inner one are left out), in the validator's order.
  std::vector<SchemaViolation> validate_all(const ordered_json& instance) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The first violation of `instance` against `schema`, or nullopt when valid.
// Throws std::runtime_error when the schema itself cannot be used.
std::optional<SchemaViolation> validate_against_schema(const ordered_json& schema,
                                                       const ordered_json& instance);
// Every innermost violation of `instance` against `schema`.
std::vector<SchemaViolation> schema_violations(const ordered_json& schema,
                                               const ordered_json& instance);

}  // namespace quorvan::config
