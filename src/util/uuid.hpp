// Random identifiers.
#pragma once

#include <string>

namespace quorvan {

// A random version-4 UUID as 36-character lower-case hyphenated text.
std::string new_uuid4();

// `n` random lower-case hex digits (the first n of a fresh UUID's hex form).
std::string random_hex(std::size_t n);

}  // namespace quorvan
