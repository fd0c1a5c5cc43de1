// The daily log file: lines are queued by the callers and written by one
// background thread, so no caller waits for the disk and lines never
// interleave. At the rotation time of day the finished file is archived (zip
// by default) beside it and writing continues in a fresh file of the same
// name; archives older than the retention are deleted at each rotation.
//
// Archive names: "<stem>.<YYYY-MM-DD>.log.zip", the date being the local day
// the archived lines started on ("app_2024-05-01.2024-05-03.log.zip"); a
// ".<n>" is added before ".log" when that name is taken.
#pragma once

#include <spdlog/sinks/sink.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvan {

struct RotationPolicy {
  int hour = 0;  // local time of day at which a new file starts
  int minute = 0;
  int retention_days = 30;
  bool zip = true;
};

// Parses "HH:MM" and "<n> days"/"<n> day"; throw std::invalid_argument.
void parse_rotation(std::string_view text, RotationPolicy& policy);
void parse_retention(std::string_view text, RotationPolicy& policy);

// The first local time after `after` that is `hour`:`minute`.
std::chrono::system_clock::time_point next_rotation_time(
    std::chrono::system_clock::time_point after, int hour, int minute);

// Deletes archives of `log_file` ("<stem>.*.zip" and "<stem>.*<ext>") in its
// folder that were last modified more than `days` days before `now`. For a
// dated file ("app_2024-05-01.log") the files of other dates and their
// archives ("app_<date>.log", "app_<date>.*.zip") count as its own.
void remove_expired_archives(const std::filesystem::path& log_file,
                             std::chrono::system_clock::time_point now, int days);

// Writes `file` into a new zip archive `archive` as its only entry, named
// `entry_name`; throws std::runtime_error on failure.
void zip_file(const std::filesystem::path& file, const std::filesystem::path& archive,
              const std::string& entry_name);

class DailyArchiveFileSink : public spdlog::sinks::sink {
 public:
  // Opens (appending to) `file`; `opened` is when the current period began.
  DailyArchiveFileSink(
      std::filesystem::path file, RotationPolicy policy,
      std::chrono::system_clock::time_point opened = std::chrono::system_clock::now());
  ~DailyArchiveFileSink() override;

  // Queues the line; a line stamped at or after the next rotation time
  // first rotates the file.
  void log(const spdlog::details::log_msg& msg) override;
  // Waits until every queued line is written and the file flushed.
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  const std::filesystem::path& path() const { return file_; }
  // Why the file could not be opened at construction; nullopt when it is
  // open. Lines logged while it is not open are dropped.
  const std::optional<std::string>& open_failure() const { return open_failure_; }

 private:
  struct Entry {
    std::string line;
    std::chrono::system_clock::time_point time;
  };
  void run();
  void write(const Entry& entry);
  void rotate(std::chrono::system_clock::time_point now);
  // Opens the file; the reason when it cannot be opened.
  std::optional<std::string> open();

  std::filesystem::path file_;
  RotationPolicy policy_;
  std::chrono::system_clock::time_point period_start_;
  std::chrono::system_clock::time_point next_rotation_;
  std::FILE* out_ = nullptr;
  std::optional<std::string> open_failure_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Entry> queue_;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace quorvan
