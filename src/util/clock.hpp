// Time helpers.
#pragma once

#include <chrono>
#include <string>

namespace quorvan {

// Local time formatted with strftime `format` (e.g. "%Y%m%d_%H%M%S").
std::string local_time_string(const char* format, std::chrono::system_clock::time_point when =
                                                      std::chrono::system_clock::now());

}  // namespace quorvan
