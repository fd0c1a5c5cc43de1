// The process logger. Until setup_logger runs, lines go to standard error at
// warning level so that command output stays clean.
#pragma once

#include <memory>
#include <spdlog/spdlog.h>

namespace quorvan {

std::shared_ptr<spdlog::logger> get_logger();

}  // namespace quorvan
