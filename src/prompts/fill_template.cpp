/*
 * Walks the template once, copying text between placeholders; at each '{' it takes the text up to
 * the next '}' as a name and appends the first matching value, or else just the '{'.
 */
#include "prompts/prompts.hpp"

namespace quorvan::prompts {

std::string fill_template(std::string_view tmpl, const Substitutions& values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    std::size_t close = tmpl.find('}', open + 1);
    const std::string* replacement = nullptr;
    if (close != std::string_view::npos) {
      std::string_view name = tmpl.substr(open + 1, close - open - 1);
      for (const auto& [key, value] : values) {
        if (key == name) {
          replacement = &value;
          break;
        }
      }
    }
    if (replacement) {
      out += *replacement;
      i = close + 1;
    } else {
      // Only the '{' is consumed, so "{{x}" with x listed yields "{" followed by x's value.
      out += '{';
      i = open + 1;
    }
  }
  out.append(tmpl.substr(i));
  return out;
}

}  // namespace quorvan::prompts
