// `quorvan skills list`: the skills of the library folder with their source
// and description.
#include <iostream>
#include <map>

#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "config/config_manager.hpp"
#include "skill/skill_reader.hpp"
#include "storage/skill_service.hpp"

namespace quorvan::cli {
namespace {

int list_command() {
  // Runs after ensure_bootstrapped, so g_config already holds the configured skills path.
  std::filesystem::path library = g_config.get_skills_path();
  skill::LibraryLoad load = skill::load_library(library);
  // The source recorded when the library was mirrored into the database.
  std::map<std::string, std::string> sources;
  // If reading the database throws, the map stays empty and every skill is shown as "local".
  try {
    storage::SkillService service;
    // At most 100000 rows are read; if a name repeats, the later row's source wins.
    for (const auto& row : service.list_active(100000)) sources[row.name] = row.source_type;
  } catch (const std::exception&) {
  }
  Style style(colour_enabled(1));
  // Folders that failed to load are reported on standard error, but they do not change the exit
  // code.
  for (const auto& [folder, error] : load.failures) {
    std::cerr << style.apply(sgr::YELLOW, "skipped " + folder + ": ") << error << "\n";
  }
  if (load.skills.empty()) {
    std::cout << "No skills in " << library.string() << "\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const skill::Skill& skill : load.skills) {
    const std::string& name = skill.name;
    auto it = sources.find(name);
    // Skills with no database row are shown as "local".
    std::string source = it == sources.end() ? "local" : it->second;
    rows.push_back({style.apply("1;36", sanitize_for_terminal(name)), source,
                    sanitize_for_terminal(skill.description)});
  }
  TableOptions options;
  options.headers = {"Name", "Source", "Description"};
  options.header_codes.assign(3, std::string(sgr::BOLD));
  options.border_codes = std::string(sgr::DIM);
  // Columns shrink so the table fits the width of standard output.
  options.max_width = static_cast<std::size_t>(terminal_width(1));
  std::cout << table(rows, options, style);
  return 0;
}

}  // namespace

// `skills` without `list` is a parse error.
void register_skills_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd = app.add_subcommand("skills", "Show the skill library.");
  cmd->require_subcommand(1);
  cmd->add_subcommand("list", "List the skills: name, source and description.")
      ->callback([&exit_code, &wiring] {
        ensure_bootstrapped(wiring);
        exit_code = list_command();
      });
}

}  // namespace quorvan::cli
