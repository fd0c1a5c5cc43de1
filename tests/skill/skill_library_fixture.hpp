// Helpers for the skill library tests: small skill folders on disk and a
// capture of the process log.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "util/logger.hpp"

namespace quorvan::skill::testing {

// Writes <dir>/SKILL.md for `name` (kebab-case) plus the given extra files.
inline void write_skill(const std::filesystem::path& dir, const std::string& name,
                        const std::string& description = "A test skill",
                        const std::map<std::string, std::string>& files = {}) {
  quorvan::testing::write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: " +
                                                     description + "\n---\n# " + name + "\n");
  for (const auto& [rel, content] : files) quorvan::testing::write_file(dir / rel, content);
}

// Collects every log line (debug and above) while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    auto log = get_logger();
    level_ = log->level();
    log->sinks().push_back(sink_);
    log->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto log = get_logger();
    log->sinks().pop_back();
    log->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    const std::string all = text();
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace quorvan::skill::testing
