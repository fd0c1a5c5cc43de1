// Error values of the skill file operations. Reading, generating and writing
// skills never throw: they hand back a SkillResult holding the value or a
// SkillFileError whose message names the folder or file concerned.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorvan::skill {

enum class SkillErrorKind {
  kNotFound,         // a required file or folder does not exist
  kInvalidManifest,  // no front matter, bad name or description, unsafe name
  kYaml,             // the front matter is not acceptable YAML
  kValidation,       // a front-matter value has the wrong type
  kIo,               // the file system refused (read or write)
};

struct SkillFileError {
  SkillErrorKind kind;
  std::string message;
};

template <class T>
class SkillResult {
 public:
  SkillResult(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  SkillResult(SkillFileError error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const SkillFileError& error() const { return std::get<SkillFileError>(state_); }

 private:
  std::variant<T, SkillFileError> state_;
};

}  // namespace quorvan::skill
