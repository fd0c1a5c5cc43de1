/*
 * Assembles the single user prompt that tells the model how to run one skill. build_execute_prompt
 * takes the skill's text from the SKILL.md on disk when it can be read, else the stored content,
 * and appends a scripts listing for playbooks. It then picks the references that match the query
 * within a character budget and renders the parameters as JSON. All of these, with the workspace,
 * platform and local date, fill SKILL_EXECUTE_PROMPT. Size limits here are counted with
 * utf8_length and cut with utf8_truncate rather than in bytes.
 */
#include "skill/executor/execute_prompt.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/config_manager.hpp"
#include "prompts/prompts.hpp"
#include "skill/platform.hpp"
#include "skill/tools/registry.hpp"
#include "util/json_bounds.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

// Several placeholders, such as {output_dir}, {skill_name} and {current_year}, occur more than
// once. {references_section} carries both the chosen references and the parameters block.
const std::string_view SKILL_EXECUTE_PROMPT =
    "You are a skill executor. Follow the skill specification to fulfill the user's request.\n"
    "\n"
    "## Skill: {skill_name}\n"
    "{description}\n"
    "\n"
    "## Skill Content\n"
    "{skill_content}\n"
    "\n"
    "---\n"
    "\n"
    "## User Request\n"
    "{query}\n"
    "\n"
    "## Environment\n"
    "- workspace (output directory): {output_dir}\n"
    "- platform: {platform_info}\n"
    "- **TODAY: {current_datetime} (year={current_year})**\n"
    "- IMPORTANT: `{output_dir}` is the ONLY allowed directory for writing files. Do NOT use any "
    "other absolute path.\n"
    "- Your training data may NOT cover {current_year}. When the user asks for "
    "\"latest/recent/最新\" information, use {current_year} (and {previous_year}) in search "
    "queries. Trust search results over your training knowledge — they reflect reality, your "
    "training data may be outdated.\n"
    "\n"
    "---\n"
    "\n"
    "## How to Respond\n"
    "\n"
    "**1. Relevance check**\n"
    "If this skill is NOT relevant to the request, respond ONLY with:\n"
    "`[NOT_RELEVANT] <brief reason>`\n"
    "\n"
    "**2. Choose ONE response strategy** (in order of preference):\n"
    "\n"
    "**(a) tool_calls** (preferred)\n"
    "Use builtin tools to complete the task:\n"
    "{tools_summary}\n"
    "\n"
    "- Write all outputs to `{output_dir}`.\n"
    "- For playbook skills, run the listed scripts via the `bash` tool's `command` parameter.\n"
    "- For long/structured input (JSON, code, multi-line text), use `bash` with the `stdin` "
    "parameter.\n"
    "\n"
    "**(b) Python script**\n"
    "If tool_calls alone are insufficient, return a complete Python script in a ```python code "
    "block.\n"
    "- The script runs in a temporary sandbox directory — use absolute paths for file I/O.\n"
    "- Write outputs to `{output_dir}`.\n"
    "- Print results to stdout.\n"
    "\n"
    "**(c) Text / guidance**\n"
    "For pure knowledge or guidance skills, return a direct text answer without code blocks.\n"
    "\n"
    "## Tool Call Planning (CRITICAL)\n"
    "- You are executing the **{skill_name}** skill. ONLY use tools that are directly relevant "
    "to this skill's purpose.\n"
    "- **`search_web` and `fetch_webpage` are ONLY allowed when the skill name contains "
    "\"search\" or \"web\"**. For ALL other skills (filesystem, pdf, bash, etc.), do NOT call "
    "`search_web` or `fetch_webpage`. The user request may mention topics — that does NOT mean "
    "you should search for them.\n"
    "- You may return at most 2 tool calls per round. Plan carefully before calling.\n"
    "- Do NOT repeat a tool call with the same or very similar arguments.\n"
    "\n"
    "## Rules\n"
    "- Prefer tool_calls over scripts.\n"
    "- Generate platform-compatible commands ({platform_info}).\n"
    "- Do NOT output JSON plans, abstract descriptions, or ops arrays.\n"
    "- Be thorough — this is the final output the user sees.\n"
    "- CRITICAL: All file outputs MUST be written under `{output_dir}`. Do NOT use any other "
    "absolute path for saving files.\n"
    "\n"
    "{references_section}\n";

namespace {

// Lowercases ASCII only and splits on whitespace, so punctuation stays attached to a word
// ("report," is one word). Words of three code points or fewer are dropped: "pdf" never counts,
// but "pdfs" does.
std::vector<std::string> counting_words(const std::string& query) {
  std::vector<std::string> words;
  std::istringstream in(to_lower_ascii(query));
  for (std::string word; in >> word;) {
    if (utf8_length(word) > 3) words.push_back(word);
  }
  return words;
}

// ok reports only whether the file opened. Binary mode keeps the line endings as stored.
std::string read_text(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return "";
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Prefers source_dir/SKILL.md, passed through utf8_sanitize. It falls back to skill.content when
// there is no folder, no such regular file, or the file cannot be opened.
std::string skill_content(const Skill& skill) {
  if (skill.source_dir) {
    const fs::path manifest = fs::path(*skill.source_dir) / "SKILL.md";
    std::error_code ec;
    if (fs::is_regular_file(manifest, ec)) {
      bool ok = false;
      std::string text = read_text(manifest, ok);
      if (ok) return utf8_sanitize(text);
    }
  }
  return skill.content;
}

}  // namespace

std::string build_scripts_section(const fs::path& skill_dir) {
  std::error_code ec;
  if (!fs::is_directory(skill_dir, ec)) return "";
  const std::set<std::string> extensions = detect_script_extensions();
  std::vector<fs::path> scripts;
  // The walk starts from an absolute root, so every listed path is absolute, as the section's
  // heading says.
  const fs::path root = fs::absolute(skill_dir, ec);
  // An error while walking ends the walk quietly; scripts found before the error are still listed.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // SKILL.md and __init__.py are never listed, even when their extension is among the runnable
    // ones.
    if (name == "__init__.py" || name == "SKILL.md") continue;
    if (extensions.contains(path.extension().string())) scripts.push_back(path);
  }
  if (scripts.empty()) return "";
  // Sorting fixes the order, which directory iteration does not. The usage example uses the first
  // path after sorting.
  std::sort(scripts.begin(), scripts.end());
  std::string out = "## Available Scripts (absolute paths)";
  for (const auto& script : scripts) out += "\n- `" + script.string() + "`";
  out += "\n\nUse `bash` tool to run these scripts, e.g.:";
  out += "\n  bash: python " + scripts.front().string() + " <args>";
  out +=
      "\nIMPORTANT: Use the absolute paths above directly. Do NOT cd to workspace before running "
      "scripts.";
  out += "\nNote: `python` will be resolved to the uv sandbox interpreter.";
  return out;
}

std::vector<SelectedReference> select_references(
    const std::map<std::string, std::string>& references, const std::string& query,
    std::size_t budget) {
  std::vector<SelectedReference> selected;
  if (references.empty()) return selected;
  const std::vector<std::string> words = counting_words(query);

  // Pointers into `references`, which stays unchanged for the whole call, so they remain valid
  // until the result is built.
  struct Scored {
    double score;
    const std::string* name;
    const std::string* text;
  };
  std::vector<Scored> scored;
  for (const auto& [name, text] : references) {
    const std::string lower_name = to_lower_ascii(name);
    const std::string lower_text = to_lower_ascii(text);
    double score = 0;
    // The name bonus is 2 at most, however many words hit the name, while each word found in the
    // text adds 0.5. Example: for the query "quarterly revenue report", a file "revenue_report.md"
    // whose text holds "quarterly" and "revenue" scores 2 + 0.5 + 0.5 = 3.
    for (const auto& word : words) {
      if (lower_name.find(word) != std::string::npos) {
        score += 2;
        break;
      }
    }
    for (const auto& word : words) {
      if (lower_text.find(word) != std::string::npos) score += 0.5;
    }
    scored.push_back({score, &name, &text});
  }
  // stable_sort keeps equal scores in the map's key order, so ties follow the sorted file names.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::size_t total = 0;
  for (const auto& entry : scored) {
    // References scoring 0 are skipped once something is chosen. The first entry is considered
    // even at score 0, so a query with no matching words still yields the top reference in key
    // order, possibly cut.
    if (entry.score <= 0 && !selected.empty()) continue;
    const std::size_t length = utf8_length(*entry.text);
    // Example with the default 4000: picks of 1500 and 1800 leave 700, so a third reference of
    // 3000 is cut to 700 and the walk ends. Had only 400 remained, it would be dropped and the
    // walk would still end, so smaller references further down are never tried.
    if (total + length > budget) {
      const std::size_t remaining = budget > total ? budget - total : 0;
      if (remaining > 500) {
        selected.emplace_back(*entry.name,
                              utf8_truncate(*entry.text, remaining) + "\n... (truncated)");
      }
      break;
    }
    selected.emplace_back(*entry.name, *entry.text);
    total += length;
  }
  return selected;
}

// Each text is cut again at REFERENCE_PROMPT_CHARS, so a reference selected whole at 3000
// characters shows only its first 2000 here.
std::string build_references_section(const std::vector<SelectedReference>& references) {
  if (references.empty()) return "";
  std::string out = "## References\n\n";
  bool first = true;
  for (const auto& [name, text] : references) {
    if (!first) out += '\n';
    first = false;
    out += "### " + name + "\n" + utf8_truncate(text, REFERENCE_PROMPT_CHARS) + "\n";
  }
  return out;
}

std::string build_parameter_section(const ordered_json& params) {
  // An empty array or a scalar such as 0 or "" is still written out; only null and {} give no
  // section.
  if (params.is_null() || (params.is_object() && params.empty())) return "";
  std::string body;
  if (json_depth(params) > PARAMETER_PROMPT_DEPTH) {
    // Not written out at all: the dump recurses once per level, and the
    // indented form grows with the square of the depth.
    body = "(parameters nested more than " + std::to_string(PARAMETER_PROMPT_DEPTH) +
           " levels deep were left out)";
  } else {
    body = dump_pretty(params);
    // The indented form of a large value can be many times its compact size.
    if (utf8_length(body) > PARAMETER_PROMPT_CHARS) body = dump_compact(params);
    // The compact form can still exceed the cap. The cut then falls anywhere, so the fenced block
    // may not parse as JSON.
    if (utf8_length(body) > PARAMETER_PROMPT_CHARS) {
      body = utf8_truncate(body, PARAMETER_PROMPT_CHARS) + "\n... (parameters cut at " +
             std::to_string(PARAMETER_PROMPT_CHARS) + " characters)";
    }
  }
  return "\n---\n\n## Skill Parameters (Structured)\n```json\n" + body + "\n```\n";
}

std::string platform_info() {
  struct utsname info {};
  // A failed uname gives "unknown" in place of both parts.
  if (uname(&info) != 0) return "unknown";
  return std::string(info.sysname) + " " + info.machine;
}

// The date and both years come from `now` in the process's local time zone.
std::string build_execute_prompt(const Skill& skill, const std::string& query,
                                 const ordered_json& params,
                                 std::chrono::system_clock::time_point now) {
  std::string content = skill_content(skill);
  // The scripts listing is added only for playbook skills that have a folder, and it lands inside
  // {skill_content}, after the skill text.
  if (skill.source_dir && skill.is_playbook()) {
    const std::string scripts = build_scripts_section(*skill.source_dir);
    if (!scripts.empty()) content += "\n\n" + scripts;
  }

  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // 32 bytes hold the 19-character stamp and its terminator.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // tm_year counts years since 1900; previous_year below is simply one less.
  const int year = local.tm_year + 1900;

  // References use the default budget. The parameters block is appended in the same placeholder,
  // so it appears even when no reference was chosen.
  const std::string references =
      build_references_section(select_references(skill.references, query));
  return prompts::fill_template(
      SKILL_EXECUTE_PROMPT,
      {
          {"skill_name", skill.name},
          {"description", skill.description},
          {"skill_content", content},
          {"query", query},
          {"output_dir", g_config.get_workspace_dir().string()},
          {"platform_info", platform_info()},
          {"current_datetime", stamp},
          {"current_year", std::to_string(year)},
          {"previous_year", std::to_string(year - 1)},
          {"tools_summary", get_tools_summary()},
          {"references_section", references + build_parameter_section(params)},
      });
}

}  // namespace quorvan::skill
