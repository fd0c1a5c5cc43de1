/*
 * Renders tool results for reading and keeps the per-session scratchpad file. The constructor
 * either creates the file with its header or counts the "\n## [" headings already in it, so a
 * reopened session continues its section numbering. write appends one numbered section under the
 * mutex and returns a marker naming its anchor. archive_messages feeds each non-system message
 * through write, after passing tool content through format_tool_result_for_scratchpad, which
 * parses JSON and picks the skill-envelope or batch layout. build_reference checks the section
 * count and the file size before pointing the system prompt at the file.
 */
#include "context/scratchpad.hpp"

#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "context/compaction.hpp"
#include "util/clock.hpp"
#include "util/logger.hpp"

namespace quorvan::context {

namespace {

// The text form of a JSON value: a string as it stands, anything else as
// compact JSON.
std::string text_form(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : dump_compact(value);
}

// false, null, zero, "" and an empty array or object are false; anything else is true.
bool truthy(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

bool has_non_empty(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && truthy(*it);
}

// Example: {"skill_name":"git","ok":false,"summary":"no repo"} gives "**git** FAIL: no repo". A
// missing or null ok leaves the status empty, so the line ends "**git** ". A null output is
// skipped, but an empty-string output still adds a part, with its blank-line separator.
std::string format_skill_result(const ordered_json& result) {
  std::vector<std::string> parts;
  auto name_it = result.find("skill_name");
  std::string name =
      name_it != result.end() && !name_it->is_null() ? text_form(*name_it) : "unknown";
  std::string status;
  auto ok = result.find("ok");
  // A non-boolean ok goes by truthiness, so 1 gives OK and "" gives FAIL.
  if (ok != result.end() && !ok->is_null()) status = truthy(*ok) ? "OK" : "FAIL";
  std::string first = "**" + name + "** " + status;
  auto summary = result.find("summary");
  if (summary != result.end() && truthy(*summary)) first += ": " + text_form(*summary);
  parts.push_back(std::move(first));

  auto output = result.find("output");
  if (output != result.end() && !output->is_null()) parts.push_back(text_form(*output));
  auto diagnostics = result.find("diagnostics");
  if (diagnostics != result.end() && truthy(*diagnostics)) {
    // Diagnostics always go through dump_compact, not text_form, so even a string value is
    // rendered as JSON.
    parts.push_back("diagnostics: " + dump_compact(*diagnostics));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// Every entry gives a heading block and a body block, so n entries give 2n blocks joined by blank
// lines. A non-object entry is headed "### unknown: " and its text form becomes the body.
std::string format_tool_batch(const ordered_json& results) {
  std::vector<std::string> blocks;
  for (const auto& entry : results) {
    if (!entry.is_object()) {
      blocks.push_back("### unknown: ");
      blocks.push_back(text_form(entry));
      continue;
    }
    auto tool = entry.find("tool");
    std::string name = tool != entry.end() && !tool->is_null() ? text_form(*tool) : "unknown";
    std::string label;
    auto args = entry.find("args");
    if (args != entry.end() && args->is_object()) {
      // The first non-empty key in this order labels the heading: args holding both path and query
      // are labelled by path. With none of the three, the heading ends in ": ".
      for (const char* key : {"path", "command", "query"}) {
        if (has_non_empty(*args, key)) {
          label = text_form((*args)[key]);
          break;
        }
      }
    }
    blocks.push_back("### " + name + ": " + label);
    auto error = entry.find("error");
    // An "error" key wins over "result", whatever the error's value.
    if (error != entry.end()) {
      blocks.push_back("**ERROR**: " + text_form(*error));
    } else {
      auto result = entry.find("result");
      blocks.push_back(result != entry.end() && !result->is_null() ? text_form(*result) : "");
    }
  }
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

// write starts every section with "\n## [", so this counts sections. The header line "# Session
// Scratchpad" has no bracket and is not counted. Searching from pos + 1 moves past each match.
std::size_t count_sections(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t pos = text.find("\n## ["); pos != std::string::npos;
       pos = text.find("\n## [", pos + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

// Text that is not JSON, or not a JSON object, is returned as it stands. The skill test comes
// first, so an object with skill_name or output is a skill envelope even if it also has results.
// Empty or non-array results fall through unchanged.
std::string format_tool_result_for_scratchpad(const std::string& text) {
  ordered_json parsed;
  try {
    parsed = ordered_json::parse(text);
  } catch (const std::exception&) {
    return text;
  }
  if (!parsed.is_object()) return text;
  if (parsed.contains("skill_name") || parsed.contains("output"))
    return format_skill_result(parsed);
  auto results = parsed.find("results");
  if (results != parsed.end() && results->is_array() && !results->empty()) {
    return format_tool_batch(*results);
  }
  return text;
}

ordered_json persist_tool_result(const std::string& tool_call_id, const std::string& /*tool_name*/,
                                 const std::string& result) {
  return {{"role", "tool"}, {"tool_call_id", tool_call_id}, {"content", result}};
}

// session_id_ is declared before path_, so it is already set when path_'s initializer reads it.
Scratchpad::Scratchpad(std::string session_id, const std::filesystem::path& date_dir)
    : session_id_(std::move(session_id)), path_(date_dir / ("scratchpad_" + session_id_ + ".md")) {
  std::error_code ec;
  // An error while checking counts as a missing file. Append mode keeps a file created meanwhile
  // from being truncated. A new file leaves sections_ at 0.
  if (!std::filesystem::exists(path_, ec)) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << "# Session Scratchpad\n> session_id: " << session_id_
        << "\n> created: " << local_time_string("%Y-%m-%d %H:%M") << "\n\n";
    out.flush();
    if (!out) QLOG_WARNING("Scratchpad could not be created at {}", path_.string());
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  if (in.is_open()) text << in.rdbuf();
  // When the file cannot be read, sections_ stays 0 and numbering starts again at 1.
  if (!in.is_open() || in.bad()) {
    QLOG_WARNING("Scratchpad could not be read at {}", path_.string());
    return;
  }
  sections_ = static_cast<int>(count_sections(text.str()));
}

std::string Scratchpad::write(const std::string& title, const std::string& content) {
  // The lock covers both the increment and the append, so two threads never get the same number or
  // interleave their sections.
  std::lock_guard lock(mutex_);
  // The number is taken before the write and kept if the write fails, so the next section skips
  // it.
  ++sections_;
  const std::string anchor = "section-" + std::to_string(sections_);
  const std::string section = "\n## [" + anchor + "] " + title + "\n" + content + "\n";
  // One append-mode opening and one write of the whole section: earlier
  // content is never touched.
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  if (out) {
    out.write(section.data(), static_cast<std::streamsize>(section.size()));
    out.flush();
  }
  // Checked after the flush, so a failed open and a failed write both return the failure marker.
  if (!out) {
    QLOG_WARNING("Scratchpad write failed for {}", path_.string());
    return SCRATCHPAD_WRITE_FAILED;
  }
  return "[详见 scratchpad#" + anchor + "]";
}

// Each section is titled with the role, such as "user". A missing or non-string role gives an
// empty title rather than a skip. Content of any JSON type goes through content_as_text, and empty
// text is skipped.
void Scratchpad::archive_messages(const ordered_json& messages) {
  if (!messages.is_array()) return;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto role_it = message.find("role");
    std::string role =
        role_it != message.end() && role_it->is_string() ? role_it->get<std::string>() : "";
    if (role == "system") continue;
    auto content_it = message.find("content");
    std::string content = content_it != message.end() ? content_as_text(*content_it) : "";
    if (content.empty()) continue;
    if (role == "tool") content = format_tool_result_for_scratchpad(content);
    write(role, content);
  }
}

// Locked because write may change sections_ on another thread.
int Scratchpad::section_count() const {
  std::lock_guard lock(mutex_);
  return sections_;
}

// Three gates apply: at least one section, an existing file, and a size of at least MIN_REF_BYTES.
// The size is shown in whole KB by integer division, so a 900-byte file reads "0KB". The path is
// inserted verbatim into both example calls.
std::string Scratchpad::build_reference() const {
  if (section_count() == 0) return "";
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return "";
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec || size < MIN_REF_BYTES) return "";
  const std::string path = path_.string();
  return "## Scratchpad (archived context)\nPath: `" + path + "`  (" + std::to_string(size / 1024) +
         "KB)\nEarlier conversation was compacted; full original data archived here.\n"
         "To access: `execute_skill(skill_name=\"filesystem\", args={\"operation\": \"read\", "
         "\"path\": \"" +
         path +
         "\"})`\nTo search: `execute_skill(skill_name=\"search_grep\", args={\"pattern\": "
         "\"<keyword>\", \"path\": \"" +
         path + "\"})`";
}

}  // namespace quorvan::context
