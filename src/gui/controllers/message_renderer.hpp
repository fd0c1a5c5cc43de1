// MessageRenderer: the answer row of one run while the run goes on. The row
// (avatar, bubble, time line) is a live row of the chat list; system lines,
// step cards, tool cards and error boxes are inserted above the answer text,
// which is shown as Markdown while it streams. Screen updates are throttled
// to one per flush interval. UI thread only. The row is held by QPointer:
// once the chat list drops it (another session shown), every call is a
// no-op.
#pragma once

#include <QPointer>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "util/json_util.hpp"

class QFrame;
class QObject;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace quorvan::gui {

class QuorvanGUIImproved;
class ChatList;
class FrozenMarkdown;
class SkillCallWidget;
class StepCard;

class MessageRenderer {
 public:
  explicit MessageRenderer(QuorvanGUIImproved& app, double flush_interval = 0.03);
  ~MessageRenderer();
  MessageRenderer(const MessageRenderer&) = delete;
  MessageRenderer& operator=(const MessageRenderer&) = delete;

  // Draws the answer row and appends it to the chat list.
  void start(const std::string& user_text);
  // Every record passes here; nothing is shown for it.
  void add_event(const agent::Event& event);
  void add_system_message(const std::string& message, const std::string& msg_type = "info");
  void on_step_started(int step);
  void on_step_finished(int step, const std::string& status);
  // `mcp_server`: the MCP server the tool belongs to ("" for others); its
  // cards name it.
  void on_tool_start(const std::string& tool_call_id, const std::string& tool_name,
                     const ordered_json& arguments, const std::string& mcp_server = {});
  void on_tool_result(const std::string& tool_call_id, const std::string& tool_name,
                      const ordered_json& result);
  // A new text message begins: the text shown so far was a step's own
  // words, so it moves into a block of its own above the answer and the
  // answer area starts empty (a step's text and the answer never run
  // together).
  void on_text_message_start();
  void on_text_delta(const std::string& delta);
  void finalize_text(const std::string& final_text);
  void finalize_message_bubble();
  void show_error(const std::string& message);
  void flush(bool force = false, bool scroll_to_bottom = true);

  // The row is drawn and still in the chat list.
  bool row_in_list() const;
  std::optional<std::uint64_t> row_id() const { return row_id_; }
  // The answer text as rendered in the Markdown view (empty without one).
  std::string shown_text() const;

  // Where the finished blocks of a streaming Markdown text end: the start of
  // the last line at or after `from` that follows a blank line outside a
  // code fence and cannot continue the block before it (not indented, not a
  // list item, quote or table row). `from` when there is none.
  static std::size_t settled_prefix(const std::string& text, std::size_t from);

  double flush_interval;
  int min_chars_per_flush = 12;
  QPointer<QWidget> msg_row;
  QPointer<QFrame> message_content_column;
  QPointer<QFrame> content_area;
  std::string full_response;
  std::string pending_text;
  double last_flush_time = 0;
  bool _dirty = false;
  std::map<int, QPointer<StepCard>> step_widgets;
  std::map<std::string, QPointer<SkillCallWidget>> active_tool_widgets;
  std::map<std::string, std::string> tool_servers;  // tool call id -> MCP server

 private:
  // Inserts `widget` into the bubble directly above the answer text.
  void insert_above_content(QWidget* widget);
  void render_markdown();
  void schedule_scroll();
  // The row's height changed.
  void relayout();
  static double now();

  QuorvanGUIImproved& app_;
  QPointer<ChatList> list_;
  // The answer text: finished blocks are frozen into one document and
  // only the unfinished tail is rendered again as text streams in.
  QPointer<QLabel> markdown_;
  QPointer<FrozenMarkdown> frozen_;
  std::string frozen_text_;  // the text of the frozen blocks
  int text_width_ = 400;
  QVBoxLayout* column_layout_ = nullptr;
  std::optional<std::uint64_t> row_id_;
  // A render of held-back text is queued (text that arrived less than an
  // interval after the last render and is not followed by more).
  bool render_queued_ = false;
  // Owns the renderer's timers: they end with it.
  std::unique_ptr<QObject> timers_;
};

}  // namespace quorvan::gui
