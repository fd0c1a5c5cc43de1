/*
 * Writes log lines to one file from a single background thread, and rolls the file into a dated,
 * optionally zipped archive once a line's timestamp reaches the configured local time of day. log
 * queues formatted lines under a mutex and wakes run, which swaps out the queue and writes the
 * batch without holding the lock. write checks each line's time against next_rotation_ and calls
 * rotate, which renames and zips the file, prunes old archives through remove_expired_archives and
 * reopens the file. After construction, out_, period_start_ and next_rotation_ are used by the
 * worker, and the destructor closes the file only after joining it.
 */
#include "util/log_file_sink.hpp"

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/private_files.hpp"

namespace quorvan {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::string local_date(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  // The 16-byte buffer holds the ten characters of "%Y-%m-%d" and its terminator.
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

void parse_rotation(std::string_view text, RotationPolicy& policy) {
  int h = 0, m = 0;
  // Requires exactly two digits, a colon and two digits: "7:30" fails on length and "24:00" fails
  // the range check below.
  bool ok = text.size() == 5 && text[2] == ':' &&
            std::isdigit(static_cast<unsigned char>(text[0])) &&
            std::isdigit(static_cast<unsigned char>(text[1])) &&
            std::isdigit(static_cast<unsigned char>(text[3])) &&
            std::isdigit(static_cast<unsigned char>(text[4]));
  if (ok) {
    h = (text[0] - '0') * 10 + (text[1] - '0');
    m = (text[3] - '0') * 10 + (text[4] - '0');
    ok = h < 24 && m < 60;
  }
  if (!ok)
    throw std::invalid_argument("rotation must be a time of day \"HH:MM\": " + std::string(text));
  policy.hour = h;
  policy.minute = m;
}

void parse_retention(std::string_view text, RotationPolicy& policy) {
  std::size_t i = 0;
  int days = 0;
  // Reading stops once days reaches 100000, so "1000000 days" leaves "0 days" as the rest and is
  // refused instead of overflowing.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && days < 100000)
    days = days * 10 + (text[i++] - '0');
  std::string_view rest = text.substr(i);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (i == 0 || (rest != "days" && rest != "day"))
    throw std::invalid_argument("retention must read \"<n> days\": " + std::string(text));
  policy.retention_days = days;
}

Clock::time_point next_rotation_time(Clock::time_point after, int hour, int minute) {
  std::time_t tt = Clock::to_time_t(after);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // Setting tm_isdst to -1 lets mktime work out daylight saving for the target time instead of
  // reusing the flag of `after`.
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  // When today's HH:MM is at or before `after`, the same time tomorrow is used; with 00:00 and
  // `after` at 23:00, that is one hour later.
  if (Clock::from_time_t(at) <= after) {
    localtime_r(&tt, &tm);
    // mktime normalizes a day past the end of the month into the next month.
    tm.tm_mday += 1;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    at = std::mktime(&tm);
  }
  return Clock::from_time_t(at);
}

namespace {

// Whether `text` starts with a date "YYYY-MM-DD".
bool starts_with_date(std::string_view text) {
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if ((i == 4 || i == 7) ? text[i] != '-' : !digit) return false;
  }
  return true;
}

}  // namespace

void remove_expired_archives(const fs::path& log_file, Clock::time_point now, int days) {
  std::error_code ec;
  const std::string stem = log_file.stem().string();
  const std::string prefix = stem + ".";
  const std::string ext = log_file.extension().string();
  // Daily files "app_<YYYY-MM-DD>.log" of earlier starts belong to this log
  // too, with their archives: "app_" followed by any date.
  std::string family;
  // A stem whose last 11 characters are "_" and a date, such as "app_YYYY-MM-DD", gives the family
  // "app_"; other stems give none.
  if (stem.size() > 11 && stem[stem.size() - 11] == '_' &&
      starts_with_date(std::string_view(stem).substr(stem.size() - 10)))
    family = stem.substr(0, stem.size() - 10);
  // Files last modified before now minus `days` whole days are removed; with 30 days, that means
  // anything older than 720 hours.
  const auto limit = now - std::chrono::hours(24) * days;
  for (const auto& entry : fs::directory_iterator(log_file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The live log file itself is never removed.
    if (name == log_file.filename().string()) continue;
    bool ours = name.rfind(prefix, 0) == 0;
    if (!ours && !family.empty() && name.rfind(family, 0) == 0) {
      std::string_view rest = std::string_view(name).substr(family.size());
      // A family match needs a date right after the family and then a dot, so "app_notes.log" is
      // not matched.
      ours = starts_with_date(rest) && rest.size() > 10 && rest[10] == '.';
    }
    if (!ours) continue;
    // Only files ending in ".zip" or in the log's own extension count as archives; other files
    // with a matching prefix stay.
    bool archive = name.ends_with(".zip") || (!ext.empty() && name.ends_with(ext));
    if (!archive || !entry.is_regular_file(ec)) continue;
    auto mtime = entry.last_write_time(ec);
    // Files whose modification time cannot be read are skipped rather than removed.
    if (ec) continue;
    auto modified = std::chrono::file_clock::to_sys(mtime);
    if (modified < limit) fs::remove(entry.path(), ec);
  }
}

void zip_file(const fs::path& file, const fs::path& archive_path, const std::string& entry_name) {
  std::string data = read_text_file(file);
  struct archive* a = archive_write_new();
  // Every failure path frees the archive handle, deletes the partly written archive and throws
  // with the library's message.
  auto fail = [&](const std::string& what) {
    std::string message = what + " " + archive_path.string() + ": " +
                          (archive_error_string(a) ? archive_error_string(a) : "unknown error");
    archive_write_free(a);
    std::error_code ec;
    fs::remove(archive_path, ec);
    throw std::runtime_error(message);
  };
  if (archive_write_set_format_zip(a) != ARCHIVE_OK) fail("cannot create");
  if (archive_write_open_filename(a, archive_path.c_str()) != ARCHIVE_OK) fail("cannot open");
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, entry_name.c_str());
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  // The entry is stored as a regular file with owner-only permissions, and tighten_private is
  // applied to the archive afterwards.
  archive_entry_set_perm(e, 0600);
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  // A write that reports fewer bytes than the file holds counts as a failure.
  bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
            archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  archive_entry_free(e);
  if (!ok) fail("cannot write");
  if (archive_write_close(a) != ARCHIVE_OK) fail("cannot finish");
  archive_write_free(a);
  tighten_private(archive_path);
}

DailyArchiveFileSink::DailyArchiveFileSink(fs::path file, RotationPolicy policy,
                                           Clock::time_point opened)
    : file_(std::move(file)), policy_(policy), period_start_(opened) {
  // next_rotation_ and the open file are set before the worker starts, so run never sees them
  // unset.
  next_rotation_ = next_rotation_time(opened, policy_.hour, policy_.minute);
  open_failure_ = open();
  worker_ = std::thread([this] { run(); });
}

DailyArchiveFileSink::~DailyArchiveFileSink() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the mutex so the worker's wait predicate cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The file is closed only after the worker has been joined, since the worker is the thread that
  // writes to it.
  if (out_) std::fclose(out_);
}

std::optional<std::string> DailyArchiveFileSink::open() {
  try {
    create_private_directories(file_.parent_path());
  } catch (const std::exception&) {
    // fopen below reports the failure
  }
  // Append mode keeps the lines already in the file when the program restarts within the same
  // period.
  out_ = std::fopen(file_.c_str(), "ab");
  if (out_) {
    ::fchmod(::fileno(out_), 0600);  // log lines describe the user's work
    return std::nullopt;
  }
  // errno from the failed fopen becomes the reason reported through open_failure and by rotate.
  return std::strerror(errno);
}

void DailyArchiveFileSink::log(const spdlog::details::log_msg& msg) {
  // Formatting happens on the caller's thread, so only the finished line and its timestamp cross
  // over to the worker.
  Entry entry{format_file_line(msg), msg.time};
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void DailyArchiveFileSink::flush() {
  std::unique_lock lock(mutex_);
  // Returns once nothing is queued and no batch is being written, or once the sink is stopping.
  drained_.wait(lock, [this] { return (queue_.empty() && in_flight_ == 0) || stopping_; });
}

void DailyArchiveFileSink::run() {
  std::deque<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // Lines still queued are written after stopping_ is set; the loop ends only when the queue is
    // also empty.
    if (queue_.empty() && stopping_) break;
    batch.swap(queue_);
    // in_flight_ keeps flush waiting while the swapped-out batch is written outside the lock.
    in_flight_ = batch.size();
    // The lock is released for the disk work, so log can keep queueing meanwhile.
    lock.unlock();
    for (const auto& entry : batch) write(entry);
    if (out_) std::fflush(out_);
    batch.clear();
    lock.lock();
    in_flight_ = 0;
    // drained_ is signalled only when no new lines arrived during the batch; otherwise a later
    // pass signals it.
    if (queue_.empty()) drained_.notify_all();
  }
}

void DailyArchiveFileSink::write(const Entry& entry) {
  // Rotation is driven by the line's own timestamp, so it happens when the first line at or past
  // the rotation time arrives, not on a timer.
  if (entry.time >= next_rotation_) rotate(entry.time);
  // With no open file, the line is dropped.
  if (!out_) return;
  std::fwrite(entry.line.data(), 1, entry.line.size(), out_);
  std::fputc('\n', out_);
}

void DailyArchiveFileSink::rotate(Clock::time_point now) {
  if (out_) {
    std::fclose(out_);
    out_ = nullptr;
  }
  const std::string stem = file_.stem().string();
  const std::string ext = file_.extension().string();
  const std::string date = local_date(period_start_);
  const fs::path folder = file_.parent_path();
  std::error_code ec;
  // A missing or empty file is not archived; rotation then only prunes and reopens.
  if (fs::exists(file_, ec) && fs::file_size(file_, ec) > 0) {
    fs::path finished;
    for (int n = 0;; ++n) {
      // The name uses the local date on which the period began. For stem "app" and date D it tries
      // "app.D.log", then "app.D.1.log", skipping any name already taken either plain or zipped.
      std::string name = stem + "." + date + (n ? "." + std::to_string(n) : "") + ext;
      finished = folder / name;
      if (!fs::exists(finished, ec) && !fs::exists(folder / (name + ".zip"), ec)) break;
    }
    fs::rename(file_, finished, ec);
    // Zipping happens only after a successful rename. If zip_file throws, the renamed plain file
    // is kept and the failure goes to standard error.
    if (!ec && policy_.zip) {
      try {
        zip_file(finished, finished.string() + ".zip", finished.filename().string());
        fs::remove(finished, ec);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "log archive failed: %s\n", e.what());
      }
    }
  }
  remove_expired_archives(file_, now, policy_.retention_days);
  // The new period starts at the triggering line's time, and the next rotation is computed from
  // that time.
  period_start_ = now;
  next_rotation_ = next_rotation_time(now, policy_.hour, policy_.minute);
  if (auto failure = open()) {
    std::fprintf(stderr, "Log file %s cannot be opened (%s)\n", file_.c_str(), failure->c_str());
  }
}

}  // namespace quorvan
