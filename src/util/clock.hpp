// Time helpers.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quorvan {

// Local time formatted with strftime `format` (e.g. "%Y%m%d_%H%M%S").
std::string local_time_string(const char* format, std::chrono::system_clock::time_point when =
                                                      std::chrono::system_clock::now());

// Seconds on the steady clock, for intervals; injectable where tests need a
// clock of their own.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

}  // namespace quorvan
