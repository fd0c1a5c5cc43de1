/*
 * Loads skills from disk. Each skill folder's SKILL.md is read as UTF-8 under a size cap, its
 * front matter is parsed, and its scripts and reference files are gathered. Most fields are taken
 * from the metadata mapping first and the top level second. load_library walks a library folder's
 * subfolders in sorted name order, records per-folder failures instead of stopping, and adds each
 * skill to a SkillMap, where a later folder with the same skill name replaces the earlier one.
 * Errors come back as SkillResult values rather than exceptions.
 */
#include "skill/skill_reader.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "skill/frontmatter.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

SkillFileError io_error(const fs::path& path, const std::string& why) {
  return SkillFileError{SkillErrorKind::kIo, "Cannot read " + path.string() + ": " + why};
}

SkillFileError validation_error(const fs::path& dir, const std::string& why) {
  return SkillFileError{SkillErrorKind::kValidation,
                        "Invalid skill record in " + dir.string() + ": " + why};
}

// Reads a regular file as UTF-8 text; with a `limit`, a file of more bytes is
// refused. Special files (FIFOs, devices) are refused so a read can never block.
SkillResult<std::string> read_utf8_file(const fs::path& path,
                                        std::optional<std::uintmax_t> limit = std::nullopt) {
  std::error_code ec;
  // fs::status follows symlinks, so a link to a regular file is accepted.
  const auto status = fs::status(path, ec);
  if (ec) return io_error(path, ec.message());
  if (!fs::is_regular_file(status)) return io_error(path, "not a regular file");
  const auto size = fs::file_size(path, ec);
  if (ec) return io_error(path, ec.message());
  auto too_large = [&] {
    return io_error(path, "file is larger than " + std::to_string(*limit) + " bytes");
  };
  // An oversized file is refused before any byte is read.
  if (limit && size > *limit) return too_large();
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_error(path, "cannot open file");
  std::string text;
  if (limit) {
    text.reserve(static_cast<std::size_t>(size));
    // Read at most limit + 1 bytes in case the file grew after the size check.
    std::istreambuf_iterator<char> it(in), end;
    // The loop stops at limit + 1 bytes. With a limit of 10, an 11th byte is kept only to show the
    // file is too large.
    for (; it != end && text.size() <= *limit; ++it) text.push_back(*it);
    if (in.bad()) return io_error(path, "read failed");
    if (text.size() > *limit) return too_large();
  } else {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return io_error(path, "read failed");
    text = std::move(buffer).str();
  }
  // UTF-8 is checked on the whole text after reading, so one bad sequence rejects the entire file.
  if (!utf8_valid(text)) return io_error(path, "not valid UTF-8");
  return text;
}

bool truthy(const ordered_json& value) {
  return is_truthy(value);
}

// Whether `map` holds `key` with a non-empty value.
bool present(const ordered_json& map, const char* key) {
  // A value that is_truthy rejects, such as an empty one, counts as absent.
  return map.is_object() && map.contains(key) && is_truthy(map[key]);
}

// The metadata value when present and non-empty, else the top-level value.
ordered_json pick(const ordered_json& meta, const ordered_json& front, const char* key) {
  // A falsy metadata value falls through to the top-level key. The top-level value is returned
  // even when falsy, and null when neither mapping has the key.
  if (present(meta, key)) return meta[key];
  if (front.contains(key)) return front[key];
  return nullptr;
}

std::vector<std::string> sorted_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return names;
  // Stops quietly at the first iteration error and keeps the names read so far. Sorting makes load
  // order independent of the file system's listing order.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

SkillResult<std::vector<std::string>> string_list(const ordered_json& value, const fs::path& dir,
                                                  const char* key) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  // Null means no entries; any other value that is not a list is rejected.
  if (!value.is_array()) return validation_error(dir, std::string(key) + " must be a list");
  for (const auto& item : value) {
    if (!item.is_string()) {
      return validation_error(dir,
                              std::string(key) + " entries must be text, got " + value_text(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A text value is split on white space. List items are turned to text and trimmed, and blank ones
// are dropped. Any other value yields no tools.
std::vector<std::string> split_tools(const ordered_json& value) {
  std::vector<std::string> tools;
  if (value.is_string()) {
    std::istringstream words(value.get<std::string>());
    for (std::string word; words >> word;) tools.push_back(word);
  } else if (value.is_array()) {
    for (const auto& item : value) {
      std::string name = value_text(item);
      auto start = name.find_first_not_of(" \t\r\n\f\v");
      if (start == std::string::npos) continue;
      auto end = name.find_last_not_of(" \t\r\n\f\v");
      tools.push_back(name.substr(start, end - start + 1));
    }
  }
  return tools;
}

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

std::string folder_name(const fs::path& dir) {
  fs::path normal = dir.lexically_normal();
  // A trailing separator leaves an empty file name, so the parent is used: "lib/my-skill/" gives
  // "my-skill".
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().string();
}

}  // namespace

namespace {
// The manifest's whole text and its front matter as a mapping.
struct ReadManifest {
  std::string text;
  ordered_json front;
};

SkillResult<ReadManifest> read_manifest(const fs::path& skill_md) {
  auto text = read_utf8_file(skill_md, kMaxManifestBytes);
  if (!text) return text.error();
  auto match = extract_frontmatter(text.value());
  // A file without front matter is reported as an invalid manifest, distinct from an I/O error.
  if (!match) {
    return SkillFileError{SkillErrorKind::kInvalidManifest,
                          "Invalid SKILL.md: missing YAML frontmatter in " + skill_md.string()};
  }
  auto parsed = parse_yaml_mapping(match->yaml, skill_md.string());
  if (!parsed) return parsed.error();
  return ReadManifest{std::move(text.value()), std::move(parsed.value())};
}
}  // namespace

SkillResult<ordered_json> parse_skill_md(const fs::path& skill_md) {
  auto manifest = read_manifest(skill_md);
  if (!manifest) return manifest.error();
  return std::move(manifest.value().front);
}

SkillResult<Skill> load_skill_from_dir(const fs::path& dir) {
  const fs::path skill_md = dir / "SKILL.md";
  std::error_code ec;
  // A missing SKILL.md is reported as kNotFound before any read; an fs::exists error also ends up
  // here.
  if (!fs::exists(skill_md, ec)) {
    return SkillFileError{SkillErrorKind::kNotFound, "Missing SKILL.md in " + dir.string()};
  }
  auto manifest = read_manifest(skill_md);
  if (!manifest) return manifest.error();
  const ordered_json& front = manifest.value().front;
  // Metadata that is absent or not a mapping becomes an empty object, so later lookups on it find
  // nothing.
  const ordered_json meta = front.contains("metadata") && front["metadata"].is_object()
                                ? front["metadata"]
                                : ordered_json::object();

  Skill skill;
  skill.content = std::move(manifest.value().text);

  for (const auto& name : sorted_entries(dir / "scripts")) {
    const fs::path path = dir / "scripts" / name;
    // Only regular .py files are taken. Any unreadable script fails the whole skill, unlike
    // references below.
    if (!name.ends_with(".py") || !is_regular(path)) continue;
    auto script = read_utf8_file(path);  // only SKILL.md is capped
    if (!script) return script.error();
    skill.files[name] = std::move(script.value());
  }
  // When at least one script was read, an empty __init__.py is added unless one already exists.
  if (!skill.files.empty() && !skill.files.contains("__init__.py")) skill.files["__init__.py"] = "";

  for (const auto& name : sorted_entries(dir / "references")) {
    const fs::path path = dir / "references" / name;
    const std::string ext = path.extension().string();
    // Only .md, .txt and .rst references are read. A reference that fails to read is logged and
    // skipped, and blank ones are dropped.
    if ((ext != ".md" && ext != ".txt" && ext != ".rst") || !is_regular(path)) continue;
    auto reference = read_utf8_file(path);
    if (!reference) {
      get_logger()->debug("Failed to read reference file '{}': {}", name,
                          reference.error().message);
      continue;
    }
    if (is_blank(reference.value())) continue;
    skill.references[name] = std::move(reference.value());
  }

  // Name: metadata.function_name, else the front-matter name, else the folder.
  if (present(meta, "function_name")) {
    if (!meta["function_name"].is_string()) {
      return validation_error(
          dir, "function_name must be text, got " + value_text(meta["function_name"]));
    }
    skill.name = meta["function_name"].get<std::string>();
  }
  // The front-matter name is used only when function_name gave none, and its hyphens become
  // underscores; function_name is kept as written.
  if (skill.name.empty() && present(front, "name")) {
    if (!front["name"].is_string()) {
      return validation_error(dir, "name must be text, got " + value_text(front["name"]));
    }
    skill.name = front["name"].get<std::string>();
    std::replace(skill.name.begin(), skill.name.end(), '-', '_');
  }
  if (skill.name.empty()) {
    // Folder fallback: "pdf-processing" gives the name "pdf_processing".
    skill.name = folder_name(dir);
    std::replace(skill.name.begin(), skill.name.end(), '-', '_');
  }

  // A missing description becomes empty text; its content is not validated here.
  skill.description =
      front.contains("description") ? parse_frontmatter_value(front["description"]) : "";

  // Dependencies are read only from metadata, and only when they form a list. The set removes
  // duplicates and sorts, so ["b","a","b"] gives ["a","b"].
  if (meta.contains("dependencies") && meta["dependencies"].is_array()) {
    auto deps = string_list(meta["dependencies"], dir, "dependencies");
    if (!deps) return deps.error();
    std::set<std::string> unique(deps.value().begin(), deps.value().end());
    skill.dependencies.assign(unique.begin(), unique.end());
  }

  const ordered_json mode = pick(meta, front, "execution_mode");
  // A falsy mode leaves execution_mode unset, so is_playbook then looks at the folder's files. A
  // mode that is not text is rejected like an unknown name.
  if (truthy(mode)) {
    auto parsed_mode =
        mode.is_string() ? parse_execution_mode(mode.get<std::string>()) : std::nullopt;
    if (!parsed_mode) {
      return validation_error(
          dir, "execution_mode must be 'knowledge' or 'playbook', got " + value_text(mode));
    }
    skill.execution_mode = parsed_mode;
  }

  const ordered_json entry = pick(meta, front, "entry_script");
  if (truthy(entry)) {
    if (!entry.is_string()) {
      return validation_error(dir, "entry_script must be text, got " + value_text(entry));
    }
    skill.entry_script = entry.get<std::string>();
  }

  const ordered_json keys = pick(meta, front, "required_keys");
  // A truthy value that is not a list is rejected by string_list.
  if (truthy(keys)) {
    auto list = string_list(keys, dir, "required_keys");
    if (!list) return list.error();
    skill.required_keys = std::move(list.value());
  }

  // parameters is read only from metadata; an explicit null counts as absent.
  if (meta.contains("parameters") && !meta["parameters"].is_null()) {
    if (!meta["parameters"].is_object()) {
      return validation_error(dir, "parameters must be a mapping");
    }
    skill.parameters = meta["parameters"];
  }

  skill.allowed_tools = split_tools(pick(meta, front, "allowed-tools"));
  skill.source_dir = dir.string();
  return skill;
}

LibraryLoad load_library(const fs::path& library_dir) {
  LibraryLoad load;
  std::error_code ec;
  if (!fs::is_directory(library_dir, ec)) return load;
  auto log = get_logger();
  std::size_t loaded = 0;
  std::unordered_map<std::string, std::string> origin;  // skill name -> folder name
  for (const auto& name : sorted_entries(library_dir)) {
    const fs::path dir = library_dir / name;
    // Subfolders without a SKILL.md are skipped without being recorded as failures.
    if (!fs::is_directory(dir, ec) || !fs::exists(dir / "SKILL.md", ec)) continue;
    auto result = load_skill_from_dir(dir);
    if (!result) {
      log->warn("Failed to load skill '{}': {}", name, result.error().message);
      load.failures.emplace_back(name, result.error().message);
      continue;
    }
    Skill skill = std::move(result).value();
    // The collision is logged, and the later folder's skill replaces the earlier one in the
    // earlier one's position.
    if (auto it = origin.find(skill.name); it != origin.end()) {
      log->warn("Name collision: '{}' from '{}' overwrites '{}'", skill.name, name, it->second);
    }
    origin[skill.name] = name;
    load.skills.insert_or_assign(std::move(skill));
    ++loaded;
  }
  if (loaded > 0) {
    // Each replaced name lowers the unique count, so the difference is the number of collisions:
    // three folders with two names gives one.
    if (load.skills.size() < loaded) {
      log->warn("Loaded {} skill dir(s) but only {} unique name(s) — {} collision(s)", loaded,
                load.skills.size(), loaded - load.skills.size());
    }
    log->info("Loaded {} skill(s) from {}", load.skills.size(), folder_name(library_dir));
  }
  return load;
}

SkillMap load_all_skills(const fs::path& library_dir) {
  // Drops the failure list and keeps only the skills.
  return std::move(load_library(library_dir).skills);
}

}  // namespace quorvan::skill
