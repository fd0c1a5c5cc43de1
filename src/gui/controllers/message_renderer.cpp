/*
 * Builds and updates one assistant answer row in the chat list while a run streams. start creates
 * the row (avatar, bubble and a content area holding a FrozenMarkdown for finished blocks and a
 * QLabel for the rest) and registers it as a live row in the list. The event handlers insert
 * system lines, step cards, tool cards and earlier text above the content area. Text deltas gather
 * in full_response and are rendered in batches by size or time; each render moves finished
 * markdown blocks into the frozen widget, so only the unfinished tail is parsed again. Changes end
 * in relayout, which tells the list the row's height changed, and scrolling is deferred by a
 * timer.
 */
#include "gui/controllers/message_renderer.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "agent/run_activity.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/conversation_records.hpp"
#include "gui/controllers/tool_result_view.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/frozen_markdown.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/run_cards.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

// timers_ is the context object of the single-shot timers, so destroying it with the renderer
// drops pending callbacks that capture this.
MessageRenderer::MessageRenderer(QuorvanGUIImproved& app, double interval)
    : flush_interval(interval), app_(app), list_(app.chat_list), timers_(new QObject) {}

MessageRenderer::~MessageRenderer() = default;

// Seconds on the steady clock; only differences between two calls are used.
double MessageRenderer::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The row must exist, the list must be alive, an id must be assigned, and the list must still hold
// that id; the list can drop the row, for example after a session switch.
bool MessageRenderer::row_in_list() const {
  return msg_row && list_ && row_id_ && list_->contains(*row_id_);
}

// What the reader sees: the frozen blocks followed by the label's tail.
std::string MessageRenderer::shown_text() const {
  if (!markdown_) return {};
  return frozen_text_ + ss(markdown_->text());
}

namespace {

// True for an empty line or one of spaces, tabs and carriage returns only.
bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// At most three leading spaces and then ``` or ~~~; four spaces of indent do not count.
bool fence_line(std::string_view line) {
  const std::size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos || at > 3) return false;
  return line.substr(at).starts_with("```") || line.substr(at).starts_with("~~~");
}

// A line that may continue or extend the block above it across a blank line.
bool continues_block(std::string_view line) {
  // An empty line continues the block. "12. item" counts (two digits, then '.'), while "123" alone
  // does not, because the digits must be followed by '.' or ')'.
  if (line.empty()) return true;
  const char c = line[0];
  if (c == ' ' || c == '\t' || c == '-' || c == '*' || c == '+' || c == '>' || c == '|' || c == '[')
    return true;
  std::size_t digits = 0;
  while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9')
    ++digits;
  return digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')');
}

}  // namespace

// Returns where the last finished block ends: at a non-continuing line, or at a fence opening,
// that follows a blank line outside a fence. Only lines ending in '\n' count. Example: "Para
// one\n\nPara two\n" from 0 gives 10, so "Para one\n\n" can be frozen and "Para two\n" stays live.
std::size_t MessageRenderer::settled_prefix(const std::string& text, std::size_t from) {
  std::size_t settled = from;
  bool in_fence = false, after_blank = false;
  std::size_t start = from;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // the last line is still coming
    const std::string_view line(text.data() + start, end - start);
    if (fence_line(line)) {
      // start > from keeps the block that begins exactly at from from counting as a boundary.
      if (!in_fence && after_blank && start > from) settled = start;
      in_fence = !in_fence;
      after_blank = false;
    } else if (!in_fence) {
      if (blank_line(line)) {
        after_blank = true;
      } else {
        if (after_blank && start > from && !continues_block(line)) settled = start;
        after_blank = false;
      }
    }
    start = end + 1;
  }
  return settled;
}

void MessageRenderer::start(const std::string&) {
  // Without a list nothing is built, and row_in_list stays false for every later handler.
  if (!list_) return;
  // The page width when a page exists, 1200 otherwise.
  const int width = assistant_max_width(app_.page ? app_.page->width() : 1200);

  auto* row = new QWidget;
  row->setObjectName("answer_row");
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(ChatMessage::ROW_PADDING_X, 4, ChatMessage::ROW_PADDING_X, 4);
  row_layout->setSpacing(12);
  auto* avatar = new QLabel(row);
  avatar->setPixmap(draw_icon(IconKind::assistant, current_colors().on_accent, 22));
  avatar->setFixedSize(40, 40);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setStyleSheet(QString("background:%1;border-radius:20px;font-size:20px;")
                            .arg(current_colors().success.name()));
  row_layout->addWidget(avatar, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  auto* bubble = new QFrame(row);
  bubble->setObjectName("answer_bubble");
  bubble->setFixedWidth(width);
  bubble->setStyleSheet(QString("QFrame#answer_bubble{background:%1;border-top-left-radius:4px;"
                                "border-top-right-radius:16px;border-bottom-left-radius:16px;"
                                "border-bottom-right-radius:16px;}")
                            .arg(current_colors().other_bubble.name()));
  column_layout_ = new QVBoxLayout(bubble);
  column_layout_->setContentsMargins(16, 16, 16, 16);
  column_layout_->setSpacing(10);
  auto* area = new QFrame(bubble);
  area->setObjectName("answer_content");
  area->setStyleSheet(QString("QFrame#answer_content{background:%1;border-radius:8px;}")
                          .arg(current_colors().window.name()));
  auto* area_layout = new QVBoxLayout(area);
  area_layout->setContentsMargins(10, 10, 10, 10);
  auto* markdown = new QLabel(area);
  markdown->setObjectName("answer_markdown");
  markdown->setTextFormat(Qt::MarkdownText);
  markdown->setWordWrap(true);
  markdown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  markdown->setOpenExternalLinks(true);
  markdown->setStyleSheet(QString("color:%1;font-size:14px;").arg(current_colors().text.name()));
  area_layout->setSpacing(0);
  // The bubble's padding (16) and the content area's (10) on both sides.
  text_width_ = width - 2 * 16 - 2 * 10;
  // Example: a 600 bubble leaves 600 - 32 - 20 = 548 for the text.
  auto* frozen = new FrozenMarkdown(text_width_, area);
  frozen->hide();  // shown with its first block
  area_layout->addWidget(frozen);
  area_layout->addWidget(markdown);
  frozen_ = frozen;
  column_layout_->addWidget(area);
  column->addWidget(bubble);
  auto* time_line = new QLabel(QTime::currentTime().toString("HH:mm"), row);
  time_line->setStyleSheet(
      QString("font-size:10px;color:%1;").arg(current_colors().text_dim.name()));
  column->addWidget(time_line);
  row_layout->addLayout(column);
  row_layout->addStretch(1);

  msg_row = row;
  message_content_column = bubble;
  content_area = area;
  markdown_ = markdown;
  // The id returned here is what row_in_list and relayout check against.
  row_id_ = list_->add_live_row(row);
  // Dirty, so the first flush lays the new row out.
  _dirty = true;
}

void MessageRenderer::add_event(const agent::Event&) {}

// Takes ownership of widget: it is deleted when the row is gone. Otherwise it goes just above the
// content area, so cards stack in arrival order above the text; without the content area in the
// layout it is appended.
void MessageRenderer::insert_above_content(QWidget* widget) {
  if (!row_in_list() || !content_area || column_layout_ == nullptr) {
    delete widget;
    return;
  }
  widget->setParent(message_content_column);
  const int at = column_layout_->indexOf(content_area.data());
  column_layout_->insertWidget(at < 0 ? column_layout_->count() : at, widget);
  relayout();
}

void MessageRenderer::add_system_message(const std::string& message, const std::string& msg_type) {
  insert_above_content(new SystemMessageWidget(message, msg_type));
  _dirty = true;
}

void MessageRenderer::on_step_started(int step) {
  if (!row_in_list()) return;
  auto* card = new StepCard(step);
  insert_above_content(card);
  // Keyed by step number; a repeated number takes over the entry.
  step_widgets[step] = card;
  _dirty = true;
}

void MessageRenderer::on_step_finished(int step, const std::string& status) {
  auto it = step_widgets.find(step);
  // Unknown steps and cards already destroyed are ignored.
  if (it == step_widgets.end() || !it->second) return;
  it->second->finish(status);
  relayout();
  _dirty = true;
}

void MessageRenderer::on_tool_start(const std::string& tool_call_id, const std::string& tool_name,
                                    const ordered_json& arguments, const std::string& mcp_server) {
  if (!row_in_list()) return;
  // Null, an empty string or an empty object gives no arguments text.
  const bool has_arguments = !arguments.is_null() &&
                             !(arguments.is_string() && arguments.get<std::string>().empty()) &&
                             !(arguments.is_object() && arguments.empty());
  auto* card = new SkillCallWidget(tool_name, "running", {},
                                   has_arguments ? tool_arguments_text(arguments) : std::string());
  card->set_server(mcp_server);
  insert_above_content(card);
  // Kept by call id, so the result can replace this card.
  active_tool_widgets[tool_call_id] = card;
  if (!mcp_server.empty()) tool_servers[tool_call_id] = mcp_server;
  _dirty = true;
}

void MessageRenderer::on_tool_result(const std::string& tool_call_id, const std::string& tool_name,
                                     const ordered_json& result) {
  auto it = active_tool_widgets.find(tool_call_id);
  // A result whose start was never seen, or that arrives after the row left the list, is dropped.
  if (it == active_tool_widgets.end() || !row_in_list()) return;
  const FormattedToolResult formatted = format_tool_result(result, tool_name);
  const std::string status = agent::tool_result_failed(result) ? "error" : "success";
  auto* card = new SkillCallWidget(tool_name, status, formatted.text);
  if (auto server = tool_servers.find(tool_call_id); server != tool_servers.end())
    card->set_server(server->second);
  // The finished card takes the running card's place, and the old one is hidden and deleted later.
  // When the old card is gone it is appended at the end, below the content area.
  QPointer<SkillCallWidget> old = it->second;
  const int at = old ? column_layout_->indexOf(old.data()) : -1;
  card->setParent(message_content_column);
  if (at >= 0) {
    column_layout_->insertWidget(at, card);
    column_layout_->removeWidget(old.data());
    old->hide();
    old->deleteLater();
  } else {
    column_layout_->addWidget(card);
  }
  // The entry now names the finished card, so a second result for the same id replaces that one.
  it->second = card;
  relayout();
  _dirty = true;
}

void MessageRenderer::render_markdown() {
  // Clears the queued flag, so a timer that fires later does nothing unless more text has been
  // held back.
  render_queued_ = false;
  if (markdown_ && frozen_) {
    // The frozen text must be a prefix of full_response; a cleared or replaced text breaks that
    // and starts a fresh widget.
    if (!full_response.starts_with(frozen_text_)) {
      // The text was replaced: start again with an empty document.
      auto* layout = content_area->layout();
      auto* fresh = new FrozenMarkdown(text_width_, content_area);
      fresh->hide();
      // The layout hands back the old widget's item; it is ours to delete.
      delete layout->replaceWidget(frozen_.data(), fresh);
      delete frozen_.data();
      frozen_ = fresh;
      frozen_text_.clear();
    }
    // Example: frozen "A\n\n" (3 bytes) and full "A\n\nB\n\nC". "C" has no newline yet and "B"
    // starts at from, so settled stays 3 and the label shows "B\n\nC".
    const std::size_t from = frozen_text_.size();
    const std::size_t settled = settled_prefix(full_response, from);
    if (settled > from) {
      frozen_->append(full_response.substr(from, settled - from));
      frozen_->show();
      frozen_text_ = full_response.substr(0, settled);
    }
    // The label always gets the part after the settled prefix.
    markdown_->setText(qs(full_response.substr(settled)));
  }
  pending_text.clear();
  last_flush_time = now();
  relayout();
  schedule_scroll();
}

void MessageRenderer::on_text_message_start() {
  // The first text message has nothing to move. A later one keeps the earlier text as a dimmer
  // label above the content and starts the live text empty.
  if (full_response.empty() || !row_in_list()) return;
  auto* said = new QLabel;
  said->setObjectName("step_text");
  said->setTextFormat(Qt::MarkdownText);
  said->setWordWrap(true);
  said->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  said->setOpenExternalLinks(true);
  said->setText(qs(full_response));
  said->setStyleSheet("QLabel#step_text{color:#BDBDBD;font-size:13px;padding:2px 10px;}");
  insert_above_content(said);
  full_response.clear();
  pending_text.clear();
  // With full_response empty the frozen text is no longer a prefix, so this render also replaces
  // the frozen widget.
  render_markdown();
}

void MessageRenderer::on_text_delta(const std::string& delta) {
  // Ignored before start has built a row.
  if (delta.empty() || !msg_row) return;
  full_response += delta;
  pending_text += delta;
  _dirty = true;
  // Renders at once when enough text waits or the interval has passed since the last render;
  // otherwise a timer is queued once.
  if (static_cast<int>(pending_text.size()) >= min_chars_per_flush ||
      now() - last_flush_time >= flush_interval) {
    render_markdown();
  } else if (!render_queued_) {
    // Text held back now is shown when the interval is over even if no more
    // text arrives meanwhile (a tool call can take long).
    render_queued_ = true;
    // The interval in milliseconds, at least 1: 0.1 gives 100.
    const int wait = std::max(1, static_cast<int>(flush_interval * 1000));
    QTimer::singleShot(wait, timers_.get(), [this] {
      // Skipped when a render has already run and cleared the pending text.
      if (render_queued_ && !pending_text.empty()) render_markdown();
    });
  }
}

void MessageRenderer::finalize_text(const std::string& final_text) {
  bool changed = false;
  // A non-empty final text that differs replaces the streamed one and is rendered; otherwise only
  // held-back text forces a render.
  if (!final_text.empty() && final_text != full_response) {
    get_logger()->warn("[MSG] Final text differs from streamed text ({} vs {} bytes)",
                       final_text.size(), full_response.size());
    full_response = final_text;
    changed = true;
  }
  if (changed || !pending_text.empty()) render_markdown();
}

void MessageRenderer::finalize_message_bubble() {
  // Marks the row dirty and only schedules a scroll.
  _dirty = true;
  schedule_scroll();
}

void MessageRenderer::show_error(const std::string& message) {
  // The error box goes above the text, followed by a forced flush.
  insert_above_content(new ErrorBox(message));
  flush(true);
}

void MessageRenderer::flush(bool force, bool scroll_to_bottom) {
  // Without a page nothing happens; a non-forced flush also needs dirty state and an elapsed
  // interval.
  if (!app_.page) return;
  if (!force && !(_dirty && now() - last_flush_time >= flush_interval)) return;
  relayout();
  _dirty = false;
  last_flush_time = now();
  if (scroll_to_bottom) schedule_scroll();
}

void MessageRenderer::relayout() {
  if (!row_in_list()) return;
  // A widget that changes size invalidates only the layout of the widget it
  // sits in; the layouts further up keep their cached heights until Qt
  // passes the change on from posted events, one level at a time. The list
  // reads the row's height now: drop the cached heights of the content area
  // and the bubble first, then the row's layout asks them afresh.
  if (content_area) content_area->updateGeometry();
  if (message_content_column) message_content_column->updateGeometry();
  if (msg_row->layout() != nullptr) msg_row->layout()->activate();
  // The list re-reads the row's height after the layouts above were refreshed.
  list_->live_row_changed(*row_id_);
}

void MessageRenderer::schedule_scroll() {
  // The list is held by a QPointer, so a list destroyed during the 50 ms wait is skipped, and the
  // timer is tied to timers_.
  if (!list_) return;
  QPointer<ChatList> list = list_;
  QTimer::singleShot(50, timers_.get(), [list] {
    if (list) list->follow_bottom();
  });
}

}  // namespace quorvan::gui
