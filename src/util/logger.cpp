/*
 * Builds the program's single spdlog logger. Before setup it writes warnings and worse to standard
 * error; setup_logger then replaces its sinks once, with a console sink and a
 * DailyArchiveFileSink. Both sinks format each message the same way: local time, padded level
 * name, a module:function:line location and the text with URL user info stripped, with the file
 * form adding milliseconds. The console sink hides and restores any ConsoleLine registered through
 * set_console_line around each write, and flush_logger drains the file sink's queue. Shared state
 * lives in function-local statics guarded by mutexes.
 */
#include "util/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "util/console_line.hpp"
#include "util/log_file_sink.hpp"
#include "util/paths.hpp"
#include "util/private_files.hpp"
#include "util/url_userinfo.hpp"

namespace quorvan {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr const char* RESET = "\033[0m";
constexpr const char* GREEN = "\033[32m";
constexpr const char* CYAN = "\033[36m";

const char* level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\033[36;1m";
    case spdlog::level::debug:
      return "\033[34;1m";
    case spdlog::level::info:
      return "\033[1m";
    case spdlog::level::warn:
      return "\033[33;1m";
    case spdlog::level::err:
      return "\033[31;1m";
    case spdlog::level::critical:
      return "\033[41;1m";
    default:
      return "";
  }
}

std::string local_time(Clock::time_point t, const char* format, bool millis) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit the 64-byte buffer, which gives an empty
  // string here.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  std::string out(buf, n);
  if (millis) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder is negative for times before the epoch: -1 ms gives -1 here and 999 after the
    // correction.
    if (ms < 0) ms += 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
  }
  return out;
}

// The bare name of a function: "__func__" names pass through; a full
// signature ("void quorvan::llm::LLMClient::_load_config()") gives the name
// before its parameters, without scope or template arguments.
std::string_view bare_function_name(const char* name) {
  if (!name || !*name) return "?";
  std::string_view f = name;
  // The first "(" ends the name: "void quorvan::llm::LLMClient::_load_config()" becomes "void
  // quorvan::llm::LLMClient::_load_config", and then "_load_config" once the text up to the last
  // "::" is removed.
  if (auto paren = f.find('('); paren != std::string_view::npos && paren > 0)
    f = f.substr(0, paren);
  // Trailing template arguments are removed by walking back to the matching "<" and counting
  // nested pairs: "void ns::f<std::pair<int, int>>" becomes "void ns::f".
  if (!f.empty() && f.back() == '>') {
    int depth = 0;
    for (std::size_t i = f.size(); i-- > 0;) {
      if (f[i] == '>') ++depth;
      if (f[i] == '<' && --depth == 0) {
        f = f.substr(0, i);
        break;
      }
    }
  }
  if (auto colon = f.rfind("::"); colon != std::string_view::npos) f.remove_prefix(colon + 2);
  // A remaining space separates a return type from a name that has no scope, as in "int main".
  if (auto space = f.rfind(' '); space != std::string_view::npos) f.remove_prefix(space + 1);
  return f.empty() ? std::string_view("?") : f;
}

// "<module>:<function>:<line>", the module being the source path below src/
// without its extension, dotted ("util.debug_trace").
std::string location(const spdlog::details::log_msg& msg) {
  // Messages logged without a source location get a fixed placeholder location.
  if (msg.source.empty()) return "quorvan:?:0";
  std::string_view file = msg.source.filename;
  // With "/build/src/util/debug_trace.cpp", the path below the last "/src/" is kept, giving
  // "util.debug_trace" once the extension is dropped and slashes become dots; a path without
  // "/src/" keeps only its file name.
  if (auto at = file.rfind("/src/"); at != std::string_view::npos)
    file.remove_prefix(at + 5);
  else if (auto slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  if (auto dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  std::string module(file);
  for (char& c : module)
    if (c == '/') c = '.';
  return module + ":" + std::string(bare_function_name(msg.source.funcname)) + ":" +
         std::to_string(msg.source.line);
}

std::string padded_level(spdlog::level::level_enum level) {
  std::string name(log_level_name(level));
  // Levels are padded to eight characters, the length of "CRITICAL", so the columns after them
  // line up.
  if (name.size() < 8) name.append(8 - name.size(), ' ');
  return name;
}

// The line drawn in place on standard error, if any (console_line.hpp).
struct ConsoleLineSlot {
  std::mutex mutex;
  ConsoleLine* line = nullptr;
};

ConsoleLineSlot& console_line_slot() {
  static ConsoleLineSlot slot;
  return slot;
}

// Standard error, formatted with the console line format.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_console_line(msg, colour_);
    line.push_back('\n');
    ConsoleLineSlot& slot = console_line_slot();
    // The slot mutex is held across hide, write and restore, so set_console_line cannot swap the
    // line mid-write and two writes cannot interleave with its redraw.
    std::lock_guard lock(slot.mutex);
    if (slot.line) slot.line->hide();
    std::fwrite(line.data(), 1, line.size(), stderr);
    // stderr is flushed before restore so the log line appears before the in-place line is
    // redrawn.
    std::fflush(stderr);
    if (slot.line) slot.line->restore();
  }
  void flush_() override { std::fflush(stderr); }

 private:
  bool colour_;
};

}  // namespace

void set_console_line(ConsoleLine* line) {
  ConsoleLineSlot& slot = console_line_slot();
  std::lock_guard lock(slot.mutex);
  // A null pointer turns off the hide and restore steps.
  slot.line = line;
}

namespace {

struct LoggerState {
  std::mutex mutex;
  bool configured = false;
  std::shared_ptr<DailyArchiveFileSink> file_sink;
  std::shared_ptr<spdlog::sinks::sink> console_sink;
};

LoggerState& state() {
  static LoggerState s;
  return s;
}

bool stderr_exists() {
  // F_GETFD fails when descriptor 2 is closed, and in that case no console sink is added.
  return fcntl(STDERR_FILENO, F_GETFD) != -1;
}

bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  // A non-empty NO_COLOR turns colour off even on a terminal.
  if (no_color && *no_color) return false;
  return isatty(STDERR_FILENO) == 1;
}

spdlog::level::level_enum require_level(const std::string& name) {
  auto level = parse_log_level(name);
  // Unknown names throw, so setup_logger stops before changing any sink.
  if (!level) throw std::invalid_argument("unknown log level: " + name);
  return *level;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view name) {
  // Matching ignores ASCII case, so "warn" and "WARNING" both give warn.
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "TRACE") return spdlog::level::trace;
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL") return spdlog::level::critical;
  return std::nullopt;
}

std::string_view log_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      // Levels outside the six named ones, such as off, are shown as "OFF".
      return "OFF";
  }
}

std::string format_console_line(const spdlog::details::log_msg& msg, bool colour) {
  std::string time = local_time(msg.time, "%Y-%m-%d %H:%M:%S", false);
  // The text passes through strip_url_userinfo before it is written, in both the console and the
  // file form.
  const std::string text = strip_url_userinfo({msg.payload.data(), msg.payload.size()});
  if (!colour)
    return time + " | " + padded_level(msg.level) + " | " + location(msg) + " - " +
           std::string(text);
  const char* lc = level_colour(msg.level);
  return std::string(GREEN) + time + RESET + " | " + lc + padded_level(msg.level) + RESET + " | " +
         CYAN + location(msg) + RESET + " - " + lc + std::string(text) + RESET;
}

std::string format_file_line(const spdlog::details::log_msg& msg) {
  // The file form adds milliseconds and puts " | " before the text, where the console form uses "
  // - ".
  return local_time(msg.time, "%Y-%m-%d %H:%M:%S", true) + " | " + padded_level(msg.level) + " | " +
         location(msg) + " | " + strip_url_userinfo({msg.payload.data(), msg.payload.size()});
}

std::string log_file_name(const std::optional<std::string>& base, bool daily_separate,
                          std::string_view date) {
  // Without daily_separate, the base name is used as given, or "app.log" when there is none.
  if (!daily_separate) return base ? *base : std::string("app.log");
  if (!base) return "app_" + std::string(date) + ".log";
  std::string stem = *base;
  // The last extension is dropped before the date is added, so "server.log" gives "server_D.log";
  // a name starting with its only dot, such as ".hidden", keeps it and gives ".hidden_D.log".
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  return stem + "_" + std::string(date) + ".log";
}

// The module argument is ignored. Every caller shares one logger, created on the first call with a
// standard-error sink that shows warnings and worse as "<level>: <text>".
Logger get_logger(std::string_view /*module*/) {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> logger;
  std::call_once(once, [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    sink->set_pattern("%^%l%$: %v");
    sink->set_level(spdlog::level::warn);
    logger = std::make_shared<spdlog::logger>("quorvan", sink);
    logger->set_level(spdlog::level::warn);
  });
  return Logger(logger);
}

fs::path get_logs_path() {
  return PathManager::get_logs_dir();
}

fs::path get_log_path(std::optional<std::string> file_name) {
  if (file_name) return get_logs_path() / *file_name;
  // Without a name, the path is the logs folder plus "app_" and today's local date.
  return get_logs_path() / ("app_" + local_time(Clock::now(), "%Y-%m-%d", false) + ".log");
}

std::shared_ptr<spdlog::logger> setup_logger(const LoggerOptions& options) {
  auto logger = get_logger();
  LoggerState& s = state();
  std::lock_guard lock(s.mutex);
  // Only the first call configures the logger; later calls return it unchanged, whatever options
  // they pass.
  if (s.configured) return logger;

  // Levels, rotation and retention are all parsed before the sinks are cleared, so a bad option
  // throws with the default sink still in place.
  auto console_level = require_level(options.console_level);
  auto file_level = require_level(options.file_level);
  RotationPolicy policy;
  parse_rotation(options.rotation, policy);
  parse_retention(options.retention, policy);
  policy.zip = options.compression == "zip";

  // Removes the initial standard-error sink; the console sink below replaces it when wanted.
  logger->sinks().clear();
  fs::path folder = get_logs_path();
  try {
    create_private_directories(folder);
  } catch (const std::exception&) {
    // the file sink reports what it cannot open
  }
  const auto now = Clock::now();
  fs::path file = folder / log_file_name(options.log_file, options.daily_separate,
                                         local_time(now, "%Y-%m-%d", false));

  // The file sink is given the same `now` that dated the file name, so its first period starts at
  // setup.
  auto file_sink = std::make_shared<DailyArchiveFileSink>(file, policy, now);
  std::optional<std::string> file_failure = file_sink->open_failure();
  if (file_failure) {
    std::fprintf(stderr, "Log file %s cannot be opened (%s); logging to the console only\n",
                 file.c_str(), file_failure->c_str());
    // A sink that failed to open is dropped, and the console sink is then added even if
    // enable_console is false.
    file_sink.reset();
  }

  // The logger's own level is the lowest of its sink levels, since spdlog discards a message below
  // the logger level before any sink sees it.
  auto min_level = file_sink ? file_level : console_level;
  if ((options.enable_console || !file_sink) && stderr_exists()) {
    auto console = std::make_shared<ConsoleSink>(colour_wanted());
    console->set_level(console_level);
    logger->sinks().push_back(console);
    s.console_sink = console;
    min_level = std::min(min_level, console_level);
  }
  if (file_sink) {
    s.file_sink = file_sink;
    s.file_sink->set_level(file_level);
    logger->sinks().push_back(s.file_sink);
    // Old archives are pruned once at startup, not only at the first rotation.
    remove_expired_archives(file, now, policy.retention_days);
  }
  logger->set_level(min_level);

  // These lines already go through the sinks just installed.
  QLOG_INFO("Logger initialized");
  QLOG_INFO("Log directory: {}", folder.string());
  if (file_failure) {
    QLOG_WARNING("Log file unavailable: {} ({})", file.string(), *file_failure);
  } else {
    QLOG_INFO("Log file: {}", file.string());
  }
  QLOG_INFO("Console level: {}, File level: {}", options.console_level, options.file_level);
  QLOG_INFO("Rotation: {}, Retention: {}", options.rotation, options.retention);
  // configured is set last, while the state mutex is still held.
  s.configured = true;
  return logger;
}

void set_console_level(spdlog::level::level_enum level) {
  std::lock_guard lock(state().mutex);
  // Has no effect until setup_logger has added a console sink.
  if (state().console_sink) state().console_sink->set_level(level);
}

void flush_logger() {
  std::shared_ptr<DailyArchiveFileSink> sink;
  {
    std::lock_guard lock(state().mutex);
    // The sink is copied out and the mutex released before flushing, since flush can block until
    // the worker has written its queue.
    sink = state().file_sink;
  }
  if (sink) sink->flush();
  std::fflush(stderr);
}

}  // namespace quorvan
