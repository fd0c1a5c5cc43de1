#include "context/scratchpad.hpp"

namespace quorvan::context {

std::string format_tool_result_for_scratchpad(const std::string& text) {
  return text;
}

ordered_json persist_tool_result(const std::string& tool_call_id, const std::string&,
                                 const std::string& result) {
  return {{"role", "tool"}, {"tool_call_id", tool_call_id}, {"content", result}};
}

Scratchpad::Scratchpad(std::string session_id, const std::filesystem::path& date_dir)
    : session_id_(std::move(session_id)), path_(date_dir / ("scratchpad_" + session_id_ + ".md")) {}

std::string Scratchpad::write(const std::string&, const std::string&) {
  return SCRATCHPAD_WRITE_FAILED;
}

void Scratchpad::archive_messages(const ordered_json&) {}

int Scratchpad::section_count() const {
  std::lock_guard lock(mutex_);
  return sections_;
}

std::string Scratchpad::build_reference() const {
  return "";
}

}  // namespace quorvan::context
