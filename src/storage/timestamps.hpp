// Stored date-times: naive UTC+8 wall-clock text "YYYY-MM-DD HH:MM:SS.ffffff",
// always with six fractional digits so that text order is time order.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvan::storage {

// `when` converted to UTC+8, in the stored form.
std::string format_east_8_time(std::chrono::system_clock::time_point when);

// The current time in the stored form; every created_at and updated_at.
std::string get_east_8_time();

// A stored date-time as ISO 8601 text: date, "T", time, with the fraction
// only when it is not zero ("2025-01-02T07:30:00", "2025-01-02T07:30:00.250000").
std::optional<std::string> to_iso_datetime(const std::optional<std::string>& stored);

// A stored date-time ("YYYY-MM-DD HH:MM:SS[.ffffff]", or with "T") as the
// instant it names; nothing when the text cannot be read.
std::optional<std::chrono::system_clock::time_point> parse_east_8_time(const std::string& stored);

// A stored date-time on this machine's clock, "YYYY-MM-DD HH:MM:SS" (the
// local zone of TZ); text that cannot be read is returned as it is.
std::string east_8_to_local(const std::string& stored);

}  // namespace quorvan::storage
