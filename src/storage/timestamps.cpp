/*
 * Converts between instants and the stored UTC+8 text. Formatting shifts an instant forward eight
 * hours and prints it as if it were UTC. Parsing undoes that with timegm. The remaining helpers
 * reshape stored text for ISO output or for the local clock. The offset is a fixed eight hours,
 * with no zone database involved.
 */
#include "storage/timestamps.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace quorvan::storage {

std::string format_east_8_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Truncates to microseconds before shifting, so the fraction below has at most six digits.
  const auto shifted = time_point_cast<microseconds>(when) + hours(8);
  // floor rather than truncation keeps the fraction non-negative for instants before 1970.
  const auto seconds_part = floor<seconds>(shifted);
  const auto micros = (shifted - seconds_part).count();
  const std::time_t t = system_clock::to_time_t(seconds_part);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string get_east_8_time() {
  return format_east_8_time(std::chrono::system_clock::now());
}

std::optional<std::string> to_iso_datetime(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string text = *stored;
  // Index 10 is the separator right after "YYYY-MM-DD".
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto dot = text.find('.');
  // Drops a fraction made only of zeros, such as ".000000". "07:30:00.250000" keeps its whole
  // fraction, trailing zeros included.
  if (dot != std::string::npos && text.find_first_not_of('0', dot + 1) == std::string::npos) {
    text.erase(dot);
  }
  return text;
}

std::optional<std::chrono::system_clock::time_point> parse_east_8_time(const std::string& stored) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sep = 0;
  int used = 0;
  // %n records how many characters were used, and 19 is the length of "YYYY-MM-DD HH:MM:SS". So
  // "2025-1-02 07:30:00" (18) is refused. Anything after the seconds, such as the fraction, is not
  // read, so the result is in whole seconds.
  if (std::sscanf(stored.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &sep, &hour,
                  &minute, &second, &used) != 7 ||
      used != 19 || (sep != ' ' && sep != 'T')) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, and subtracting eight hours gives the real instant. For
  // example, "2025-01-02 08:00:00" becomes 2025-01-02 00:00 UTC.
  const std::time_t as_utc = timegm(&tm);
  return std::chrono::system_clock::from_time_t(as_utc) - std::chrono::hours(8);
}

std::string east_8_to_local(const std::string& stored) {
  auto when = parse_east_8_time(stored);
  if (!when) return stored;
  const std::time_t t = std::chrono::system_clock::to_time_t(*when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  // The fraction is dropped. The 32-byte buffer holds the 19 characters and the terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace quorvan::storage
