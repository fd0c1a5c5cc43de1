#include "util/logger.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "support/temp_dir.hpp"
#include "util/log_file_sink.hpp"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

Clock::time_point local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

spdlog::details::log_msg message(Clock::time_point when, spdlog::level::level_enum level,
                                 std::string_view text, spdlog::source_loc where = {}) {
  spdlog::details::log_msg msg(where, "quorvan", level, text);
  msg.time = when;
  return msg;
}

std::string unzip_single(const fs::path& zip, std::string& entry_name) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  std::string data;
  if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    entry_name = archive_entry_pathname(e);
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      data.append(buf, static_cast<std::size_t>(n));
  }
  archive_read_free(a);
  return data;
}

TEST(Logger, FileNames) {
  const std::tuple<std::optional<std::string>, bool, const char*> cases[] = {
      {std::nullopt, true, "app_2024-05-01.log"},
      {"gui.txt", true, "gui_2024-05-01.log"},
      {"gui", true, "gui_2024-05-01.log"},
      {std::nullopt, false, "app.log"},
      {"gui.txt", false, "gui.txt"},
  };
  for (const auto& [base, daily, expected] : cases)
    EXPECT_EQ(log_file_name(base, daily, "2024-05-01"), expected);
}

TEST(Logger, LineFormats) {
  auto when = local(2024, 5, 1, 9, 7, 3) + std::chrono::milliseconds(45);
  spdlog::source_loc where{"/work/x/src/util/debug_trace.cpp", 42, "log_agent_start"};
  auto msg = message(when, spdlog::level::warn, "disk almost full", where);
  EXPECT_EQ(format_file_line(msg),
            "2024-05-01 09:07:03.045 | WARNING  | util.debug_trace:log_agent_start:42 | disk "
            "almost full");
  EXPECT_EQ(
      format_console_line(msg, false),
      "2024-05-01 09:07:03 | WARNING  | util.debug_trace:log_agent_start:42 - disk almost full");
  EXPECT_EQ(
      format_console_line(msg, true),
      "\033[32m2024-05-01 09:07:03\033[0m | \033[33;1mWARNING \033[0m | "
      "\033[36mutil.debug_trace:log_agent_start:42\033[0m - \033[33;1mdisk almost full\033[0m");
  EXPECT_EQ(format_file_line(message(when, spdlog::level::info, "")),
            "2024-05-01 09:07:03.045 | INFO     | quorvan:?:0 | ");
}

// A password inside a URL never reaches a log output, whoever logs the URL;
// text that merely looks like one stays as it is.
TEST(Logger, UrlUserInformationIsLeftOut) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET https://bob:s3cret@api.example.com/v1 failed", "GET https://api.example.com/v1 failed"},
      {"db postgres://u:p@db:5432/x, proxy http://tok@proxy:8080",
       "db postgres://db:5432/x, proxy http://proxy:8080"},
      {"mail bob@example.com about https://example.com/a@b",
       "mail bob@example.com about https://example.com/a@b"},
      {"no scheme ://user:pw@host here", "no scheme ://user:pw@host here"},
  };
  auto when = local(2024, 5, 1, 9, 7, 3);
  for (const auto& [logged, shown] : cases) {
    auto msg = message(when, spdlog::level::info, logged);
    const std::string file = format_file_line(msg);
    EXPECT_EQ(file.substr(file.rfind(" | ") + 3), shown);
    const std::string console = format_console_line(msg, false);
    EXPECT_EQ(console.substr(console.rfind(" - ") + 3), shown);
    EXPECT_EQ(format_console_line(msg, true).find("s3cret"), std::string::npos);
  }
}

TEST(Logger, LevelNames) {
  EXPECT_EQ(parse_log_level("DEBUG"), spdlog::level::debug);
  EXPECT_EQ(parse_log_level("warning"), spdlog::level::warn);
  EXPECT_EQ(parse_log_level("Critical"), spdlog::level::critical);
  EXPECT_EQ(parse_log_level("LOUD"), std::nullopt);
  EXPECT_EQ(log_level_name(spdlog::level::err), "ERROR");
}

TEST(Logger, RotationSchedule) {
  EXPECT_EQ(next_rotation_time(local(2024, 5, 1, 10, 0), 0, 0), local(2024, 5, 2, 0, 0));
  EXPECT_EQ(next_rotation_time(local(2024, 5, 2, 0, 0), 0, 0), local(2024, 5, 3, 0, 0));
  EXPECT_EQ(next_rotation_time(local(2024, 12, 31, 23, 59, 59), 0, 0), local(2025, 1, 1, 0, 0));
  EXPECT_EQ(next_rotation_time(local(2024, 5, 1, 10, 0), 12, 30), local(2024, 5, 1, 12, 30));
  RotationPolicy p;
  parse_rotation("06:15", p);
  parse_retention("7 days", p);
  EXPECT_EQ(p.hour, 6);
  EXPECT_EQ(p.minute, 15);
  EXPECT_EQ(p.retention_days, 7);
  for (const char* bad : {"24:00", "0:00", "midnight", ""})
    EXPECT_THROW(parse_rotation(bad, p), std::invalid_argument) << bad;
  for (const char* bad : {"30", "days", "30 weeks"})
    EXPECT_THROW(parse_retention(bad, p), std::invalid_argument) << bad;
}

TEST(Logger, MidnightArchivesTheFinishedFileAndKeepsTheName) {
  TempDir dir;
  const fs::path file = dir.path() / "app_2024-05-01.log";
  // Archives of this log: one past retention, one within; an unrelated file.
  const auto midnight = local(2024, 5, 2, 0, 0, 1);
  write_file(dir.path() / "app_2024-05-01.2024-03-01.log.zip", "old");
  write_file(dir.path() / "app_2024-05-01.2024-04-20.log.zip", "recent");
  write_file(dir.path() / "notes.2024-01-01.log.zip", "other");
  // Daily files of earlier starts and their archives: past retention they go.
  const std::pair<const char*, bool> dated[] = {
      {"app_2024-03-15.log", false},  {"app_2024-03-10.2024-03-10.log.zip", false},
      {"app_2024-04-25.log", true},   {"app_backup.log", true},
      {"notes_2024-01-01.log", true}, {"app_2024-03-15.txt", true},
  };
  for (const auto& [name, kept] : dated) {
    write_file(dir.path() / name, "x");
    const int age = std::string_view(name) == "app_2024-04-25.log" ? 7 : 45;
    fs::last_write_time(dir.path() / name,
                        std::chrono::file_clock::from_sys(midnight - std::chrono::hours(24 * age)));
  }
  fs::last_write_time(dir.path() / "app_2024-05-01.2024-03-01.log.zip",
                      std::chrono::file_clock::from_sys(midnight - std::chrono::hours(24 * 31)));
  fs::last_write_time(dir.path() / "app_2024-05-01.2024-04-20.log.zip",
                      std::chrono::file_clock::from_sys(midnight - std::chrono::hours(24 * 12)));
  fs::last_write_time(dir.path() / "notes.2024-01-01.log.zip",
                      std::chrono::file_clock::from_sys(midnight - std::chrono::hours(24 * 90)));
  {
    DailyArchiveFileSink sink(file, RotationPolicy{}, local(2024, 5, 1, 10, 0));
    sink.log(message(local(2024, 5, 1, 23, 59, 59), spdlog::level::info, "last of day one"));
    sink.flush();
    EXPECT_NE(read_file(file).find("last of day one"), std::string::npos);
    sink.log(message(midnight, spdlog::level::info, "first of day two"));
    sink.flush();
  }
  const std::string current = read_file(file);
  EXPECT_EQ(current.find("last of day one"), std::string::npos);
  EXPECT_NE(current.find("first of day two"), std::string::npos);

  const fs::path archive = dir.path() / "app_2024-05-01.2024-05-01.log.zip";
  ASSERT_TRUE(fs::exists(archive));
  std::string entry;
  EXPECT_NE(unzip_single(archive, entry).find("| INFO     | quorvan:?:0 | last of day one\n"),
            std::string::npos);
  EXPECT_EQ(entry, "app_2024-05-01.2024-05-01.log");
  EXPECT_FALSE(fs::exists(dir.path() / "app_2024-05-01.2024-05-01.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "app_2024-05-01.2024-03-01.log.zip"));
  EXPECT_TRUE(fs::exists(dir.path() / "app_2024-05-01.2024-04-20.log.zip"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.2024-01-01.log.zip"));
  for (const auto& [name, kept] : dated) EXPECT_EQ(fs::exists(dir.path() / name), kept) << name;
}

TEST(Logger, SecondRotationOnTheSameDayGetsANewArchiveName) {
  TempDir dir;
  const fs::path file = dir.path() / "app.log";
  RotationPolicy policy;
  policy.zip = false;
  {
    DailyArchiveFileSink sink(file, policy, local(2024, 5, 1, 10, 0));
    write_file(dir.path() / "app.2024-05-01.log", "taken");
    sink.log(message(local(2024, 5, 1, 11, 0), spdlog::level::info, "one"));
    sink.log(message(local(2024, 5, 2, 0, 0), spdlog::level::info, "two"));
    sink.flush();
  }
  EXPECT_EQ(read_file(dir.path() / "app.2024-05-01.log"), "taken");
  EXPECT_NE(read_file(dir.path() / "app.2024-05-01.1.log").find("one"), std::string::npos);
  EXPECT_NE(read_file(file).find("two"), std::string::npos);
}

TEST(Logger, QueuedLinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  const fs::path file = dir.path() / "app.log";
  {
    DailyArchiveFileSink sink(file, RotationPolicy{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&sink, t] {
        for (int i = 0; i < 500; ++i)
          sink.log(message(Clock::now(), spdlog::level::info,
                           "thread " + std::to_string(t) + " line " + std::to_string(i)));
      });
    for (auto& th : threads) th.join();
  }
  const std::string text = read_file(file);
  std::regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| INFO     \| quorvan:\?:0 \| thread \d line \d+$)");
  std::size_t lines = 0, start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line))
        << text.substr(start, end - start);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2000u);
}

// Set-up happens once per process, so this one test covers it end to end.
TEST(Logger, SetupWritesTheDailyFileOnce) {
  TempHome home;
  LoggerOptions options;
  options.file_level = "DEBUG";
  auto logger = setup_logger(options);
  QLOG_DEBUG("debug line {}", 1);
  const int plain_line = __LINE__ + 1;
  get_logger("storage")->info("plain call");
  auto log = get_logger();
  const int kept_line = __LINE__ + 1;
  [&] { log->warn("through a kept logger {}", 2); }();
  flush_logger();

  const fs::path file = get_log_path();
  EXPECT_EQ(file.parent_path(), get_logs_path());
  ASSERT_TRUE(fs::exists(file)) << file;
  const std::string text = read_file(file);
  for (const char* expected :
       {"| INFO     | util.logger:setup_logger:", "| Logger initialized\n",
        "| Log directory: ", "| Log file: ", "| Console level: DEBUG, File level: DEBUG\n",
        "| Rotation: 00:00, Retention: 30 days\n",
        "| DEBUG    | logger_test:TestBody:", "| debug line 1\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  // Direct calls on the logger carry their own location too.
  for (const std::string& expected :
       {"| INFO     | logger_test:TestBody:" + std::to_string(plain_line) + " | plain call\n",
        "| WARNING  | logger_test:TestBody:" + std::to_string(kept_line) +
            " | through a kept logger 2\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  EXPECT_EQ(text.find("quorvan:?:0"), std::string::npos) << text;

  LoggerOptions other;
  other.log_file = "gui";
  other.file_level = "ERROR";
  EXPECT_EQ(setup_logger(other), logger);
  QLOG_DEBUG("still debug");
  flush_logger();
  EXPECT_NE(read_file(file).find("still debug"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(get_logs_path()))
    EXPECT_EQ(entry.path().filename().string().rfind("gui", 0), std::string::npos);
}

// Set-up runs once per process, so this case runs in a child process.
TEST(LoggerDeathTest, UnopenableLogFileIsReportedAndConsoleLoggingGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempHome home;
        write_file(get_logs_path(), "a file where the logs folder belongs");
        setup_logger(LoggerOptions{});  // console off: the file is the only output
        QLOG_WARNING("still heard");
        flush_logger();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "cannot be opened.*logging to the console only.*still heard");
}

}  // namespace
}  // namespace quorvan
