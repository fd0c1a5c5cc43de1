// Turns the event records of one agent run into terminal output: rules for
// the run and its steps, tool calls with their arguments and results, text
// written before a tool call in dim, the final answer in a panel (as
// Markdown or plain text) and failures in a red panel.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "agent/events.hpp"
#include "cli/terminal.hpp"

namespace quorvan::cli {

inline constexpr std::size_t kToolArgumentsShown = 300;
inline constexpr std::size_t kToolResultShown = 500;

// The banner printed before the first prompt: a fitted panel with the name
// and version, then the workspace, session and model lines and an empty
// line.
std::string render_banner(const std::string& version, const std::string& workspace,
                          const std::string& session_id, const std::string& model,
                          const Style& style);

class EventRenderer {
 public:
  EventRenderer(std::ostream& out, Style style, std::size_t width, bool markdown = true);

  // Writes what `event` shows (nothing for the types it does not show).
  void handle(const agent::Event& event);
  // Shows the accumulated text in dim (without <thought> tags) when it is
  // not blank, then forgets it.
  void flush();

  const std::string& accumulated() const { return accumulated_; }

 private:
  void answer_panel(const std::string& answer);

  std::ostream& out_;
  Style style_;
  std::size_t width_;
  bool markdown_;
  std::string accumulated_;
};

}  // namespace quorvan::cli
