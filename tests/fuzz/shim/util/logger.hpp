// Stand-in for util/logger.hpp in the fuzz build: clang 14 with libstdc++ 12
// has no std::source_location, which the real logger's call sites use. Log
// calls of the fuzzed code compile against this silent logger instead.
#pragma once

#include <memory>

namespace quorvan {

class FuzzLogger {
 public:
  template <class... Args>
  void trace(Args&&...) {}
  template <class... Args>
  void debug(Args&&...) {}
  template <class... Args>
  void info(Args&&...) {}
  template <class... Args>
  void warn(Args&&...) {}
  template <class... Args>
  void error(Args&&...) {}
};

inline std::shared_ptr<FuzzLogger> get_logger() {
  static const auto logger = std::make_shared<FuzzLogger>();
  return logger;
}

}  // namespace quorvan
