/*
 * Supplies the settings pages' logic that needs no widgets: flattening the configuration into
 * dotted key paths with scalar values, sorting those paths into page categories, turning key parts
 * into titles, and converting between a field's text and its JSON value. assign_key_path writes an
 * edited value back into the nested object at its path, and is_secret_setting decides which fields
 * are secret. redact and redact_secrets mask secret values inside free text such as error
 * messages, and format_size renders byte counts.
 */
#include "gui/settings/settings_model.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include "config/masking.hpp"
#include "gui/i18n/i18n.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {

// Only strings, numbers and booleans become settings: objects are recursed into, while arrays and
// null are skipped, so {"a":{"b":1},"c":[1]} yields only ("a.b", 1).
void flatten_into(const ordered_json& node, const std::string& prefix,
                  std::vector<FlatSetting>& out) {
  for (const auto& [key, value] : node.items()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // The llm.profiles subtree is left out entirely, with all of its profiles.
    if (path == "llm.profiles") continue;
    if (value.is_object()) {
      flatten_into(value, path, out);
    } else if (value.is_string() || value.is_number() || value.is_boolean()) {
      out.push_back({path, value});
    }
  }
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

bool starts_with(const std::string& text, std::string_view part) {
  return text.rfind(part, 0) == 0;
}

// Maps a key part to its title. For `localised` entries the title is looked up under
// settings_panel.fields.<part>, with the default as fallback.
struct TitleEntry {
  std::string_view part;
  bool localised;
  std::string_view default_title;
};

constexpr std::array<TitleEntry, 33> TITLES{{
    {"model", true, "模型"},
    {"api_key", true, "API Key"},
    {"base_url", true, "Base URL"},
    {"context_window", true, "上下文窗口"},
    {"max_tokens", true, "最大输出 Token 数"},
    {"temperature", true, "Temperature"},
    {"timeout", true, "超时时间(秒)"},
    {"extra_headers", true, "额外请求头"},
    {"extra_body", true, "额外请求参数"},
    {"theme", true, "主题"},
    {"language", true, "语言"},
    {"name", true, "应用名称"},
    {"active_profile", true, "当前配置"},
    {"catalog_path", true, "技能目录路径"},
    {"github_token", false, "GitHub Token"},
    {"cloud_catalog_url", true, "云端技能目录"},
    {"top_k", true, "检索Top K"},
    {"min_score", true, "最小分数"},
    {"embedding_model", true, "嵌入模型"},
    {"embedding_api_key", true, "嵌入API Key"},
    {"embedding_base_url", true, "嵌入Base URL"},
    {"reranker_enabled", true, "启用重排序"},
    {"reranker_min_score", true, "重排序最小分数"},
    {"timeout_sec", true, "执行超时(秒)"},
    {"max_reflection_retries", true, "最大反思重试次数"},
    {"sandbox_provider", true, "沙箱提供者"},
    {"e2b_api_key", false, "E2B API Key"},
    {"resolve_strategy", true, "解析策略"},
    {"download_method", true, "下载方式"},
    {"search", false, "搜索"},
    {"skills", false, "技能"},
    {"storage", false, "存储"},
    {"advanced", false, "高级"},
}};

std::string_view strip_ascii_view(std::string_view text) {
  while (!text.empty() &&
         std::string_view(" \t\n\r\f\v").find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  while (!text.empty() &&
         std::string_view(" \t\n\r\f\v").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  return text;
}

// A leading "+" is allowed once; "+-1" and "++1" stay invalid.
std::string_view without_plus(std::string_view text) {
  // std::from_chars rejects a leading '+', so one is removed here. If nothing follows it, or
  // another sign does, an empty view is returned, which the callers treat as invalid.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return {};
  }
  return text;
}

std::optional<long long> parse_whole(std::string_view text) {
  text = without_plus(strip_ascii_view(text));
  if (text.empty()) return std::nullopt;
  long long value = 0;
  // The whole text must be consumed and fit a long long, so "12abc" and values past the range both
  // give nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  text = without_plus(strip_ascii_view(text));
  if (text.empty()) return std::nullopt;
  double value = 0;
  // Out-of-range input such as "1e400" fails with an error code, and trailing text fails the end
  // check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Infinities and NaN cannot be stored in a JSON file.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

std::vector<FlatSetting> flatten_settings(const ordered_json& data) {
  std::vector<FlatSetting> out;
  if (data.is_object()) flatten_into(data, "", out);
  return out;
}

std::string category_for_key(const std::string& key_path) {
  const std::string key = to_lower_ascii(key_path);
  // The order of the tests settles overlaps: "skills.embedding_model" holds "model" and goes to
  // llm before the skill test is reached, and any path containing "db" is storage.
  if (contains(key, "llm") || contains(key, "api_key") || contains(key, "model")) return "llm";
  if (contains(key, "skill")) return "skills";
  if (contains(key, "storage") || contains(key, "database") || contains(key, "db"))
    return "storage";
  // These prefixes are matched against the whole lowercased path, so "debug.level" is advanced but
  // "app.debug" is general.
  for (const char* prefix : {"debug", "log", "verbose", "experimental"}) {
    if (starts_with(key, prefix)) return "advanced";
  }
  return "general";
}

// Only general and llm get pages from the settings, and raw always comes last, e.g. settings that
// are all llm give ["llm", "raw"].
std::vector<std::string> shown_categories(const std::vector<FlatSetting>& settings) {
  bool general = false;
  bool llm = false;
  for (const auto& setting : settings) {
    const std::string category = category_for_key(setting.key_path);
    general = general || category == "general";
    llm = llm || category == "llm";
  }
  std::vector<std::string> out;
  if (general) out.emplace_back("general");
  if (llm) out.emplace_back("llm");
  out.emplace_back("raw");
  return out;
}

std::string field_title(const std::string& part) {
  for (const auto& entry : TITLES) {
    if (entry.part != part) continue;
    // A known part returns its fixed or localised title. Any other part is made readable by
    // turning underscores into spaces and upper-casing an ASCII first letter, e.g. "max_retries"
    // gives "Max retries".
    if (!entry.localised) return std::string(entry.default_title);
    return t("settings_panel.fields." + part, std::string(entry.default_title));
  }
  std::string title = part;
  for (char& c : title) {
    if (c == '_') c = ' ';
  }
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z')
    title[0] = static_cast<char>(title[0] - 32);
  return title;
}

void assign_key_path(ordered_json& root, const std::string& key_path, const ordered_json& value) {
  // A non-object root and every non-object intermediate are replaced by objects, e.g. root {"a":5}
  // with path "a.b" and value 1 becomes {"a":{"b":1}}; a path without dots sets a top-level key.
  if (!root.is_object()) root = ordered_json::object();
  ordered_json* node = &root;
  std::size_t start = 0;
  for (std::size_t dot = key_path.find('.'); dot != std::string::npos;
       dot = key_path.find('.', start)) {
    ordered_json& next = (*node)[key_path.substr(start, dot - start)];
    if (!next.is_object()) next = ordered_json::object();
    node = &next;
    start = dot + 1;
  }
  (*node)[key_path.substr(start)] = value;
}

bool is_secret_setting(const std::string& key_path) {
  // With no dot, rfind returns npos and npos + 1 wraps to 0, so the whole path is the field.
  const std::string field = to_lower_ascii(key_path.substr(key_path.rfind('.') + 1));
  if (contains(field, "api_key")) return true;
  // "token" as a word of the name ("github_token"), not inside another word
  // ("max_tokens" is a limit, not a secret).
  std::size_t start = 0;
  // The loop runs while start <= size so the word after the last underscore is tested too; a find
  // that returns npos is capped at the size to mark that word's end.
  while (start <= field.size()) {
    const std::size_t end = std::min(field.find('_', start), field.size());
    if (field.compare(start, end - start, "token") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::variant<ordered_json, std::string> convert_setting_text(const std::string& key_path,
                                                             const ordered_json& current,
                                                             const std::string& text) {
  // The current value's type picks the parser, so an integer field rejects "1.5" while a float
  // field accepts "2". Errors come back as the string alternative rather than as an exception.
  if (current.is_number_integer()) {
    if (auto value = parse_whole(text)) return ordered_json(*value);
    return "Invalid integer for " + key_path + ": " + text;
  }
  if (current.is_number_float()) {
    if (auto value = parse_decimal(text)) return ordered_json(*value);
    return "Invalid float for " + key_path + ": " + text;
  }
  // An empty edit of a null value stays null; every other case stores the text as a string.
  if (current.is_null() && text.empty()) return ordered_json(nullptr);
  return ordered_json(text);
}

std::string setting_display_text(const ordered_json& value) {
  // Strings show without JSON quotes; other values use their JSON text, e.g. true gives "true" and
  // 0.5 gives "0.5".
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string format_size(std::uintmax_t bytes) {
  double value = static_cast<double>(bytes);
  char buffer[64];
  // Divides by 1024 until the value is under 1024, e.g. 1536 gives "1.5 KB" and 500 gives "500.0
  // B"; 1024 GB or more falls through to TB.
  for (const char* unit : {"B", "KB", "MB", "GB"}) {
    if (value < 1024.0) {
      std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
      return buffer;
    }
    value /= 1024.0;
  }
  std::snprintf(buffer, sizeof buffer, "%.1f TB", value);
  return buffer;
}

std::string redact(std::string text, const std::string& secret) {
  // An empty secret would match at every position, so the text is returned unchanged.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 8)) {
    text.replace(at, secret.size(), "********");
  }
  return text;
}

std::string redact_secrets(std::string text, const ordered_json& data) {
  // Walks objects and arrays recursively. A string under a key that config::is_secret_key accepts
  // is masked wherever it occurs in `text`, and every other value is searched for nested secrets.
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      if (value.is_string() && config::is_secret_key(key)) {
        text = redact(std::move(text), value.get<std::string>());
      } else {
        text = redact_secrets(std::move(text), value);
      }
    }
  } else if (data.is_array()) {
    for (const auto& value : data) text = redact_secrets(std::move(text), value);
  }
  return text;
}

}  // namespace quorvan::gui
