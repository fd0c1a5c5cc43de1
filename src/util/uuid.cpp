#include "util/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quorvan {

// The kernel's generator directly: a process that needs a handful of ids does
// not pay for seeding a user-space generator.
void secure_random_bytes(unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == size) return;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (urandom.read(reinterpret_cast<char*>(data + done), static_cast<std::streamsize>(size - done)))
    return;
  throw std::runtime_error("No secure random source available");
}

std::string new_uuid4() {
  std::array<unsigned char, 16> b{};
  try {
    secure_random_bytes(b.data(), b.size());
  } catch (const std::runtime_error&) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string random_hex(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    for (char c : new_uuid4()) {
      if (c != '-') out += c;
    }
  }
  return out.substr(0, n);
}

}  // namespace quorvan
