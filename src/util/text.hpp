// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace quorvan {

// `text` without leading and trailing white space (ASCII white space and the
// Unicode space characters: NBSP, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, U+0085).
std::string strip_whitespace(std::string_view text);

// `text` without leading and trailing ASCII white space (space, \t \n \r \f \v).
std::string trim_ascii(std::string_view text);

// `text` with ASCII letters lower-cased; other bytes unchanged.
std::string to_lower_ascii(std::string_view text);

}  // namespace quorvan
