// `quorvan doctor`: the loaded configuration and a short environment check.
#include <filesystem>
#include <iostream>
#include <map>

#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "config/config_manager.hpp"
#include "config/masking.hpp"
#include "mcp/server_registry.hpp"
#include "policy/confinement.hpp"

namespace quorvan::cli {
namespace {
namespace fs = std::filesystem;

// Known sections are drawn first, in this order, with these headings. Any other top-level key is
// drawn afterwards under a title-cased heading.
const std::vector<std::pair<std::string, std::string>> kSectionTitles = {
    {"app", "📱 Application"}, {"llm", "🤖 LLM Configuration"}, {"skills", "🛠️  Skills"},
    {"paths", "📁 Paths"},     {"logging", "📝 Logging"},          {"agent", "🎯 Agent"},
};

// section_table looks up only scalar entries sitting directly in a section, as section + "." +
// key, to give them the brighter key colour.
const std::map<std::string, std::string> IMPORTANT_KEYS = {
    {"llm.active_profile", "Active Profile"},
    {"llm.current.model", "Current Model"},
    {"llm.current.provider", "Provider"},
    {"llm.current.temperature", "Temperature"},
    {"llm.current.context_window", "Context Window"},
    {"llm.current.max_tokens", "Max Output Tokens"},
    {"llm.current.timeout", "Timeout"},
    {"app.name", "App Name"},
    {"app.version", "Version"},
};

// Strings show without quotes; everything else goes through dump_spaced.
std::string value_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_spaced(value);
}

// Null, "", {} or []. (A JSON string's own empty() is always false: the
// text is what counts.)
bool is_empty(const ordered_json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// The value at a dotted key path, or null.
ordered_json lookup(const ordered_json& root, const std::string& path) {
  // Returns a copy of the value, not a pointer. Null comes back both when a key is missing and
  // when a step is not an object, so missing and null look the same to callers.
  const ordered_json* node = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string key =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!node->is_object() || !node->contains(key)) return nullptr;
    node = &(*node)[key];
    if (dot == std::string::npos) return *node;
    start = dot + 1;
  }
}

// A missing or empty value, such as a model of "", shows as "N/A".
std::string summary_value(const ordered_json& data, const std::string& path) {
  ordered_json value = lookup(data, path);
  if (is_empty(value)) return "N/A";
  return value_text(value);
}

// The configuration as shown: the typed configuration's JSON form with
// `llm.current` (the active profile's settings and provider) added, secrets
// masked.
ordered_json doctor_view() {
  // llm.current starts as {}. If the active profile is unknown it stays {}, so the summary shows
  // N/A for model and provider. If the profile exists but is not in the JSON profiles, current
  // holds only the provider. Secrets are masked after current is added, so the copied profile's
  // secrets are masked as well.
  ordered_json data = g_config.to_json_dict();
  auto llm = g_config.llm();
  if (data.contains("llm") && data["llm"].is_object()) {
    ordered_json current = ordered_json::object();
    if (const config::LLMProfile* profile = llm->find(llm->active_profile)) {
      ordered_json profiles = data["llm"].value("profiles", ordered_json::object());
      if (profiles.contains(llm->active_profile)) current = profiles[llm->active_profile];
      current["provider"] = profile->provider();
    }
    data["llm"]["current"] = current;
  }
  return config::mask_secrets(data);
}

// Renders one section as a Key/Value table. profiles shows a count followed by the profile names.
// current lists its settings flat. Any other object gets a header row with its children one level
// deep; deeper values are printed whole by value_text. A scalar gets a single row.
std::string section_table(const std::string& section, const ordered_json& entries,
                          const Style& style, std::size_t width) {
  std::vector<std::vector<std::string>> rows;
  auto row = [&](std::string key, const std::string& value) {
    // Every value cell is green; only the key cell's colour varies.
    rows.push_back({key, style.apply(sgr::GREEN, value)});
  };
  auto key_cell = [&](std::string_view codes, const std::string& text) {
    return style.apply(codes, text);
  };
  for (const auto& [key, value] : entries.items()) {
    std::string full = section + "." + key;
    if (value.is_object()) {
      if (section == "llm" && key == "profiles") {
        row(key_cell("1;36", key), std::to_string(value.size()) + " profile(s)");
        for (const auto& [name, _] : value.items()) row(key_cell(sgr::CYAN, "  • " + name), "");
      } else if (section == "llm" && key == "current") {
        for (const auto& [name, setting] : value.items()) {
          row(key_cell("1;33", name), value_text(setting));
        }
      } else {
        row(key_cell("1;36", key), "");
        for (const auto& [name, item] : value.items()) {
          row(key_cell(sgr::CYAN, "  " + name), value_text(item));
        }
      }
    } else {
      std::string_view codes = IMPORTANT_KEYS.count(full) ? std::string_view("1;96") : sgr::CYAN;
      row(key_cell(codes, key), value_text(value));
    }
  }
  TableOptions options;
  options.headers = {"Key", "Value"};
  options.header_codes = {"1;35", "1;35"};
  // Minimum widths for the Key and Value columns, with max_width capping the whole table.
  options.min_widths = {25, 30};
  options.border_codes = std::string(sgr::DIM);
  options.max_width = width;
  return table(rows, options, style);
}

// Each letter after a non-letter is upper-cased and every other letter lower-cased, so
// "mcp_servers" becomes "Mcp_Servers".
std::string title_case(std::string key) {
  bool start = true;
  for (char& c : key) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      start = false;
    } else {
      start = true;
    }
  }
  return key;
}

void doctor_command(std::ostream& out) {
  Style style(colour_enabled(1));
  std::size_t width = static_cast<std::size_t>(terminal_width(1));
  ordered_json data = doctor_view();

  // Title box.
  PanelOptions title;
  title.border = std::string(sgr::BRIGHT_BLUE);
  title.pad_x = 4;
  title.pad_y = 1;
  title.fit = true;
  title.width = width;
  out << "\n" << panel(style.apply("1;37", "Quorvan Doctor"), title, style) << "\n";

  // Environment check.
  out << style.bold("Environment Check") << "\n";
  auto check = [&](const std::string& label, const std::string& path) {
    std::error_code ec;
    // An empty path counts as failed and prints "N/A". The error_code overload of exists does not
    // throw, so an unreadable path just shows ✗.
    bool ok = !path.empty() && fs::exists(path, ec);
    std::string mark = ok ? style.apply(sgr::GREEN, "✓") : style.apply(sgr::RED, "✗");
    out << "  " << pad_right(label, 15) << (path.empty() ? "N/A" : path) << " " << mark << "\n";
  };
  check("Workspace:", g_config.paths()->workspace_dir.value_or(""));
  check("Cache:", "");
  check("Tmp:", "");
  {
    // Confinement counts as active only when the reported Landlock ABI is at least
    // CONFINEMENT_MIN_ABI.
    const bool confined = policy::landlock_abi() >= policy::CONFINEMENT_MIN_ABI;
    out << "  " << pad_right("Confinement:", 15) << policy::confinement_status() << " "
        << (confined ? style.apply(sgr::GREEN, "✓") : style.apply(sgr::RED, "✗")) << "\n";
  }
  // Each MCP server is started and its tools listed.
  if (auto servers = mcp::configured_servers(); !servers.empty()) {
    // Only Running and Disabled count as fine. The detail is sanitized because error text from a
    // server may hold terminal control sequences.
    mcp::ServerRegistry registry(servers);
    for (const auto& s : registry.check_all()) {
      std::string detail = mcp::to_string(s.state);
      if (s.tool_count) detail += ", " + std::to_string(*s.tool_count) + " tools";
      if (!s.error.empty()) detail += ": " + s.error;
      const bool fine =
          s.state == mcp::ServerState::Running || s.state == mcp::ServerState::Disabled;
      out << "  " << pad_right("MCP " + s.name + ":", 15) << sanitize_for_terminal(detail) << " "
          << (fine ? style.apply(sgr::GREEN, "✓") : style.apply(sgr::RED, "✗")) << "\n";
    }
  }
  out << "\n";

  // Summary.
  std::string summary =
      style.apply("1;36", "Application:") + " " + summary_value(data, "app.name") + " v" +
      summary_value(data, "app.version") + "\n\n" + style.apply("1;36", "Current LLM:") + "\n" +
      "  • Profile: " + style.apply(sgr::GREEN, summary_value(data, "llm.active_profile")) + "\n" +
      "  • Model: " + style.apply(sgr::GREEN, summary_value(data, "llm.current.model")) + "\n" +
      "  • Provider: " + style.apply(sgr::GREEN, summary_value(data, "llm.current.provider"));
  PanelOptions summary_panel;
  summary_panel.title = style.apply("1;34", "Configuration Summary");
  summary_panel.border = std::string(sgr::BLUE);
  summary_panel.pad_x = 2;
  summary_panel.pad_y = 1;
  summary_panel.width = width;
  out << panel(summary, summary_panel, style) << "\n";

  // Sections.
  auto section_panel = [&](const std::string& key, const ordered_json& entries,
                           const std::string& heading, std::string_view border) {
    PanelOptions options;
    options.title = style.bold(heading);
    options.title_left = true;
    options.border = std::string(border);
    options.pad_x = 1;
    options.pad_y = 1;
    options.width = width;
    // The table gets 4 columns fewer than the panel, for two borders and pad_x 1 on each side. A
    // width of 4 or less falls back to 1.
    std::string body = section_table(key, entries, style, width > 4 ? width - 4 : 1);
    // Drops the table's final newline so the panel does not end with a blank line.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    out << panel(body, options, style) << "\n";
  };
  for (const auto& [key, heading] : kSectionTitles) {
    // Absent or empty known sections are skipped.
    if (data.contains(key) && !is_empty(data[key])) section_panel(key, data[key], heading, "2;36");
  }
  for (const auto& [key, value] : data.items()) {
    // A scalar top-level value is wrapped as {key: value} to give a one-row table, e.g. "debug":
    // true gives a "Debug" panel with the row debug = true.
    if (key == "$schema" || key == "version" || is_empty(value)) continue;
    bool titled = false;
    for (const auto& entry : kSectionTitles) titled = titled || entry.first == key;
    if (titled) continue;
    ordered_json entries = value.is_object() ? value : ordered_json{{key, value}};
    section_panel(key, entries, title_case(key), sgr::DIM);
  }
  out.flush();
}

}  // namespace

void register_doctor_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd = app.add_subcommand("doctor", "Show the configuration and check the environment.");
  cmd->callback([&exit_code, &wiring] {
    // Start-up runs before anything is drawn. A StartupFailed thrown here reaches run_cli, which
    // returns exit status 1.
    ensure_bootstrapped(wiring);
    doctor_command(std::cout);
    exit_code = 0;
  });
}

}  // namespace quorvan::cli
