/*
 * Turns a few fields into SKILL.md text and saves `Skill` records as folders of a skill library.
 * generate_skill_md validates the name, description and optional compatibility, then builds an
 * ordered front-matter mapping and a markdown body with placeholder sections.
 * inject_execution_meta rewrites only the front matter of existing manifest text.
 * save_skill_to_disk picks one of three manifest forms: one for Python code, one for text that
 * already has front matter, and one for any other text. It then writes the script, when there is
 * one, and SKILL.md through write_inside, which checks the target folder against the library both
 * before and after creating folders. Failures come back as SkillFileError values, and exceptions
 * from writing are caught.
 */
#include "skill/skill_writer.hpp"

#include <system_error>

#include "skill/frontmatter.hpp"
#include "skill/platform.hpp"
#include "skill/skill_names.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// Every validation failure in this file is kInvalidManifest; the caller's message prefix names the
// field that failed.
SkillFileError invalid(std::string message) {
  return SkillFileError{SkillErrorKind::kInvalidManifest, std::move(message)};
}

// Uses a bare fence with no language tag, and empty code becomes a placeholder line so the fence
// is never empty; "print(1)" gives "```\nprint(1)\n```".
std::string fenced(const std::string& code) {
  return "```\n" + (code.empty() ? std::string("# Add example here") : code) + "\n```";
}

// Puts "\n" only between items, so there is no trailing newline and an empty vector gives "";
// generate_skill_md appends the final newline itself.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// True when the first non-whitespace characters are "---", as in "\n  ---\nname: x"; empty or
// all-whitespace content gives false, and a short tail like "--" fails the three-character
// compare.
bool is_blank_start_manifest(const std::string& content) {
  auto start = content.find_first_not_of(" \t\r\n\f\v");
  return start != std::string::npos && content.compare(start, 3, "---") == 0;
}

// Writes one file whose folder must lie inside the library.
std::optional<SkillFileError> write_inside(const fs::path& library, const fs::path& file,
                                           const std::string& content) {
  // Checked before creating folders (a linked folder must not receive new
  // sub-folders) and again before writing.
  if (!is_path_within(file.parent_path(), library)) {
    return invalid("Refusing to write outside the skills folder: " + file.string());
  }
  std::error_code ec;
  // Creates every missing level, for example both the skill folder and its scripts/ sub-folder.
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return SkillFileError{SkillErrorKind::kIo,
                          "Cannot create " + file.parent_path().string() + ": " + ec.message()};
  }
  if (!is_path_within(file.parent_path(), library)) {
    return invalid("Refusing to write outside the skills folder: " + file.string());
  }
  // Any exception from the atomic write becomes a kIo error carrying its message, so the caller
  // still gets a value rather than a throw.
  try {
    write_file_atomic(file, content);
  } catch (const std::exception& e) {
    return SkillFileError{SkillErrorKind::kIo, e.what()};
  }
  return std::nullopt;
}

// Deletes an optional template file only when it exists and its folder passes the library check; a
// missing file is silent and a failed delete is only logged, never failing the save.
void remove_placeholder(const fs::path& library, const fs::path& file) {
  std::error_code ec;
  // symlink_status inspects the link itself, so a dangling symbolic link still counts as present;
  // when the status call fails, exists() is false and nothing is removed.
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  if (!is_path_within(file.parent_path(), library)) return;
  // remove() returns false with no error code when there was nothing to remove, so only real
  // errors reach the log.
  if (!fs::remove(file, ec) && ec) {
    get_logger()->warn("Failed to remove placeholder {}: {}", file.string(), ec.message());
  }
}

}  // namespace

SkillResult<std::string> generate_skill_md(const std::string& name, const std::string& description,
                                           const ManifestOptions& options) {
  // Checks run name, then description, then compatibility, and the first failure is returned;
  // compatibility is checked only when it is non-empty.
  if (auto [ok, message] = validate_name(name); !ok) return invalid("Invalid name: " + *message);
  if (auto [ok, message] = validate_description(description); !ok) {
    return invalid("Invalid description: " + *message);
  }
  if (!options.compatibility.empty()) {
    if (auto [ok, message] = validate_compatibility(options.compatibility); !ok) {
      return invalid("Invalid compatibility: " + *message);
    }
  }

  // ordered_json keeps insertion order, so keys come out as name, description, license,
  // compatibility, metadata, allowed-tools, and empty optional fields are left out.
  ordered_json front = ordered_json::object();
  front["name"] = name;
  front["description"] = description;
  if (!options.license.empty()) front["license"] = options.license;
  if (!options.compatibility.empty()) front["compatibility"] = options.compatibility;
  // A metadata value that is not an object, or is an empty object, is dropped.
  if (options.metadata.is_object() && !options.metadata.empty()) {
    front["metadata"] = options.metadata;
  }
  if (!options.allowed_tools.empty()) {
    std::string tools;
    // Tools are joined by single spaces, so {"Read", "Bash"} gives "Read Bash".
    for (const auto& tool : options.allowed_tools) tools += (tools.empty() ? "" : " ") + tool;
    front["allowed-tools"] = tools;
  }

  std::vector<std::string> lines = {
      "# " + to_title(name),
      "",
      description,
      "",
      "## Instructions",
      "",
      options.instructions.empty() ? "Add step-by-step instructions here." : options.instructions,
      "",
      "## Examples",
      "",
  };
  // With no examples, one placeholder example with an empty fence is written, so the section is
  // never bare.
  if (options.examples.empty()) {
    lines.insert(lines.end(), {"### Example 1: Basic usage", "", fenced(""), ""});
  }
  for (std::size_t i = 0; i < options.examples.size(); ++i) {
    const auto& example = options.examples[i];
    // Untitled examples are numbered by their 1-based position, so an untitled third example gets
    // "### Example 3".
    lines.push_back("### " + example.title.value_or("Example " + std::to_string(i + 1)));
    lines.insert(lines.end(), {"", fenced(example.code), ""});
  }
  lines.insert(lines.end(),
               {"## Notes", "", "Add any important notes, edge cases, or limitations here."});

  // Output layout is "---\n", the YAML, "\n---\n\n", the body lines and a final "\n".
  return "---\n" + emit_yaml_block(front) + "\n---\n\n" + join_lines(lines) + "\n";
}

std::string inject_execution_meta(const std::string& text, std::optional<ExecutionMode> mode,
                                  const std::optional<std::string>& entry_script) {
  // Returns early without parsing when there is nothing to set.
  if (!mode && !entry_script) return text;
  auto match = extract_frontmatter(text);
  // Missing front matter, unparsable YAML or a non-mapping all return the text unchanged, and no
  // error is reported.
  if (!match) return text;
  auto parsed = parse_yaml_value(match->yaml, "SKILL.md");
  if (!parsed || !parsed.value().is_object()) return text;
  ordered_json front = std::move(parsed).value();
  // Assigning an existing key keeps its place in the ordered mapping, while a new key is appended;
  // both keys go at the top level, not under metadata.
  if (mode) front["execution_mode"] = to_string(*mode);
  if (entry_script) front["entry_script"] = *entry_script;
  // Everything from match->body_pos onward is copied unchanged after the rebuilt closing "---".
  return "---\n" + emit_yaml_block(front) + "\n---" + text.substr(match->body_pos);
}

SkillResult<fs::path> save_skill_to_disk(Skill& skill, const fs::path& library_dir) {
  const std::string folder_name = to_kebab_case(skill.name);
  // The kebab-case folder name must be a single safe path component before any path is built from
  // it, so nothing is written on failure.
  if (!is_safe_path_component(folder_name)) {
    return invalid("Invalid skill name for a folder: '" + skill.name + "'");
  }
  const fs::path folder = library_dir / folder_name;
  // Code detection chooses both the manifest form and the default mode: code defaults to PLAYBOOK
  // and other text to KNOWLEDGE, while an explicit execution_mode wins.
  const bool code = is_python_code(skill.content);
  const ExecutionMode mode =
      skill.execution_mode.value_or(code ? ExecutionMode::PLAYBOOK : ExecutionMode::KNOWLEDGE);

  std::string manifest;
  std::string script_name;
  if (code) {
    // The script file uses the raw name, not the kebab-case folder name, so it needs its own check
    // before it becomes scripts/<name>.py.
    if (!is_safe_path_component(skill.name)) {
      return invalid("Invalid skill name for a script file: '" + skill.name + "'");
    }
    script_name = skill.name + ".py";
    ordered_json metadata = ordered_json::object();
    metadata["function_name"] = skill.name;
    if (!skill.dependencies.empty()) metadata["dependencies"] = skill.dependencies;
    metadata["execution_mode"] = to_string(mode);
    if (skill.entry_script) metadata["entry_script"] = *skill.entry_script;
    if (!skill.required_keys.empty()) metadata["required_keys"] = skill.required_keys;
    ManifestOptions options;
    options.metadata = std::move(metadata);
    options.instructions =
        "Run the script to execute this skill:\n\n```bash\npython scripts/" + script_name + "\n```";
    // The manifest's name is the kebab-case folder name, so name validation applies to that form.
    auto generated = generate_skill_md(folder_name, skill.description, options);
    if (!generated) return generated.error();
    manifest = std::move(generated).value();
  } else if (is_blank_start_manifest(skill.content)) {
    manifest = inject_execution_meta(skill.content, mode, skill.entry_script);
  } else {
    // Plain text becomes the instructions of a generated manifest; unlike the code branch,
    // required_keys is not recorded here.
    ordered_json metadata = ordered_json::object();
    metadata["function_name"] = skill.name;
    if (!skill.dependencies.empty()) metadata["dependencies"] = skill.dependencies;
    metadata["execution_mode"] = to_string(mode);
    if (skill.entry_script) metadata["entry_script"] = *skill.entry_script;
    ManifestOptions options;
    options.metadata = std::move(metadata);
    options.instructions = skill.content;
    auto generated = generate_skill_md(folder_name, skill.description, options);
    if (!generated) return generated.error();
    manifest = std::move(generated).value();
  }

  std::error_code ec;
  // Reported as kIo naming the library folder; nothing has been written at this point.
  fs::create_directories(library_dir, ec);
  if (ec) {
    return SkillFileError{SkillErrorKind::kIo,
                          "Cannot create " + library_dir.string() + ": " + ec.message()};
  }
  if (code) {
    // The script is written before the manifest, so if the SKILL.md write fails afterwards the
    // script stays on disk.
    if (auto error = write_inside(library_dir, folder / "scripts" / script_name, skill.content)) {
      return *error;
    }
    // These three files are removed only for code skills, and a failed removal never stops the
    // save.
    remove_placeholder(library_dir, folder / "scripts" / "example.py");
    remove_placeholder(library_dir, folder / "references" / "api_reference.md");
    remove_placeholder(library_dir, folder / "assets" / "example_asset.txt");
  }
  if (auto error = write_inside(library_dir, folder / "SKILL.md", manifest)) return *error;

  // The record is changed only after both writes succeed, so any earlier failure leaves `skill`
  // untouched.
  skill.execution_mode = mode;
  skill.source_dir = folder.string();
  return folder;
}

}  // namespace quorvan::skill
