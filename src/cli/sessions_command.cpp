// `quorvan sessions list | show ID | rm ID | export ID [--format json|md]`.
// A session may be named by its full identifier or by a prefix that only it
// has. `list` and `show` print times on this machine's clock (stored times
// are UTC+8); `export` keeps the stored values.
#include <iostream>

#include "cli/commands.hpp"
#include "cli/session_export.hpp"
#include "cli/terminal.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "storage/timestamps.hpp"
#include "util/utf8.hpp"

namespace quorvan::cli {
namespace {

// A limit large enough that list_recent and list_by_session return every row in practice.
constexpr int kAllSessions = 1000000;

// The full identifier of the session `id` names, or an error text.
std::optional<std::string> resolve_session(storage::SessionService& sessions, const std::string& id,
                                           std::string& error) {
  // An exact identifier is accepted even when it is also a prefix of other sessions' identifiers.
  if (sessions.exists(id)) return id;
  std::vector<std::string> matches;
  // An empty id matches nothing, so it is reported as not found instead of matching every session
  // as a prefix.
  if (!id.empty()) {
    for (const storage::SessionRead& s : sessions.list_recent(kAllSessions)) {
      // rfind(id, 0) == 0 is a starts-with test; e.g. "ab" against "abc1" and "ab99" matches both,
      // giving "Session ID is ambiguous: ab (2 sessions)".
      if (s.id.rfind(id, 0) == 0) matches.push_back(s.id);
    }
  }
  if (matches.size() == 1) return matches.front();
  error = matches.empty() ? "Session not found: " + id
                          : "Session ID is ambiguous: " + id + " (" +
                                std::to_string(matches.size()) + " sessions)";
  return std::nullopt;
}

// Known roles get a capitalised heading; any other role is printed as stored.
std::string role_heading(const std::string& role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Assistant";
  if (role == "system") return "System";
  return role;
}

int list_command(int limit) {
  std::vector<storage::SessionRead> all = storage::SessionService().list_recent(limit);
  if (all.empty()) {
    std::cout << "No sessions.\n";
    return 0;
  }
  // One line per session, in columns, so that scripts can cut fields.
  Style style(colour_enabled(1));
  // Fixed column widths (36, 19, 8) keep every row aligned, so the fields sit at the same offsets
  // on each line.
  std::cout << style.bold(pad_right("ID", 36) + "  " + pad_right("UPDATED", 19) + "  " +
                          pad_right("MESSAGES", 8) + "  TITLE")
            << "\n";
  for (const storage::SessionRead& s : all) {
    // Only the first 19 characters of the converted time are kept, to fit the UPDATED column.
    std::string updated = storage::east_8_to_local(s.updated_at).substr(0, 19);
    std::string count = std::to_string(s.conversation_count);
    // The count is right-aligned in 8 columns; e.g. 42 gets 6 leading blanks, and counts of more
    // than 8 digits get none.
    std::cout << pad_right(s.id, 36) << "  " << pad_right(updated, 19) << "  "
              << std::string(count.size() < 8 ? 8 - count.size() : 0, ' ') << count << "  "
              << sanitize_for_terminal(s.title) << "\n";
  }
  return 0;
}

int show_command(const std::string& id) {
  storage::SessionService sessions;
  std::string error;
  auto full = resolve_session(sessions, id, error);
  if (!full) {
    std::cerr << error << "\n";
    return 1;
  }
  // resolve_session only returns an identifier that exists or was just listed, so get() is
  // dereferenced without a check.
  const storage::SessionRead session = *sessions.get(*full);
  Style style(colour_enabled(1));
  std::cout << style.bold(sanitize_for_terminal(session.title)) << "\n";
  std::cout << style.dim("  ID       ") << *full << "\n";
  std::cout << style.dim("  Created  ") << storage::east_8_to_local(session.created_at) << "\n";
  std::cout << style.dim("  Updated  ") << storage::east_8_to_local(session.updated_at) << "\n";
  std::cout << style.dim("  Messages ") << session.conversation_count << "\n";
  for (const auto& c : storage::ConversationService().list_by_session(*full, kAllSessions)) {
    // User headings are bold cyan; every other role is bold green.
    std::string_view colour = c.role == "user" ? sgr::CYAN : sgr::GREEN;
    std::cout << "\n"
              << style.apply(std::string("1;") + std::string(colour), role_heading(c.role))
              << style.dim("  " + storage::east_8_to_local(c.created_at)) << "\n";
    // Missing content prints as an empty line.
    std::cout << sanitize_for_terminal(c.content.value_or("")) << "\n";
  }
  return 0;
}

int rm_command(const std::string& id) {
  storage::SessionService sessions;
  std::string error;
  auto full = resolve_session(sessions, id, error);
  if (!full) {
    std::cerr << error << "\n";
    return 1;
  }
  // A false result from remove is reported as not found, with exit code 1.
  if (!sessions.remove(*full)) {
    std::cerr << "Session not found: " << *full << "\n";
    return 1;
  }
  std::cout << "Deleted session " << *full << "\n";
  return 0;
}

int export_command(const std::string& id, const std::string& format) {
  storage::SessionService sessions;
  std::string error;
  auto full = resolve_session(sessions, id, error);
  if (!full) {
    std::cerr << error << "\n";
    return 1;
  }
  const storage::SessionRead session = *sessions.get(*full);
  const auto messages = storage::ConversationService().list_by_session(*full, kAllSessions);
  // Any format other than "json" produces Markdown; the option's IsMember check limits the value
  // to json or md.
  if (format == "json") {
    ordered_json out = ordered_json::object();
    out["session"] = session_json(session);
    out["messages"] = ordered_json::array();
    for (const auto& c : messages) out["messages"].push_back(conversation_json(c));
    std::cout << dump_pretty(out) << "\n";
    return 0;
  }
  // Markdown keeps the title and content as stored, without sanitize_for_terminal.
  std::cout << "# " << session.title << "\n\n";
  std::cout << "- Session: " << *full << "\n";
  // Dates that convert to nothing print as empty text after the label.
  std::cout << "- Created: " << storage::to_iso_datetime(session.created_at).value_or("") << "\n";
  std::cout << "- Updated: " << storage::to_iso_datetime(session.updated_at).value_or("") << "\n";
  for (const auto& c : messages) {
    std::cout << "\n## " << role_heading(c.role) << "\n\n" << c.content.value_or("") << "\n";
  }
  return 0;
}

}  // namespace

void register_sessions_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd = app.add_subcommand("sessions", "List, show, delete and export chat sessions.");
  // Exactly one action must follow; `sessions` on its own is a parse error.
  cmd->require_subcommand(1);

  auto* list = cmd->add_subcommand("list", "List sessions, most recently updated first.");
  // Option targets are held in shared_ptrs copied into the callbacks, so they stay alive after
  // this function returns and until the callbacks run after parsing.
  auto limit = std::make_shared<int>(20);
  list->add_option("-n,--limit", *limit, "How many sessions to list")->capture_default_str();
  list->callback([&exit_code, &wiring, limit] {
    // Bootstrapping happens inside the callback, so it runs only when this action was chosen.
    ensure_bootstrapped(wiring);
    exit_code = list_command(*limit);
  });

  // One id string is shared by show, rm and export; only the action that runs reads it.
  auto id = std::make_shared<std::string>();
  auto* show = cmd->add_subcommand("show", "Show a session and its messages.");
  show->add_option("ID", *id, "Session ID (or a unique prefix)")->required();
  show->callback([&exit_code, &wiring, id] {
    ensure_bootstrapped(wiring);
    exit_code = show_command(*id);
  });

  auto* rm = cmd->add_subcommand("rm", "Delete a session and its messages.");
  rm->add_option("ID", *id, "Session ID (or a unique prefix)")->required();
  rm->callback([&exit_code, &wiring, id] {
    ensure_bootstrapped(wiring);
    exit_code = rm_command(*id);
  });

  // The format defaults to json; IsMember rejects anything other than json or md at parse time.
  auto format = std::make_shared<std::string>("json");
  auto* exp = cmd->add_subcommand("export", "Print a session as JSON or Markdown.");
  exp->add_option("ID", *id, "Session ID (or a unique prefix)")->required();
  exp->add_option("--format", *format, "json or md")
      ->check(CLI::IsMember({"json", "md"}))
      ->capture_default_str();
  exp->callback([&exit_code, &wiring, id, format] {
    ensure_bootstrapped(wiring);
    exit_code = export_command(*id, *format);
  });
}

}  // namespace quorvan::cli
