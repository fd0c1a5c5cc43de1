/*
 * Parses a typed command line and builds the reply texts for the slash commands, all in a
 * lightweight Markdown form. Each visible text comes from the catalogue lookup t, with values
 * filled into named placeholders, except for a few fixed strings. Two helpers do all the
 * formatting: bold wraps text in double asterisks, and bullet_lines joins items as bullets
 * separated by newlines, with no trailing newline.
 */
#include "gui/controllers/command_texts.hpp"

#include <algorithm>
#include <utility>

#include "gui/i18n/i18n.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

namespace {

// Names beyond this count are summarised by the number left out.
constexpr std::size_t kSkillsShown = 30;
// Length limit passed to utf8_truncate for the summary preview.
constexpr std::size_t kPreviewChars = 500;
// The six ASCII white-space characters; the command ends at the first of them.
constexpr const char* kWhitespace = " \t\n\r\f\v";

std::string bold(const std::string& text) {
  return "**" + text + "**";
}

std::string bullet_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Example: {"a", "b"} gives "• a\n• b", and an empty list gives "".
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + ("• " + line);
  return out;
}

}  // namespace

ParsedCommand parse_command(const std::string& text) {
  const std::string line = trim_ascii(text);
  const std::size_t gap = line.find_first_of(kWhitespace);
  // Without white space the whole line is the command. Example: "/HELP" becomes "/help" with an
  // empty argument.
  if (gap == std::string::npos) return {to_lower_ascii(line), {}};
  // The rest is taken from the gap onward and then trimmed, so extra spaces before the argument
  // vanish while spaces inside it are kept: "/rename  My  chat " gives "My  chat".
  return {to_lower_ascii(line.substr(0, gap)), trim_ascii(line.substr(gap))};
}

std::string help_text() {
  // The Feishu lines are fixed texts, as the /feishu replies are.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"/clear", t("commands.descriptions.clear")},
      {"/context", t("commands.descriptions.context")},
      {"/compress", t("commands.descriptions.compress")},
      {"/reset", t("commands.descriptions.reset")},
      {"/skills", t("commands.descriptions.skills")},
      {"/reload", t("commands.descriptions.reload")},
      {"/new", t("commands.descriptions.new")},
      {"/save", t("commands.descriptions.save")},
      {"/load", t("commands.descriptions.load")},
      {"/rename", t("commands.descriptions.rename")},
      {"/delete", t("commands.descriptions.delete")},
      {"/feishu start", "启动飞书长链接"},
      {"/feishu stop", "停止飞书长链接"},
      {"/feishu status", "查看飞书连接状态"},
      {"/exit", t("commands.descriptions.exit")},
      {"/help", t("commands.descriptions.help")},
  };
  std::vector<std::string> command_lines;
  for (const auto& [command, description] : commands) {
    command_lines.push_back("`" + command + "` - " + description);
  }
  std::vector<std::string> shortcut_lines;
  for (const char* key :
       {"enter_send", "shift_enter", "esc_interrupt", "ctrl_new", "ctrl_clear", "ctrl_exit"}) {
    // Each key is the prefix "commands.shortcuts." joined to one of the six names.
    shortcut_lines.push_back(t(std::string("commands.shortcuts.") + key));
  }
  return bold(t("commands.help_title")) + "\n\n" + bullet_lines(command_lines) + "\n\n" +
         bold(t("commands.shortcuts_title")) + "\n\n" + bullet_lines(shortcut_lines);
}

std::string skills_text(const std::vector<std::string>& names) {
  // The heading shows the full count even when the list below is cut short.
  std::string out = bold(t("commands.skills_title") + " (" + std::to_string(names.size()) + ")");
  if (names.empty()) return out;
  out += "\n\n";
  const std::size_t shown = std::min(names.size(), kSkillsShown);
  out += bullet_lines(std::vector<std::string>(names.begin(), names.begin() + shown));
  // Example: 45 names list the first 30, followed by "... " and the item-count text for 15.
  if (names.size() > kSkillsShown) {
    out += "\n\n... " +
           t("chat.item_count", std::nullopt, {{"count", std::to_string(names.size() - shown)}});
  }
  return out;
}

std::string context_report(long long tokens, std::size_t messages, const std::string& model,
                           std::size_t skills, const std::optional<std::string>& session_id) {
  const std::vector<std::string> lines = {
      t("context.tokens", std::nullopt, {{"current", std::to_string(tokens)}}),
      t("context.messages", std::nullopt, {{"count", std::to_string(messages)}}),
      t("context.model", std::nullopt, {{"model", model.empty() ? "Unknown" : model}}),
      t("context.skills", std::nullopt, {{"count", std::to_string(skills)}}),
      t("context.session", std::nullopt, {{"id", session_id.value_or("None")}}),
  };
  // The lines keep the order tokens, messages, model, skills, session.
  return bold(t("context.info_title")) + "\n\n" + bullet_lines(lines);
}

std::string compress_report(std::size_t old_tokens, std::size_t new_tokens,
                            const std::string& preview) {
  std::string out =
      t("status.context_compressed_tokens", std::nullopt,
        {{"old_tokens", std::to_string(old_tokens)}, {"new_tokens", std::to_string(new_tokens)}});
  // The preview heading is a fixed text; it is added only when the summary is not empty.
  if (!preview.empty()) out += "\n\n**摘要预览:**\n" + utf8_truncate(preview, kPreviewChars);
  return out;
}

}  // namespace quorvan::gui
