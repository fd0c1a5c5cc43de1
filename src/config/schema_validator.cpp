#include "config/schema_validator.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace quorvan::config {

std::string SchemaViolation::path_text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    bool index = !path[i].empty() && path[i].find_first_not_of("0123456789") == std::string::npos;
    out += index ? path[i] : "'" + path[i] + "'";
  }
  return out + "]";
}

struct SchemaValidator::Compiled {
  valijson::Schema schema;
};

SchemaValidator::SchemaValidator(const ordered_json& schema) : compiled_(new Compiled) {
  // valijson's adapter works on plain json; key order does not matter here.
  const nlohmann::json plain_schema = nlohmann::json::parse(schema.dump());
  try {
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter schema_adapter(plain_schema);
    parser.populateSchema(schema_adapter, compiled_->schema);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("invalid configuration schema: ") + e.what());
  }
}

SchemaValidator::~SchemaValidator() = default;

namespace {

std::shared_ptr<const SchemaValidator> compiled_validator(const ordered_json& schema) {
  // The configuration is validated against the same schema at every load and
  // save: the compiled form is kept per schema text, so each schema is
  // compiled once per process.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const SchemaValidator>> compiled;
  const std::string key = schema.dump();
  {
    std::lock_guard lock(mutex);
    if (auto it = compiled.find(key); it != compiled.end()) return it->second;
  }
  auto validator = std::make_shared<const SchemaValidator>(schema);
  std::lock_guard lock(mutex);
  compiled.emplace(key, validator);
  return validator;
}

SchemaViolation to_violation(const valijson::ValidationResults::Error& error) {
  SchemaViolation v;
  v.message = error.description;
  for (const auto& part : error.context) {
    if (part == "<root>") continue;
    std::string p = part;
    if (p.size() >= 2 && p.front() == '[' && p.back() == ']') p = p.substr(1, p.size() - 2);
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    v.path.push_back(p);
  }
  return v;
}

}  // namespace

std::optional<SchemaViolation> validate_against_schema(const ordered_json& schema,
                                                       const ordered_json& instance) {
  return compiled_validator(schema)->validate(instance);
}

std::vector<SchemaViolation> schema_violations(const ordered_json& schema,
                                               const ordered_json& instance) {
  return compiled_validator(schema)->validate_all(instance);
}

std::vector<SchemaViolation> SchemaValidator::validate_all(const ordered_json& instance) const {
  const nlohmann::json plain_instance =
      nlohmann::json::parse(instance.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(plain_instance);
  if (validator.validate(compiled_->schema, target, &results)) return {};
  std::vector<valijson::ValidationResults::Error> errors;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) errors.push_back(error);
  std::vector<SchemaViolation> out;
  for (const auto& e : errors) {
    bool encloses_another = std::any_of(errors.begin(), errors.end(), [&](const auto& other) {
      return other.context.size() > e.context.size() &&
             std::equal(e.context.begin(), e.context.end(), other.context.begin());
    });
    if (!encloses_another) out.push_back(to_violation(e));
  }
  return out;
}

std::optional<SchemaViolation> SchemaValidator::validate(const ordered_json& instance) const {
  const nlohmann::json plain_instance =
      nlohmann::json::parse(instance.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  const valijson::Schema& parsed = compiled_->schema;
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(plain_instance);
  if (validator.validate(parsed, target, &results)) return std::nullopt;

  // Report the deepest error: valijson lists the enclosing failures first.
  valijson::ValidationResults::Error error, deepest;
  bool have = false;
  while (results.popError(error)) {
    if (!have || error.context.size() > deepest.context.size()) {
      deepest = error;
      have = true;
    }
  }
  return to_violation(deepest);
}

}  // namespace quorvan::config
