/*
 * Turns a skill manifest's front matter into JSON and writes JSON back as YAML.
 * extract_frontmatter cuts out the block between "---" lines. parse_yaml_value caps its size,
 * checks UTF-8 and loads it with yaml-cpp; Converter then walks the node tree, counting nodes and
 * depth, refusing unknown tags and resolving plain scalars the YAML 1.1 way (null, bool, int,
 * float, else text). emit_yaml_block writes a mapping as block YAML and double-quotes any string
 * that would not read back as the same text. is_truthy, value_text and parse_frontmatter_value
 * flatten values to text.
 */
#include "skill/frontmatter.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "util/utf8.hpp"

namespace quorvan::skill {

namespace {

// Tags carrying this prefix are checked against the list of standard names inside
// Converter::convert.
constexpr std::string_view kStdTagPrefix = "tag:yaml.org,2002:";

bool is_space(char c) {
  // The ASCII white space a regex `\s` matches, including the separators
  // \x1c-\x1f.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

class YamlLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

bool is_null_text(std::string_view s) {
  // Only these five spellings are null; "NuLL" stays text.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_value(std::string_view s) {
  // Only the nine listed spellings on each side count; "y", "n" and "tRUE" stay text.
  static constexpr std::string_view kTrue[] = {"yes",  "Yes", "YES", "true", "True",
                                               "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"no",    "No",  "NO",  "false", "False",
                                                "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The plain-scalar forms below are matched by hand: they are asked of every
// scalar of every skill manifest at start-up, where compiling and running
// regular expressions cost more than reading the library itself.

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Advances `i` over the characters of `s` that satisfy `accept`; how many.
template <typename Accept>
std::size_t skip_while(std::string_view s, std::size_t& i, Accept accept) {
  const std::size_t start = i;
  while (i < s.size() && accept(s[i])) ++i;
  return i - start;
}

std::size_t digits_at(std::string_view s, std::size_t& i) {
  return skip_while(s, i, is_digit);
}

// Consumes one character of `s` at `i` when it is one of `chars`.
bool char_at(std::string_view s, std::size_t& i, std::string_view chars) {
  if (i >= s.size() || chars.find(s[i]) == std::string_view::npos) return false;
  ++i;
  return true;
}

// The whole of `text` consists of characters satisfying `accept` (and is not empty).
template <typename Accept>
bool all_of_nonempty(std::string_view text, Accept accept) {
  std::size_t i = 0;
  return !text.empty() && skip_while(text, i, accept) == text.size();
}

// [-+]?(0b[0-1_]+|0[0-7_]+|(0|[1-9][0-9_]*)|0x[0-9a-fA-F_]+)
bool looks_like_int(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto binary = [](char c) { return c == '0' || c == '1' || c == '_'; };
  auto octal = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
  auto decimal = [](char c) { return is_digit(c) || c == '_'; };
  auto hex = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
  };
  // "0b__" passes here because underscores alone satisfy the check; int_value then strips them,
  // finds no digits and returns nullopt, so the value stays text.
  if (s.starts_with("0b")) return all_of_nonempty(s.substr(2), binary);
  if (s.starts_with("0x")) return all_of_nonempty(s.substr(2), hex);
  // A leading zero means octal: "0" alone is zero and "012" is octal, but "09" fails here. Since
  // "09" has no dot it is not a float either, so it stays the text "09".
  if (s.front() == '0') return s.size() == 1 || all_of_nonempty(s.substr(1), octal);
  return is_digit(s.front()) && (s.size() == 1 || all_of_nonempty(s.substr(1), decimal));
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool looks_like_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0;
  char_at(s, i, "-+");
  const std::string_view rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  auto decimal = [](char c) { return is_digit(c) || c == '_'; };
  // Digits before the dot are optional, so ".5" and "1." both match. An exponent needs an explicit
  // sign: "1.0e5" stays text while "1.0e+5" is a float.
  if (i < s.size() && is_digit(s[i])) skip_while(s, i, decimal);
  if (!char_at(s, i, ".")) return false;
  skip_while(s, i, decimal);
  if (char_at(s, i, "eE")) {
    if (!char_at(s, i, "-+") || digits_at(s, i) == 0) return false;
  }
  return i == s.size();
}

// YAML 1.1 integers: binary, octal (leading 0), decimal, hexadecimal, with
// underscores allowed. Values beyond 64 bits stay text.
std::optional<std::int64_t> int_value(std::string_view s) {
  // The length cap of 80 bounds the work spent on any one scalar.
  if (s.size() > 80 || !looks_like_int(s)) return std::nullopt;
  bool negative = s.front() == '-';
  if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
  int base = 10;
  if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s.front() == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::string digits = without_underscores(s);
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Example: "9223372036854775808" stays text, while "-9223372036854775808" passes, since only a
  // negative value may reach a magnitude of 2^63.
  if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  if (negative && magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // 0 - magnitude is computed in unsigned arithmetic and wraps, and converting that back to int64
  // gives the negative value.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<double> float_value(std::string_view s) {
  if (s.size() > 80 || !looks_like_float(s)) return std::nullopt;
  // ".", "+." and "-." pass the pattern but carry no digit, so they stay text.
  if (s == "." || s == "+." || s == "-.") return std::nullopt;
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // After lower-casing, ".inf", "+.inf" and "-.inf" all end in ".inf"; mixed spellings like ".iNf"
  // were already refused by looks_like_float.
  if (lower.ends_with(".inf")) return lower.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  if (lower == ".nan") return std::nan("");
  std::string digits = without_underscores(s);
  // strtod reads the text with its underscores removed, so "1_0.5" gives 10.5.
  return std::strtod(digits.c_str(), nullptr);
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, then nothing or one of "Tt \t" followed by
// any text without a line break.
bool looks_like_timestamp(std::string_view s) {
  if (s.size() > 80) return false;
  std::size_t i = 0;
  if (digits_at(s, i) != 4 || !char_at(s, i, "-")) return false;
  const std::size_t month = digits_at(s, i);
  if (month < 1 || month > 2 || !char_at(s, i, "-")) return false;
  const std::size_t day = digits_at(s, i);
  if (day < 1 || day > 2) return false;
  if (i == s.size()) return true;
  if (!char_at(s, i, "Tt \t")) return false;
  // After the separator, any text without a line break counts; only the date part is checked digit
  // by digit.
  return s.find_first_of("\r\n", i) == std::string_view::npos;
}

// A plain scalar as a YAML 1.1 safe loader resolves it.
ordered_json resolve_plain(const std::string& s) {
  // The order is null, bool, int, float, then text, so "on" becomes true and "0x1F" becomes 31.
  // Timestamp-like text stays a string here.
  if (is_null_text(s)) return nullptr;
  if (auto b = bool_value(s)) return *b;
  if (auto i = int_value(s)) return *i;
  if (auto f = float_value(s)) return *f;
  return s;
}

class Converter {
 public:
  explicit Converter(const std::string& source) : source_(source) {}

  ordered_json convert(const YAML::Node& node, std::size_t depth) {
    // Every visit is counted, including each expansion of an alias, so a subtree reached through a
    // repeated alias is charged each time.
    if (++visited_ > kMaxYamlNodes) {
      throw YamlLimitError("YAML in " + source_ + " expands to more than " +
                           std::to_string(kMaxYamlNodes) + " nodes (alias loop or alias bomb?)");
    }
    // The root is depth 0; each sequence item, map key and map value is one level deeper than its
    // parent.
    if (depth > kMaxYamlDepth) {
      throw YamlLimitError("YAML in " + source_ + " nests deeper than " +
                           std::to_string(kMaxYamlDepth) + " levels");
    }
    const std::string& tag = node.Tag();
    std::string std_tag;
    if (tag.starts_with(kStdTagPrefix)) {
      std_tag = tag.substr(kStdTagPrefix.size());
      static const char* kKnown[] = {"str",    "int",       "float", "bool", "null",  "map",  "seq",
                                     "binary", "timestamp", "set",   "omap", "pairs", "merge"};
      bool known = false;
      for (const char* k : kKnown) known = known || std_tag == k;
      // Any tag with the standard prefix but a name outside the list is refused.
      if (!known) refuse_tag(tag);
    } else if (!tag.empty() && tag != "?" && tag != "!") {
      refuse_tag(tag);
    }

    switch (node.Type()) {
      case YAML::NodeType::Null:
      // Undefined nodes become null, just as explicit nulls do.
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Scalar:
        // Escapes such as "\ud800" or "\x80" can decode to invalid UTF-8.
        return scalar(utf8_sanitize(node.Scalar()), tag, std_tag);
      case YAML::NodeType::Sequence: {
        ordered_json out = ordered_json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        ordered_json out = ordered_json::object();
        for (const auto& entry : node) {
          // Keys are converted as nodes, so they count toward both limits. Non-text keys become
          // their text: 1 becomes "1" and a null key becomes "". Keys with the same text, such as
          // 1 and "1", collide, and the later value wins.
          ordered_json key = convert(entry.first, depth + 1);
          std::string key_text = key.is_string() ? key.get<std::string>() : value_text(key);
          out[key_text] = convert(entry.second, depth + 1);
        }
        return out;
      }
    }
    return nullptr;
  }

 private:
  [[noreturn]] void refuse_tag(const std::string& tag) {
    throw YamlLimitError("YAML in " + source_ + " uses the unsupported tag '" + tag + "'");
  }

  ordered_json scalar(const std::string& text, const std::string& tag, const std::string& std_tag) {
    // Scalars tagged "!", and those tagged str, binary or timestamp, keep their raw text without
    // resolution.
    if (tag == "!" || std_tag == "str" || std_tag == "binary" || std_tag == "timestamp") {
      return text;
    }
    if (std_tag.empty() || tag == "?") return resolve_plain(text);
    ordered_json value = resolve_plain(text);
    bool fits = (std_tag == "int" && value.is_number_integer()) ||
                (std_tag == "float" && value.is_number()) ||
                (std_tag == "bool" && value.is_boolean()) || (std_tag == "null" && value.is_null());
    // "!!int abc" throws. "!!float 3" resolves to the integer 3, which passes because any number
    // fits float, so it stays an integer. Map, seq and the other structural tags on a scalar fall
    // through and use plain resolution.
    if (!fits &&
        (std_tag == "int" || std_tag == "float" || std_tag == "bool" || std_tag == "null")) {
      throw YamlLimitError("YAML in " + source_ + ": '" + text + "' is not a valid !!" + std_tag);
    }
    return value;
  }

  // Only a reference to the name is held, so a Converter must not outlive the string it was built
  // from, as in parse_yaml_value.
  const std::string& source_;
  std::size_t visited_ = 0;
};

bool truthy_impl(const ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Integers are compared as integers, avoiding the double conversion for large values.
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Only arrays and objects reach here; they are true when they are non-empty.
  return !value.empty();
}

// Code points a YAML reader refuses or folds when written raw.
bool needs_escape(char32_t cp) {
  // These are the C0 controls, DEL, the C1 controls, the line and paragraph separators, the
  // byte-order mark and U+FFFE and U+FFFF.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the count of continuation bytes, and the mask keeps its payload bits.
  // Example: "é" is C3 A9, so 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 gives U+00E9.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> extra);
  // The loop stops at the end of the string, so a cut-off sequence reads no further bytes.
  for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += extra + 1;
  return cp;
}

std::string double_quoted(std::string_view raw) {
  // The text is sanitised first, so the decoder only meets valid UTF-8.
  std::string s = utf8_sanitize(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (needs_escape(cp)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      // Any other code point is copied as its original bytes.
      out.append(s, start, i - start);
    }
  }
  return out + "\"";
}

bool plain_safe(std::string_view s) {
  if (s.empty() || !utf8_valid(s)) return false;
  // Leading or trailing white space would be trimmed away by a reader, so such text is quoted.
  if (is_space(s.front()) || is_space(s.back())) return false;
  // A first character that is a YAML indicator would start something other than plain text.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  // "..." marks the end of a document, and "=" and "<<" are special keys in YAML 1.1.
  if (s.starts_with("...") || s == "=" || s == "<<") return false;
  // ": " and " #" inside the text would start a value or a comment, and a trailing ':' would turn
  // the text into a key.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return false;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    if (needs_escape(next_code_point(s, i))) return false;
  }
  std::string text(s);
  // Text that would read back as null, a bool, a number or a timestamp is quoted: "yes" and "007"
  // are both written in double quotes.
  if (!resolve_plain(text).is_string() || looks_like_timestamp(text)) return false;
  return true;
}

std::string scalar_yaml(const ordered_json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Integers are written exactly as JSON dumps them.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string text = value.dump();
    // A float is given a ".0" so it reads back as a float. 1e20 dumps as "1e+20" and becomes
    // "1.0e+20", which looks_like_float accepts because its exponent has a sign.
    if (text.find('.') == std::string::npos) {
      auto e = text.find_first_of("eE");
      text.insert(e == std::string::npos ? text.size() : e, ".0");
    }
    return text;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return plain_safe(s) ? s : double_quoted(s);
  }
  // Both emitters send only empty containers here, and these become "{}" or "[]".
  return value.empty() ? (value.is_object() ? "{}" : "[]") : value.dump();
}

void emit_sequence(std::string& out, const ordered_json& seq, std::size_t indent);

void emit_mapping(std::string& out, const ordered_json& map, std::size_t indent) {
  const std::string pad(indent, ' ');
  for (const auto& [key, value] : map.items()) {
    const std::string key_text = scalar_yaml(ordered_json(key));
    // Implicit keys are limited to 1024 characters; longer ones are explicit.
    if (key_text.size() > 1000) {
      out += pad + "? " + key_text + "\n" + pad + ":";
    } else {
      out += pad + key_text + ":";
    }
    if (value.is_object() && !value.empty()) {
      out += "\n";
      emit_mapping(out, value, indent + 2);
    } else if (value.is_array() && !value.empty()) {
      out += "\n";
      // A sequence under a key keeps the key's indent, so "- " starts in the key's column.
      emit_sequence(out, value, indent);
    } else {
      out += " " + scalar_yaml(value) + "\n";
    }
  }
}

void emit_sequence(std::string& out, const ordered_json& seq, std::size_t indent) {
  const std::string pad(indent, ' ');
  for (const auto& item : seq) {
    if ((item.is_object() || item.is_array()) && !item.empty()) {
      std::string nested;
      if (item.is_object()) {
        // The nested item is rendered at indent + 2. Its first line then loses that padding so it
        // follows "- " on the same line, while later lines stay aligned under it: {a:1,b:2} at
        // indent 0 becomes "- a: 1" and "  b: 2".
        emit_mapping(nested, item, indent + 2);
      } else {
        emit_sequence(nested, item, indent + 2);
      }
      out += pad + "- " + nested.substr(indent + 2);
    } else {
      out += pad + "- " + scalar_yaml(item) + "\n";
    }
  }
}

}  // namespace

std::optional<FrontmatterMatch> extract_frontmatter(std::string_view text) {
  // The "---" must begin at the very first byte.
  if (!text.starts_with("---")) return std::nullopt;
  std::size_t ws_end = 3;
  while (ws_end < text.size() && is_space(text[ws_end])) ++ws_end;
  // The last "\n---" in the text only bounds the search for the opening break; the block itself
  // ends at the first one found after that break.
  const std::size_t last_close = text.rfind("\n---");
  if (last_close == std::string_view::npos || last_close < 3) return std::nullopt;
  // The opening line break is the last one of the white-space run after "---"
  // that still leaves a closing "\n---" behind it.
  std::size_t open = std::string_view::npos;
  // The scan walks backward over the white space after the opening "---". Example: in "---\nname:
  // x\n---\nbody", ws_end is 4 and k stops at 3, which is a line break, so open is 3. close is
  // then 11, the text is "name: x", and the end offset is 15.
  for (std::size_t k = std::min(ws_end, last_close); k-- > 3;) {
    if (text[k] == '\n') {
      open = k;
      break;
    }
  }
  // Other text on the opening line, as in "--- x", leaves no break to find, so there is no front
  // matter.
  if (open == std::string_view::npos) return std::nullopt;
  // Any line that merely begins with "---", such as "----", also closes the block.
  const std::size_t close = text.find("\n---", open + 1);
  // The end offset points just past the closing "---", at whatever follows it on that line.
  return FrontmatterMatch{std::string(text.substr(open + 1, close - open - 1)), close + 4};
}

SkillResult<ordered_json> parse_yaml_value(std::string_view yaml, const std::string& source) {
  // The size is checked before parsing, which bounds the work spent on oversized input.
  if (yaml.size() > kMaxFrontmatterBytes) {
    return SkillFileError{SkillErrorKind::kYaml, "Front matter of " + source + " is larger than " +
                                                     std::to_string(kMaxFrontmatterBytes) +
                                                     " bytes"};
  }
  if (!utf8_valid(yaml)) {
    return SkillFileError{SkillErrorKind::kYaml,
                          "Front matter of " + source + " is not valid UTF-8"};
  }
  try {
    // yaml-cpp syntax errors get the source name added to their message; the Converter's limit and
    // tag errors already carry it in their own text.
    YAML::Node root = YAML::Load(std::string(yaml));
    Converter converter(source);
    return converter.convert(root, 0);
  } catch (const YAML::Exception& e) {
    return SkillFileError{SkillErrorKind::kYaml, "Invalid YAML in " + source + ": " + e.what()};
  } catch (const std::exception& e) {
    return SkillFileError{SkillErrorKind::kYaml, std::string(e.what())};
  }
}

bool is_truthy(const ordered_json& value) {
  return truthy_impl(value);
}

SkillResult<ordered_json> parse_yaml_mapping(std::string_view yaml, const std::string& source) {
  auto value = parse_yaml_value(yaml, source);
  // Valid YAML that is not a mapping (a scalar, a list, or an empty document, which gives null)
  // becomes an empty object, while errors pass through unchanged.
  if (value && !value.value().is_object()) return ordered_json::object();
  return value;
}

std::string value_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  // Non-text values are dumped as compact JSON with invalid UTF-8 replaced rather than thrown: 1.5
  // gives "1.5" and [1,"a"] gives [1,"a"].
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string parse_frontmatter_value(const ordered_json& value) {
  // An array becomes space-joined text, and objects inside it contribute only their values:
  // [{"a":1},"b"] gives "1 b".
  if (value.is_array()) {
    std::string out;
    bool first = true;
    auto add = [&](const ordered_json& part) {
      if (!first) out += ' ';
      out += value_text(part);
      first = false;
    };
    for (const auto& item : value) {
      if (item.is_object()) {
        for (const auto& [key, inner] : item.items()) add(inner);
      } else {
        add(item);
      }
    }
    return out;
  }
  // Falsy values (false, 0, an empty string, null, empty containers) give an empty string, so 0
  // comes out as "" rather than "0".
  return is_truthy(value) ? value_text(value) : std::string();
}

std::string emit_yaml_block(const ordered_json& mapping) {
  std::string out;
  // Anything that is not a non-empty object is written as "{}".
  if (!mapping.is_object() || mapping.empty()) return "{}";
  emit_mapping(out, mapping, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quorvan::skill
