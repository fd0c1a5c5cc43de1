#include "storage/timestamps.hpp"

#include <fmt/format.h>

#include <ctime>

namespace quorvan::storage {

std::string format_east_8_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto shifted = time_point_cast<microseconds>(when) + hours(8);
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
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto dot = text.find('.');
  if (dot != std::string::npos && text.find_first_not_of('0', dot + 1) == std::string::npos) {
    text.erase(dot);
  }
  return text;
}

}  // namespace quorvan::storage
