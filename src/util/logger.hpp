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
// Every call through `get_logger()->info(...)` (and the QLOG_* macros below)
// carries the caller's file, function and line; only lines logged without a
// location show "quorvan:?:0".
#pragma once

#include <spdlog/spdlog.h>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvan {

// The format string of one logging call and the place the call is written.
// Built at compile time from a string literal, so the format is checked as
// fmt::format checks it, and the source location is the caller's.
template <class... Args>
struct LocatedFormat {
  template <class S>
  consteval LocatedFormat(const S& text,
                          std::source_location where = std::source_location::current())
      : format(text),
        where{where.file_name(), static_cast<int>(where.line()), where.function_name()} {}
  spdlog::format_string_t<Args...> format;
  spdlog::source_loc where;
};

// The process logger as `get_logger()` hands it out: spdlog's logging calls,
// each tagged with the caller's location, and the logger's other controls.
class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}
  const Logger* operator->() const { return this; }

  template <class... Args>
  void trace(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    logger_->log(f.where, spdlog::level::trace, f.format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    logger_->log(f.where, spdlog::level::debug, f.format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    logger_->log(f.where, spdlog::level::info, f.format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    logger_->log(f.where, spdlog::level::warn, f.format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    logger_->log(f.where, spdlog::level::err, f.format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void critical(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    logger_->log(f.where, spdlog::level::critical, f.format, std::forward<Args>(args)...);
  }
  // A call with an explicit location and level (the QLOG_* macros).
  template <class... Args>
  void log(spdlog::source_loc where, spdlog::level::level_enum level,
           spdlog::format_string_t<Args...> format, Args&&... args) const {
    logger_->log(where, level, format, std::forward<Args>(args)...);
  }

  spdlog::level::level_enum level() const { return logger_->level(); }
  void set_level(spdlog::level::level_enum level) const { logger_->set_level(level); }
  bool should_log(spdlog::level::level_enum level) const { return logger_->should_log(level); }
  std::vector<spdlog::sink_ptr>& sinks() const { return logger_->sinks(); }
  void flush() const { logger_->flush(); }
  const std::shared_ptr<spdlog::logger>& shared() const { return logger_; }
  operator std::shared_ptr<spdlog::logger>() const { return logger_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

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
// When the log file cannot be opened, one line on standard error says so and
// logging goes on to the console alone.
std::shared_ptr<spdlog::logger> setup_logger(const LoggerOptions& options = {});

// The process-wide logger. `module` tags the caller for readability only; it
// is not part of the line formats (the location of each call is).
Logger get_logger(std::string_view module = {});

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

// The level is checked before the arguments are evaluated, so a QLOG_* line
// whose level is off costs neither its arguments nor their formatting.
#define QLOG_AT(level, ...)                                                                     \
  do {                                                                                          \
    const ::quorvan::Logger qlog_logger_ = ::quorvan::get_logger();                             \
    if (qlog_logger_.should_log(level))                                                         \
      qlog_logger_.log(::spdlog::source_loc{__FILE__, __LINE__, __func__}, level, __VA_ARGS__); \
  } while (0)
#define QLOG_DEBUG(...) QLOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::spdlog::level::info, __VA_ARGS__)
#define QLOG_WARNING(...) QLOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG_AT(::spdlog::level::err, __VA_ARGS__)
#define QLOG_CRITICAL(...) QLOG_AT(::spdlog::level::critical, __VA_ARGS__)
