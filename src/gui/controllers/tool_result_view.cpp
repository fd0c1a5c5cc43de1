/*
 * Builds the short texts that a tool card shows for a tool call. format_tool_result parses a
 * string result as JSON and assembles lines from its summary, output, status and error_code
 * fields. For read_skill it uses manifest_preview, and for skill_list it uses skill_list_preview.
 * Helpers in the anonymous namespace cut texts to a character count, join lists, split lines and
 * sum up arrays and objects in one line. Labels come from t() keys or fixed strings; every
 * function returns plain text and keeps no state.
 */
#include "gui/controllers/tool_result_view.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gui/i18n/i18n.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

namespace {

// The first `limit` characters, followed by "..." when the text was longer.
std::string cut(const std::string& text, std::size_t limit) {
  // Counts UTF-8 characters: with a limit of 10, a 10-character text comes back whole, and an
  // 11-character one becomes 10 characters plus "...".
  if (utf8_length(text) <= limit) return text;
  return utf8_truncate(text, limit) + "...";
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string plain_text(const ordered_json& value) {
  // Strings are shown without JSON quotes; every other value goes through dump_spaced.
  if (value.is_string()) return value.get<std::string>();
  return dump_spaced(value);
}

std::string text_member(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  // A missing or null member reads as empty, and callers treat empty as absent.
  if (it == object.end() || it->is_null()) return {};
  return trim_ascii(plain_text(*it));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The <= lets an empty text or a trailing newline give a final empty line: "a\nb\n" gives "a",
  // "b" and "". Dropping a trailing \r makes CRLF text split the same way.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// The value after "key:" when `line` begins with it, white space skipped.
std::optional<std::string> field_value(const std::string& line, std::string_view key) {
  // Only a match at the start of the line counts, so an indented "  name:" is not taken as a
  // field.
  if (!line.starts_with(key)) return std::nullopt;
  std::size_t at = key.size();
  while (at < line.size() && is_space(line[at])) ++at;
  return trim_ascii(line.substr(at));
}

std::string list_summary(const ordered_json& list) {
  const auto count = std::to_string(list.size());
  // Names are listed only when the first element is an object with a name. The first five elements
  // are checked and nameless ones are skipped, so fewer than five names may show while the count
  // still gives the full size.
  if (list.front().is_object() && list.front().contains("name")) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list.size() && i < 5; ++i) {
      if (!list[i].is_object()) continue;
      const std::string name = text_member(list[i], "name");
      if (!name.empty()) names.push_back(name);
    }
    return "共 " + count + " 项：" + join(names, "、") + (list.size() > 5 ? " ..." : "");
  }
  return "共 " + count + " 项";
}

std::string object_keys(const ordered_json& object) {
  std::vector<std::string> keys;
  // At most six keys, in the object's stored order, with " ..." added when there are more.
  for (auto it = object.begin(); it != object.end() && keys.size() < 6; ++it)
    keys.push_back(it.key());
  return "输出字段：" + join(keys, "、") + (object.size() > 6 ? " ..." : "");
}

}  // namespace

std::string manifest_preview(const std::string& text) {
  const std::string trimmed = trim_ascii(text);
  const auto lines = split_lines(trimmed);
  std::optional<std::string> name, description, title;
  std::vector<std::string> required;
  bool in_required = false, required_done = false;
  for (const auto& line : lines) {
    // Each field keeps its first match: a field found with an empty value stops later lines from
    // filling it, and it is then left out of the output.
    if (!name) name = field_value(line, "name:");
    if (!description) description = field_value(line, "description:");
    // The title is the first line of "#" plus a space or tab, so "## Usage" does not count.
    if (!title && line.size() > 1 && line[0] == '#' && is_space(line[1]))
      title = trim_ascii(line.substr(1));
    const std::string stripped = trim_ascii(line);
    // Inside a required block, each line starting with "-" adds one parameter: "required:"
    // followed by "- path" and "- mode" gives path and mode. The first other line ends the block
    // and is then checked like any line.
    if (in_required) {
      if (stripped.starts_with("-")) {
        required.push_back(trim_ascii(stripped.substr(1)));
        continue;
      }
      in_required = false;
      // Only a block that gathered at least one item ends the search, so after an empty
      // "required:" a later one can still be read.
      required_done = !required.empty();
    }
    // Any line that ends in "required:" counts, whether indented or not.
    if (!required_done && required.empty() && stripped.ends_with("required:")) in_required = true;
  }
  std::vector<std::string> out;
  if (name && !name->empty()) out.push_back(t("chat.skill_name", std::nullopt, {{"name", *name}}));
  if (description && !description->empty())
    out.push_back(t("chat.skill_desc", std::nullopt, {{"desc", cut(*description, 140)}}));
  if (title && !title->empty())
    out.push_back(t("chat.skill_title", std::nullopt, {{"title", *title}}));
  if (!required.empty()) {
    std::vector<std::string> first(required.begin(),
                                   required.begin() + std::min<std::size_t>(6, required.size()));
    out.push_back(t("chat.required_params", std::nullopt,
                    {{"params", join(first, "、") + (required.size() > 6 ? " ..." : "")}}));
  }
  // When no field was found, the trimmed document's first 220 characters stand in.
  if (out.empty()) return cut(trimmed, 220);
  return join(out, "\n");
}

std::string skill_list_preview(const ordered_json& skills) {
  std::vector<std::string> out;
  out.push_back(t("chat.skill_count", std::nullopt, {{"count", std::to_string(skills.size())}}));
  if (!skills.empty()) {
    std::vector<std::string> names;
    // Only the first eight entries are looked at, and non-objects and nameless entries are
    // skipped, yet the count line reports every entry.
    for (std::size_t i = 0; i < skills.size() && i < 8; ++i) {
      if (!skills[i].is_object()) continue;
      const std::string name = text_member(skills[i], "name");
      if (!name.empty()) names.push_back(name);
    }
    out.push_back(t("chat.skill_name", std::nullopt,
                    {{"name", join(names, "、") + (skills.size() > 8 ? " ..." : "")}}));
  }
  return join(out, "\n");
}

FormattedToolResult format_tool_result(const ordered_json& result, const std::string& tool_name) {
  // Non-string results are shown as text and marked as not parsed.
  if (!result.is_string()) return {plain_text(result), false};
  const std::string text = result.get<std::string>();
  if (trim_ascii(text).empty()) return {"", false};
  // With exceptions turned off, invalid JSON comes back discarded and the raw text is shown. Valid
  // JSON that is not an object is also shown raw but counts as parsed.
  ordered_json data = ordered_json::parse(text, nullptr, false);
  if (data.is_discarded()) return {text, false};
  if (!data.is_object()) return {text, true};

  const std::string summary = text_member(data, "summary");
  const ordered_json output = data.contains("output") ? data["output"] : ordered_json(nullptr);
  const std::string status = to_lower_ascii(text_member(data, "status"));
  const bool has_code = data.contains("error_code") && !data["error_code"].is_null();
  const std::string error_code = has_code ? text_member(data, "error_code") : std::string();

  std::vector<std::string> lines;
  const std::string lowered = to_lower_ascii(summary);
  // Only read_skill swaps a generic summary for its own line. skill_list and skill_install use a
  // fixed line only when the summary is empty, and other tools keep whatever summary there is.
  if (!summary.empty() && lowered != "skill executed" && lowered != "skill document loaded") {
    lines.push_back(summary);
  } else if (tool_name == "read_skill") {
    const std::string name = text_member(data, "skill_name");
    lines.push_back(name.empty() ? "已读取技能文档" : "已读取技能文档：" + name);
  } else if (tool_name == "skill_list") {
    lines.push_back(summary.empty() ? "技能列表已加载" : summary);
  } else if (tool_name == "skill_install") {
    lines.push_back(summary.empty() ? "技能安装已完成" : summary);
  } else if (!summary.empty()) {
    lines.push_back(summary);
  }

  if (tool_name == "read_skill" && output.is_string()) {
    lines.push_back(manifest_preview(output.get<std::string>()));
  } else if (tool_name == "skill_list" && output.is_array()) {
    lines.push_back(skill_list_preview(output));
  } else if (output.is_string()) {
    const std::string out = trim_ascii(output.get<std::string>());
    // Skipped when it only repeats the summary; otherwise cut to 240 characters.
    if (!out.empty() && out != summary) lines.push_back(cut(out, 240));
  } else if (output.is_array() && !output.empty()) {
    lines.push_back(list_summary(output));
  } else if (output.is_object() && !output.empty()) {
    lines.push_back(object_keys(output));
  }

  if (!error_code.empty())
    lines.push_back(t("chat.error_code", std::nullopt, {{"code", error_code}}));
  // With nothing else to show, the status is listed instead (status "OK" gives "status=ok"); with
  // no status or code, the completion label is used.
  if (lines.empty()) {
    std::vector<std::string> parts;
    if (!status.empty()) parts.push_back("status=" + status);
    if (has_code) parts.push_back("error_code=" + error_code);
    lines.push_back(parts.empty() ? t("chat.execution_complete") : join(parts, ", "));
  }
  return {join(lines, "\n"), true};
}

std::string tool_arguments_text(const ordered_json& arguments) {
  // Cut without "...", unlike cut above.
  return utf8_truncate(dump_spaced(arguments), 220);
}

int user_bubble_width(std::optional<int> window_width) {
  // A window width of 1100 gives 700, the same as the fallback for an unknown width.
  return window_width ? *window_width - 400 : 700;
}

}  // namespace quorvan::gui
