// Times of stored sessions and messages as the window shows them. Stored
// date-times are naive UTC+8 wall-clock text; the window shows them on the
// viewer's clock. The sidebar's day groups compare those local dates with
// "now" from a clock that tests can replace.
#pragma once

#include <QDateTime>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::gui {

// The window's "now"; a fixed time (in any zone) in tests.
using Clock = std::function<QDateTime()>;
QDateTime system_now();

// Reads a stored date-time ("YYYY-MM-DD HH:MM:SS.ffffff") or ISO 8601 text
// ("YYYY-MM-DDTHH:MM[:SS[.fff...]]", optionally ending in "Z" or an offset
// "+HH:MM"). Text without an offset is UTC+8 wall-clock time, as stored.
// Invalid when the text is empty or cannot be read.
QDateTime parse_stored_time(std::string_view text);

// Microseconds since the epoch of a stored or ISO time (the full fraction
// counts, so that times stored within one millisecond still order); nothing
// when it cannot be read.
std::optional<std::int64_t> stored_time_key(std::string_view text);

// `when` on the clock of the zone `now` is in (local time for a local `now`).
QDateTime in_zone_of(const QDateTime& when, const QDateTime& now);

// A stored date-time as local ISO 8601 text without offset
// ("2025-01-02T07:30:00"); empty when it cannot be read.
std::string stored_to_local_iso(std::string_view text);

enum class TimeGroup { today, yesterday, this_week, this_month, earlier };
// In the order the sidebar shows them.
inline constexpr std::array<TimeGroup, 5> TIME_GROUPS = {TimeGroup::today, TimeGroup::yesterday,
                                                         TimeGroup::this_week,
                                                         TimeGroup::this_month, TimeGroup::earlier};
// "today", "yesterday", "this_week", "this_month", "earlier".
const char* time_group_key(TimeGroup group);

// The group of a session created at `created_at` (stored or ISO text), by
// its date on the clock of `now`: today, yesterday, on or after this week's
// Monday, on or after the first of this month, else (also when the time is
// missing or unreadable) earlier.
TimeGroup time_group(std::string_view created_at, const QDateTime& now);

// "MM-DD HH:MM" of a stored time on the clock of `now` ("YYYY-MM-DD HH:MM"
// when its year is not that of `now`); empty when the time is missing or
// unreadable.
std::string session_time_label(std::string_view created_at, const QDateTime& now);

}  // namespace quorvan::gui
