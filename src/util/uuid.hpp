// Random identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace quorvan {

// Fills `size` bytes from the kernel's random source (getrandom, else
// /dev/urandom). Throws std::runtime_error when neither is available.
void secure_random_bytes(unsigned char* data, std::size_t size);

// A random version-4 UUID as 36-character lower-case hyphenated text.
std::string new_uuid4();

// `n` random lower-case hex digits (the first n of a fresh UUID's hex form).
std::string random_hex(std::size_t n);

}  // namespace quorvan
