// The YAML front matter of a SKILL.md: finding it, reading it safely into JSON
// values, flattening values into text, and writing a mapping back as block
// YAML that any YAML 1.1 reader reads back to the same values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "skill/skill_result.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

// Front matter larger than this is refused before parsing.
inline constexpr std::size_t kMaxFrontmatterBytes = 256 * 1024;
// Nodes visited while reading one front matter, aliases counted each time they
// are expanded; guards against alias bombs and self-referencing aliases.
inline constexpr std::size_t kMaxYamlNodes = 100'000;
// Nesting depth of collections accepted in a front matter.
inline constexpr std::size_t kMaxYamlDepth = 64;

struct FrontmatterMatch {
  std::string yaml;      // the text between the opening and closing "---"
  std::size_t body_pos;  // offset just after the closing "---"
};

// The text must start with "---", optional white space, a line break; the
// front matter runs to the first line break followed by "---".
std::optional<FrontmatterMatch> extract_frontmatter(std::string_view text);

// Reads `yaml` as one safe YAML 1.1 document of any shape (null when empty).
// Limits and tag rules as parse_yaml_mapping.
SkillResult<ordered_json> parse_yaml_value(std::string_view yaml, const std::string& source);

// Reads `yaml` as a safe YAML 1.1 document: plain scalars resolve to null,
// booleans, integers and floats as YAML 1.1 does; tags other than the standard
// ones are refused. A document that is not a mapping gives an empty object.
// `source` names the file in error messages.
SkillResult<ordered_json> parse_yaml_mapping(std::string_view yaml, const std::string& source);

// A front-matter value as text: a list contributes, item by item, the values
// of mapping items or the text of other items, joined with single blanks;
// falsy values (null, false, 0, "", empty collections) give "".
std::string parse_frontmatter_value(const ordered_json& value);

// Python-like truth: false for null, false, 0, "" and empty collections.
bool is_truthy(const ordered_json& value);

// The text form of one value: strings as they are, numbers and booleans as
// written in JSON, null as "", collections as compact JSON.
std::string value_text(const ordered_json& value);

// `mapping` as block-style YAML, keys in their order, non-ASCII characters as
// themselves, no trailing line break.
std::string emit_yaml_block(const ordered_json& mapping);

}  // namespace quorvan::skill
