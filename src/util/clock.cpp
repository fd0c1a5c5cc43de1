/*
 * Formats a time point as local time and reads the steady clock in seconds.
 */
#include "util/clock.hpp"

#include <ctime>

namespace quorvan {

std::string local_time_string(const char* format, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text would not fit in 127 characters, which then yields an empty
  // string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace quorvan
