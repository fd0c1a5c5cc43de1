// Reading the JSON object out of a model answer that may wrap it in prose or
// a fenced block.
#pragma once

#include <stdexcept>
#include <string_view>

#include "util/json_util.hpp"

namespace quorvan::agent {

// No object in the text, or the candidate is not valid JSON.
class JsonExtractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON object of `text` (trimmed first), taken from the first candidate
// that applies:
//   1. a fenced block "```" (optionally "json"), white space, then an object
//      from "{" to the first "}" followed by optional white space and "```";
//   2. the whole text, when it starts with "{";
//   3. the span from the first "{" to the last "}".
// Throws JsonExtractError "No JSON object found in: <first 200 characters>"
// when none applies, or with the parser's message when the candidate does
// not parse; no later candidate is tried.
ordered_json extract_json(std::string_view text);

}  // namespace quorvan::agent
