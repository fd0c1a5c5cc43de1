#include "util/logger.hpp"

#include <mutex>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace quorvan {

std::shared_ptr<spdlog::logger> get_logger() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> logger;
  std::call_once(once, [] {
    logger = spdlog::stderr_color_mt("quorvan");
    logger->set_level(spdlog::level::warn);
    logger->set_pattern("%^%l%$: %v");
  });
  return logger;
}

}  // namespace quorvan
