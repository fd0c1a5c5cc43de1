// The process logger.
//
// One spdlog logger serves the whole process. Until `setup_logger` runs it
// writes warnings and worse to standard error, so that command output stays
// clean. `setup_logger` (effective once per process) replaces that with the
// console output (optional, coloured on a terminal) and the daily log file
// "app_<YYYY-MM-DD>.log" in the logs folder, rotated at local midnight, the
// finished file archived as zip, archives kept 30 days, written through a
// queue by a background thread.
//
// Line formats:
//   console  "YYYY-MM-DD HH:mm:ss | LEVEL    | module:function:line - message"
//   file     "YYYY-MM-DD HH:mm:ss.SSS | LEVEL    | module:function:line | message"
// The location comes from the QLOG_* macros below; calls made directly on the
// logger (get_logger()->info(...)) carry none and show "quorvan:?:0".
#pragma once

#include <spdlog/spdlog.h>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

struct LoggerOptions {
  std::optional<std::string> log_file;  // base file name; none means "app"
  std::string console_level = "DEBUG";
  std::string file_level = "INFO";
  std::string rotation = "00:00";     // "HH:MM": new file at that local time each day
  std::string retention = "30 days";  // "<n> days": archives older than that are deleted
  std::string compression = "zip";    // "zip", or "" to keep finished files as they are
  bool daily_separate = true;         // put the start date into the file name
  bool enable_console = false;        // also write to standard error
};

// Configures the outputs; only the first call in a process has an effect.
// Throws std::invalid_argument for an unknown level, rotation or retention.
std::shared_ptr<spdlog::logger> setup_logger(const LoggerOptions& options = {});

// The process-wide logger. `module` tags the caller for readability only; it
// is not part of the line formats.
std::shared_ptr<spdlog::logger> get_logger(std::string_view module = {});

// The logs folder.
std::filesystem::path get_logs_path();
// The logs folder joined with `file_name`, or with "app_<YYYY-MM-DD>.log"
// (today's local date) when none is given.
std::filesystem::path get_log_path(std::optional<std::string> file_name = std::nullopt);

// The level of a name ("DEBUG", "info", "WARNING", ...); nullopt when unknown.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view name);
// The level's display name: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "TRACE".
std::string_view log_level_name(spdlog::level::level_enum level);

// One formatted line (no newline) of `msg`; `colour` adds ANSI colours.
std::string format_console_line(const spdlog::details::log_msg& msg, bool colour);
std::string format_file_line(const spdlog::details::log_msg& msg);

// The file name setup uses for a base name and a date "YYYY-MM-DD".
std::string log_file_name(const std::optional<std::string>& base, bool daily_separate,
                          std::string_view date);

// Waits until queued file lines are written.
void flush_logger();

}  // namespace quorvan

#define QLOG_AT(level, ...)                                                               \
  ::quorvan::get_logger()->log(::spdlog::source_loc{__FILE__, __LINE__, __func__}, level, \
                               __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::spdlog::level::info, __VA_ARGS__)
#define QLOG_WARNING(...) QLOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG_AT(::spdlog::level::err, __VA_ARGS__)
#define QLOG_CRITICAL(...) QLOG_AT(::spdlog::level::critical, __VA_ARGS__)
