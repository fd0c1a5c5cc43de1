// RunActivity: what a run did, gathered from its event records for the
// answer row that is stored with it, the same in every front end. It keeps
// the run's steps with the text each step said and its tool calls, the
// context size the run reported, and the text of the message that was
// streaming when the run stopped.
//
// The stored form (`to_json`), one object per step in step order:
//   {"step": 2, "status": "done", "text": "I'll list the files.",
//    "tools": [{"name": "fs/list_dir", "server": "fs", "tool": "list_dir",
//               "status": "success", "result": "a.txt, b.txt"}]}
// "text", "tools", "server" and "tool" appear only when there is something
// to say. The final answer itself is not repeated in a step's text. Texts
// are cut (step text 600, result 400 code points) and at most 64 steps and
// 128 tool calls are kept, so a row stays small whatever a run did.
//
// Threads: one object per run, used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "util/json_util.hpp"

namespace quorvan::agent {

// Whether a tool's result reads as a failure: text starting "Error:", or a
// JSON object whose `ok` is false or whose `status` is "error", "failed",
// "blocked" or "timeout".
bool tool_result_failed(const ordered_json& result);

class RunActivity {
 public:
  static constexpr std::size_t MAX_STEPS = 64;
  static constexpr std::size_t MAX_TOOLS = 128;
  static constexpr std::size_t STEP_TEXT_CHARS = 600;
  static constexpr std::size_t RESULT_CHARS = 400;

  void consume(const Event& event);

  // The steps, or an empty array when the run only answered (no tool call
  // and no text of its own before the answer).
  ordered_json to_json() const;
  // The context size the run finished with (`contextTokens` of RUN_FINISHED).
  std::optional<long long> context_tokens() const { return context_tokens_; }
  // The text of the message under way (started, not ended); empty when none.
  const std::string& open_text() const { return open_text_; }
  // The text of the last message that ended.
  const std::string& last_text() const { return last_text_; }

 private:
  struct Tool {
    std::string id, name, server, tool, status = "running", result;
  };
  struct Step {
    int step = 0;
    std::string status = "running";
    std::vector<std::string> texts;
    std::vector<Tool> tools;
  };
  // The step numbered `number`, added when new (null past MAX_STEPS).
  Step* step_for(int number);
  Tool* tool_for(const std::string& id);

  std::vector<Step> steps_;
  std::size_t tool_count_ = 0;
  int current_step_ = 0;
  std::string open_text_;
  std::string last_text_;
  // The step (index into steps_) the last ended message was added to.
  std::optional<std::size_t> last_text_step_;
  std::optional<long long> context_tokens_;
};

}  // namespace quorvan::agent
