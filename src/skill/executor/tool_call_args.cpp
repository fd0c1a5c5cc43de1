/*
 * Prepares a model's tool-call arguments before a built-in tool runs. normalize_tool_args rebuilds
 * the raw object from the registry schema, converting and defaulting values. resolve_skill_paths
 * then rewrites relative paths against the skill folder, but only when the joined path exists. For
 * bash, resolve_command_paths splits the command into segments and shell words and swaps single
 * words for quoted paths. move_payload_to_stdin lifts a quoted --input payload into a "stdin"
 * argument. The functions share no state, and the file-name limit is read from the file system on
 * each call.
 */
#include "skill/executor/tool_call_args.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "skill/tools/registry.hpp"
#include "util/logger.hpp"
#include "util/shell_words.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// The integer a value stands for, or nullopt.
std::optional<std::int64_t> to_integer(const ordered_json& value) {
  // Booleans count as 1 and 0, so true given for an integer parameter becomes 1.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // Unsigned values above INT64_MAX, such as 2^63, are refused rather than wrapped to a negative
    // number.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // The 9.2e18 bound lies just below INT64_MAX (about 9.223e18), so the cast cannot overflow.
    // Truncation turns 3.9 into 3 and -3.9 into -3.
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    const std::string text = trim_ascii(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // The text allows an optional sign, then digits. Underscores are allowed anywhere except
    // directly after the sign or at the end: "1_000" gives 1000, while "_1", "1_", "+" and "3.5"
    // are all refused.
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (!(c >= '0' && c <= '9') && !(c == '_' && j > i && j + 1 < text.size())) {
        return std::nullopt;
      }
    }
    std::string digits;
    for (char c : text) {
      if (c != '_') digits += c;
    }
    try {
      std::size_t used = 0;
      // stoll throws out_of_range for text beyond 64 bits; that is caught, so over-long digit runs
      // give nullopt.
      const long long number = std::stoll(digits, &used);
      if (used == digits.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool truth_value(const ordered_json& value) {
  if (value.is_null()) return false;
  // Numbers are compared as double, so 0 and 0.0 are false. Any non-empty string is true,
  // including "false" and "0".
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::string value_repr(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : dump_compact(value);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The joined path of a word when it counts as relative and exists.
std::optional<fs::path> resolve_word(const std::string& word, const fs::path& skill_dir,
                                     std::size_t limit) {
  // A word from a command gets the same tests as a path argument: not absolute, no leading "~",
  // and within the name-length limit.
  if (!counts_as_relative_path(ordered_json(word), limit)) return std::nullopt;
  fs::path joined = join_relative(skill_dir, word);
  if (!path_exists(joined)) return std::nullopt;
  return joined;
}

std::string resolve_segment(const std::string& segment, const fs::path& skill_dir,
                            std::size_t limit) {
  // Blank segments, and segments that split_shell_words cannot split, come back unchanged.
  if (trim_ascii(segment).empty()) return segment;
  auto words = split_shell_words(segment);
  if (!words || words->empty()) return segment;
  // The word's begin and end are byte offsets into the text, so only that span is replaced and the
  // rest of the segment stays as it was.
  auto replace = [&](std::string text, const ShellWord& word, const std::string& by) {
    return text.replace(word.begin, word.end - word.begin, by);
  };
  const ShellWord& first = (*words)[0];
  // A segment such as "scripts/run.sh --x" has its first word replaced by the quoted full path
  // under the skill folder, when that file exists.
  if (auto path = resolve_word(first.text, skill_dir, limit)) {
    return replace(segment, first, shell_quote(path->string()));
  }
  // The second word is only considered when the first word is exactly "python" or "python3".
  if (words->size() >= 2 && (first.text == "python" || first.text == "python3")) {
    const ShellWord& second = (*words)[1];
    if (auto path = resolve_word(second.text, skill_dir, limit)) {
      // The second word is replaced before the first. The first word's offsets lie in front of it
      // and stay valid; the other order would shift the second word's offsets.
      std::string out = replace(segment, second, shell_quote(path->string()));
      if (path->string().ends_with(".sh")) out = replace(out, first, "bash");
      return out;
    }
  }
  return segment;
}

}  // namespace

ordered_json normalize_tool_args(const std::string& tool, const ordered_json& raw) {
  std::optional<ordered_json> schema = get_tool_schema(tool);
  // A tool without a schema skips all normalising, even when raw is not an object.
  if (!schema) return raw;
  // A raw value that is not an object is treated as empty, so only schema defaults appear in the
  // result.
  const ordered_json given = raw.is_object() ? raw : ordered_json::object();
  const ordered_json& properties = (*schema)["properties"];
  std::vector<std::string> required;
  if (schema->contains("required")) {
    for (const auto& name : (*schema)["required"]) required.push_back(name.get<std::string>());
  }
  auto is_required = [&](const std::string& name) {
    for (const auto& r : required) {
      if (r == name) return true;
    }
    return false;
  };
  // A missing required parameter is only logged; the call still goes ahead without it.
  for (const auto& name : required) {
    if (!given.contains(name)) {
      QLOG_WARNING("Missing required parameter '{}' for tool '{}'", name, tool);
    }
  }

  ordered_json out = ordered_json::object();
  // The output is built from the schema's properties, so keys the schema does not know are dropped
  // and the key order follows the schema.
  for (const auto& [name, schema] : properties.items()) {
    const std::string type = schema.value("type", "");
    auto it = given.find(name);
    if (it == given.end()) {
      // Required parameters never receive a default, even when the schema lists one; an absent
      // required parameter stays absent.
      if (!is_required(name) && schema.contains("default")) out[name] = schema["default"];
      continue;
    }
    const ordered_json& value = *it;
    // A null value for an integer parameter falls through to the last branch and is copied as
    // null.
    if (type == "integer" && !value.is_null()) {
      if (auto number = to_integer(value)) {
        out[name] = *number;
      } else {
        QLOG_WARNING("Cannot convert '{}' to integer for '{}'", value_repr(value), name);
        // Example: "abc" for an integer with default 10 gives 10; with no default, the parameter
        // is left out.
        if (schema.contains("default")) out[name] = schema["default"];
      }
    } else if (type == "boolean" && !value.is_boolean()) {
      // Example: "no" becomes true, because it is non-empty text, while 0 becomes false.
      out[name] = truth_value(value);
    } else {
      out[name] = value;
    }
  }
  return out;
}

bool counts_as_relative_path(const ordered_json& value, std::size_t max_name_length) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.find_first_of("\n\r\t") != std::string::npos) return false;
  // The whole text is measured in UTF-8 characters against the single-name limit, not each
  // component. A long "a/b/..." whose total exceeds the limit therefore counts as not relative.
  if (utf8_length(text) > max_name_length) return false;
  // A leading '~' is refused, so home-relative text is never joined onto the skill folder.
  return !fs::path(text).is_absolute() && text[0] != '~';
}

std::size_t max_file_name_length(const fs::path& dir) {
  errno = 0;
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // Any non-positive answer from pathconf, whether an error or no reported limit, falls back to
  // 255.
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

fs::path join_relative(const fs::path& dir, std::string_view relative) {
  fs::path out = dir;
  std::size_t start = 0;
  // The loop runs while start <= size, so the last part after the final slash is visited too.
  // Setting start = slash + 1 at the end then stops it. Example: "./a//b/../c" joined to "/s"
  // gives "/s/a/b/../c".
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (!part.empty() && part != ".") out /= std::string(part);
    start = slash + 1;
  }
  return out;
}

std::string resolve_command_paths(std::string_view command, const fs::path& skill_dir) {
  // The name limit is read once per command, not once per word.
  const std::size_t limit = max_file_name_length(skill_dir);
  std::string out;
  for (const std::string& piece : split_command_segments(command)) {
    // Pieces that are the operators themselves are copied unchanged; every other piece is resolved
    // as one segment.
    if (piece == "&&" || piece == "||" || piece == ";") {
      out += piece;
    } else {
      out += resolve_segment(piece, skill_dir, limit);
    }
  }
  return out;
}

void resolve_skill_paths(ordered_json& args, const std::string& tool, const fs::path& skill_dir) {
  if (!args.is_object()) return;
  // For bash, only "command" is rewritten; no other argument of a bash call is touched.
  if (tool == "bash") {
    auto it = args.find("command");
    if (it != args.end() && it->is_string()) {
      *it = resolve_command_paths(it->get<std::string>(), skill_dir);
    }
    return;
  }
  const char* key = nullptr;
  if (tool == "read_file" || tool == "list_dir") key = "path";
  if (tool == "grep") key = "dir_path";
  // Tools other than bash, read_file, list_dir and grep have no path resolution, and their
  // arguments stay as given.
  if (key == nullptr) return;
  auto it = args.find(key);
  if (it == args.end()) return;
  if (!counts_as_relative_path(*it, max_file_name_length(skill_dir))) return;
  fs::path joined = join_relative(skill_dir, it->get<std::string>());
  // A relative path that does not exist under the skill folder is left as given, so it keeps its
  // meaning relative to the workspace.
  if (path_exists(joined)) *it = joined.string();
}

void move_payload_to_stdin(ordered_json& args) {
  if (!args.is_object()) return;
  // An explicit non-null stdin wins, and the payload stays in the command.
  if (args.contains("stdin") && !args["stdin"].is_null()) return;
  if (!args.contains("command") || !args["command"].is_string()) return;
  const std::string command = args["command"].get<std::string>();
  if (command.find("--input") == std::string::npos) return;
  // Single quotes are tried first. Example: "tool --input '{\"a\":1}' --v" gives stdin {"a":1} and
  // the command "tool --input - --v". The payload ends at the next matching quote.
  for (char quote : {'\'', '"'}) {
    const std::string marker = std::string("--input ") + quote;
    const std::size_t at = command.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t open = at + marker.size();
    const std::size_t close = command.find(quote, open);
    // When one quote kind is opened but never closed, the other kind is tried; when neither
    // matches, the arguments stay unchanged.
    if (close == std::string::npos) continue;
    args["stdin"] = command.substr(open, close - open);
    args["command"] = command.substr(0, at) + "--input -" + command.substr(close + 1);
    return;
  }
}

}  // namespace quorvan::skill
