/*
 * Implements the banner and the EventRenderer. handle() dispatches on each event's "type": run and
 * step starts become rule lines, text deltas are appended to accumulated_, tool calls show
 * truncated arguments and results, and the run's end or failure is drawn as a panel. Streamed text
 * is held until a tool call flushes it in dim, or until the run's end uses it as the answer when
 * the final event carries no outputText. Strings taken from events pass through
 * sanitize_for_terminal, or through render_markdown for a Markdown answer.
 */
#include "cli/renderer.hpp"

#include "cli/markdown.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::cli {
namespace {

namespace T = agent::AGUIEventType;

// The text form of a field: strings as they are, numbers and the rest as
// JSON, absent as empty.
std::string field_text(const agent::Event& event, const char* key) {
  // Missing and null fields both give an empty string, so callers can test empty() to choose their
  // fallbacks.
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return dump_spaced(*it);
}

// The search resumes at the erase point, so later occurrences are removed too; e.g.
// "a<thought>b<thought>" with "<thought>" becomes "ab".
void erase_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

}  // namespace

std::string render_banner(const std::string& version, const std::string& workspace,
                          const std::string& session_id, const std::string& model,
                          const Style& style) {
  PanelOptions options;
  options.border = std::string(sgr::CYAN);
  options.pad_x = 2;
  options.pad_y = 0;
  options.fit = true;
  // With fit set, 200 is only an upper bound; panel shrinks the box to the widest content line.
  options.width = 200;
  std::string content = style.apply("1;36", "Quorvan") + "  " + style.dim("v" + version);
  std::string out = panel(content, options, style);
  out += style.dim("  Workspace  ") + sanitize_for_terminal(workspace) + "\n";
  out += style.dim("  Session    ") + sanitize_for_terminal(session_id) + "\n";
  out += style.dim("  Model      ") + sanitize_for_terminal(model) + "\n";
  out += "\n";
  return out;
}

EventRenderer::EventRenderer(std::ostream& out, Style style, std::size_t width, bool markdown)
    : out_(out), style_(style), width_(width == 0 ? 80 : width), markdown_(markdown) {}

void EventRenderer::handle(const agent::Event& event) {
  std::string type = event.value("type", "");
  if (type == T::RUN_STARTED) {
    out_ << rule(style_.apply(sgr::CYAN, "Agent run started"), width_, style_, sgr::CYAN) << "\n";
  } else if (type == T::STEP_STARTED) {
    // A missing step field leaves the number blank: "Thinking (step )".
    std::string title = "Thinking (step " + field_text(event, "step") + ")";
    out_ << rule(style_.apply(sgr::CYAN, sanitize_for_terminal(title)), width_, style_, sgr::CYAN)
         << "\n";
  } else if (type == T::TEXT_MESSAGE_START) {
    // A new message drops any unflushed text left from an earlier message.
    accumulated_.clear();
  } else if (type == T::TEXT_MESSAGE_CONTENT) {
    accumulated_ += field_text(event, "delta");
  } else if (type == T::TOOL_CALL_START) {
    // Text streamed before the call is written first, so it appears above the tool call it
    // preceded.
    flush();
    std::string name = field_text(event, "toolName");
    if (name.empty()) name = "unknown_tool";
    out_ << "  " << style_.apply("1;33", sanitize_for_terminal(name)) << "\n";
    auto it = event.find("arguments");
    // Arguments may arrive as a JSON string or as structured JSON, and missing ones show as "{}";
    // they are cut to kToolArgumentsShown code points with no "..." added, unlike results.
    std::string arguments =
        it == event.end() ? "{}" : (it->is_string() ? it->get<std::string>() : dump_spaced(*it));
    out_ << "    " << style_.dim("IN:") << "  "
         << sanitize_for_terminal(utf8_truncate(arguments, kToolArgumentsShown)) << "\n";
  } else if (type == T::TOOL_CALL_RESULT) {
    std::string result = field_text(event, "result");
    // Results longer than kToolResultShown code points are cut to that many and get "..."; e.g. a
    // 501-character result shows 500 characters plus the dots.
    if (utf8_length(result) > kToolResultShown) {
      result = utf8_truncate(result, kToolResultShown) + "...";
    }
    out_ << "    " << style_.dim("OUT:") << " " << sanitize_for_terminal(result) << "\n";
  } else if (type == T::RUN_FINISHED) {
    std::string answer = field_text(event, "outputText");
    // Falls back to the streamed text when outputText is absent or empty; the buffer is cleared
    // either way, so that text is not shown a second time.
    if (answer.empty()) answer = accumulated_;
    accumulated_.clear();
    answer_panel(answer);
  } else if (type == T::RUN_ERROR) {
    std::string message = field_text(event, "message");
    if (message.empty()) message = "Unknown error";
    PanelOptions options;
    options.title = style_.apply(sgr::RED, "Error");
    options.border = std::string(sgr::RED);
    options.width = width_;
    out_ << panel(sanitize_for_terminal(message), options, style_);
  }
  // Flushed after each event, so output appears while the run is still streaming.
  out_.flush();
}

void EventRenderer::flush() {
  std::string text = accumulated_;
  accumulated_.clear();
  erase_all(text, "<thought>");
  erase_all(text, "</thought>");
  // Trimming means text made only of thought tags and whitespace prints nothing.
  text = strip_whitespace(text);
  if (!text.empty()) {
    out_ << "  " << style_.dim(sanitize_for_terminal(text)) << "\n";
    out_.flush();
  }
}

void EventRenderer::answer_panel(const std::string& answer) {
  PanelOptions options;
  options.title = "Quorvan Agent";
  options.title_left = true;
  options.border = std::string(sgr::CYAN);
  options.pad_x = 1;
  options.pad_y = 0;
  options.width = width_;
  // Border and padding take 4 columns, so width 80 leaves 76 for the Markdown; a width of 4 or
  // less falls back to 1.
  std::size_t inner = width_ > 4 ? width_ - 4 : 1;
  std::string body =
      markdown_ ? render_markdown(answer, inner, style_) : sanitize_for_terminal(answer);
  out_ << "\n" << panel(body, options, style_) << "\n";
}

}  // namespace quorvan::cli
