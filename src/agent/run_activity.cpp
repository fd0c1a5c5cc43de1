/*
 * Folds a run's event records, fed one by one to consume, into a capped list of steps that to_json
 * writes as the stored activity. current_step_ decides which step new text and tool calls land on,
 * and open_text_ collects the message being streamed. last_text_step_ remembers where the last
 * ended message was filed, so that RUN_FINISHED can take it back out when it repeats the final
 * answer.
 */
#include "agent/run_activity.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {
namespace {

std::string text_of(const Event& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Reads the step number from an integer or a numeric text. std::stoi takes a leading number, so
// "4" and "4 of 9" both give 4, while "next" or a missing key gives `fallback`.
int step_of(const Event& event, int fallback) {
  auto it = event.find("step");
  if (it == event.end()) return fallback;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) {
    try {
      return std::stoi(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Trims, then counts code points rather than bytes. A text longer than `chars` keeps its first
// `chars` code points plus "...", so a 601-point text cut at 600 becomes 603 points.
std::string cut(const std::string& text, std::size_t chars) {
  const std::string trimmed = strip_whitespace(text);
  return utf8_length(trimmed) > chars ? utf8_truncate(trimmed, chars) + "..." : trimmed;
}

}  // namespace

// A literal "Error:" prefix decides first. Otherwise a text is parsed as JSON without throwing,
// and text that is not JSON, or JSON that is not an object, counts as success.
bool tool_result_failed(const ordered_json& result) {
  if (result.is_string() && result.get_ref<const std::string&>().starts_with("Error:")) return true;
  ordered_json data = result;
  if (result.is_string()) {
    data = ordered_json::parse(result.get_ref<const std::string&>(), nullptr, false);
    if (data.is_discarded()) return false;
  }
  if (!data.is_object()) return false;
  if (auto ok = data.find("ok"); ok != data.end() && ok->is_boolean() && !ok->get<bool>())
    return true;
  auto status = data.find("status");
  if (status == data.end() || !status->is_string()) return false;
  const std::string value = to_lower_ascii(strip_whitespace(status->get<std::string>()));
  return value == "error" || value == "failed" || value == "blocked" || value == "timeout";
}

// A linear search over at most MAX_STEPS entries. New numbers are appended in the order they first
// appear, which is the order to_json writes them, not numeric order.
RunActivity::Step* RunActivity::step_for(int number) {
  for (auto& step : steps_)
    if (step.step == number) return &step;
  if (steps_.size() >= MAX_STEPS) return nullptr;
  Step added;
  added.step = number;
  steps_.push_back(std::move(added));
  return &steps_.back();
}

RunActivity::Tool* RunActivity::tool_for(const std::string& id) {
  for (auto& step : steps_)
    for (auto& tool : step.tools)
      if (tool.id == id) return &tool;
  return nullptr;
}

void RunActivity::consume(const Event& event) {
  const std::string type = text_of(event, "type");
  if (type == AGUIEventType::STEP_STARTED) {
    current_step_ = step_of(event, current_step_);
    step_for(current_step_);
  } else if (type == AGUIEventType::STEP_FINISHED) {
    if (Step* step = step_for(step_of(event, current_step_))) {
      const std::string status = text_of(event, "status");
      step->status = status.empty() ? "unknown" : status;
    }
  } else if (type == AGUIEventType::TEXT_MESSAGE_START) {
    open_text_.clear();
  } else if (type == AGUIEventType::TEXT_MESSAGE_CONTENT) {
    // Bounded: only the first part of a message is ever kept.
    if (open_text_.size() < 64 * 1024) open_text_ += text_of(event, "delta");
  } else if (type == AGUIEventType::TEXT_MESSAGE_END) {
    last_text_ = open_text_;
    open_text_.clear();
    last_text_step_.reset();
    if (strip_whitespace(last_text_).empty()) return;
    if (Step* step = step_for(current_step_)) {
      step->texts.push_back(cut(last_text_, STEP_TEXT_CHARS));
      // Stored as an index, not a pointer, because a later push_back into steps_ can reallocate
      // and move every Step.
      last_text_step_ = static_cast<std::size_t>(step - steps_.data());
    }
  } else if (type == AGUIEventType::TOOL_CALL_START) {
    // MAX_TOOLS caps kept calls across the whole run, not per step. A call whose step could not be
    // added is dropped without being counted.
    if (tool_count_ >= MAX_TOOLS) return;
    Step* step = step_for(step_of(event, current_step_));
    if (step == nullptr) return;
    Tool tool;
    tool.id = text_of(event, "toolCallId");
    tool.name = text_of(event, "toolName");
    tool.server = text_of(event, "mcpServer");
    tool.tool = text_of(event, "mcpTool");
    step->tools.push_back(std::move(tool));
    ++tool_count_;
  } else if (type == AGUIEventType::TOOL_CALL_RESULT) {
    Tool* tool = tool_for(text_of(event, "toolCallId"));
    if (tool == nullptr) return;
    auto result = event.find("result");
    const ordered_json value = result != event.end() ? *result : ordered_json("");
    tool->status = tool_result_failed(value) ? "error" : "success";
    tool->result = cut(value.is_string() ? value.get<std::string>() : value.dump(), RESULT_CHARS);
  } else if (type == AGUIEventType::RUN_FINISHED) {
    // The answer is the row's content: it is not repeated as step text.
    std::string final_text = strip_whitespace(text_of(event, "outputText"));
    if (final_text.empty()) final_text = strip_whitespace(last_text_);
    // Example: an outputText of "Done." matches a last message of " Done. " after trimming, so the
    // step text filed for it is popped and the answer appears only in the row's content.
    if (last_text_step_ && strip_whitespace(last_text_) == final_text) {
      auto& texts = steps_[*last_text_step_].texts;
      if (!texts.empty()) texts.pop_back();
      last_text_step_.reset();
    }
    auto tokens = event.find("contextTokens");
    if (tokens != event.end() && tokens->is_number_integer())
      context_tokens_ = tokens->get<long long>();
  }
}

ordered_json RunActivity::to_json() const {
  ordered_json out = ordered_json::array();
  for (const auto& step : steps_) {
    // Steps with neither text nor tools, such as ones seen only through STEP_STARTED or
    // STEP_FINISHED, are left out; this is how an answer-only run gives an empty array.
    if (step.texts.empty() && step.tools.empty()) continue;
    ordered_json entry = {{"step", step.step}, {"status", step.status}};
    if (!step.texts.empty()) {
      std::string joined;
      for (const auto& text : step.texts) joined += (joined.empty() ? "" : "\n\n") + text;
      entry["text"] = joined;
    }
    if (!step.tools.empty()) {
      ordered_json tools = ordered_json::array();
      for (const auto& tool : step.tools) {
        ordered_json item = {{"name", tool.name}};
        if (!tool.server.empty()) item["server"] = tool.server;
        if (!tool.tool.empty()) item["tool"] = tool.tool;
        item["status"] = tool.status;
        item["result"] = tool.result;
        tools.push_back(std::move(item));
      }
      entry["tools"] = std::move(tools);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorvan::agent
