/*
 * Implements ContextManager: it trims stored history to the input budget, builds the system prompt
 * and a run's message list, and keeps a mutex-guarded running token total and thresholds that
 * append uses to decide when to compress new messages and compact the list. assemble_messages sets
 * both through sync_tokens and init_budget; until then the thresholds are zero and append passes
 * messages through unchanged. Over the trigger, append first detaches earlier tool images, then
 * compact_in_run archives the replaced part to the scratchpad and summarises it, and
 * fit_kept_results shrinks the kept tool results if the list is still too large. The mutex is
 * taken only for short reads and writes of the cached fields.
 */
#include "context/context_manager.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "config/config_manager.hpp"
#include "context/compaction.hpp"
#include "context/session_context.hpp"
#include "context/tool_images.hpp"
#include "prompts/prompts.hpp"
#include "skill/gateway.hpp"
#include "skill/media.hpp"
#include "util/clock.hpp"
#include "util/logger.hpp"
#include "util/paths.hpp"
#include "util/token_counter.hpp"

namespace quorvan::context {

namespace {

// Gives "" for a non-object or a message without a string role, so callers can compare against
// role names without further checks.
std::string role_of(const ordered_json& message) {
  if (!message.is_object()) return {};
  auto role = message.find("role");
  return role != message.end() && role->is_string() ? role->get<std::string>() : std::string();
}

// Example: budget 100000 at ratio 0.7 gives 70000; budget 1001 at ratio 0.15 gives 150.15,
// truncated to 150.
std::int64_t scaled(std::int64_t budget, double ratio) {
  // Truncated toward zero, as int() does.
  return static_cast<std::int64_t>(static_cast<double>(budget) * ratio);
}

// The folder a path setting names, or the default layout's folder when the
// configuration is not loaded or leaves it unset.
std::filesystem::path configured_dir(const config::ConfigManager& config,
                                     std::optional<std::string> config::PathsConfig::*field,
                                     std::filesystem::path (*fallback)(PathManager::Mode)) {
  // The member pointer picks which optional path setting to read; a loaded configuration that
  // leaves it unset also falls through to the default layout.
  if (config.is_loaded()) {
    const auto paths = config.paths();
    if ((*paths).*field) return *((*paths).*field);
  }
  return fallback(std::nullopt);
}

// Which messages after `first` survive a compaction inside a run, in list
// order, so that the next request still holds the user's request, the latest
// tool exchange and what was just appended: the latest user message before
// `fresh_from`, the latest assistant message with tool calls after it
// together with the tool results answering those calls, and every message
// from `fresh_from` on.
std::vector<std::size_t> kept_tail(const ordered_json& messages, std::size_t first,
                                   std::size_t fresh_from) {
  // Worked example with first 1 and fresh_from 6 over [system, u1, a1 calls x, tool x, u2, a2
  // calls y, tool y]: the user scan stops at u2 (4), the call scan from the end finds a2 (5), tool
  // y (6) answers it, and index 6 is fresh, so the kept indexes are 4, 5 and 6.
  const std::size_t end = messages.size();
  std::set<std::size_t> kept;
  std::size_t user = end;
  for (std::size_t i = fresh_from; i > first; --i) {
    // Images shown after a tool call are user messages, not the request.
    if (role_of(messages[i - 1]) == "user" && !is_tool_image_message(messages[i - 1])) {
      user = i - 1;
      break;
    }
  }
  std::size_t call = end;
  for (std::size_t i = end; i > first; --i) {
    const auto& m = messages[i - 1];
    // Reaching the user's request ends the search: a tool call before it belongs to an older
    // exchange that the summary may absorb.
    if (user != end && i - 1 <= user) break;
    if (role_of(m) == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array() &&
        !m["tool_calls"].empty()) {
      call = i - 1;
      break;
    }
  }
  if (user != end) kept.insert(user);
  if (call != end) {
    kept.insert(call);
    std::set<std::string> ids;
    for (const auto& tc : messages[call]["tool_calls"]) {
      if (tc.is_object() && tc.contains("id") && tc["id"].is_string())
        ids.insert(tc["id"].get<std::string>());
    }
    for (std::size_t i = call + 1; i < end; ++i) {
      const auto& m = messages[i];
      if (role_of(m) != "tool") continue;
      auto id = m.find("tool_call_id");
      if (id != m.end() && id->is_string() && ids.count(id->get<std::string>())) kept.insert(i);
    }
  }
  // The max keeps a leading system message out of the kept set even when fresh_from is 0.
  for (std::size_t i = std::max(first, fresh_from); i < end; ++i) kept.insert(i);
  // The set yields ascending, duplicate-free indexes, which compact_in_run walks in step with the
  // list.
  return {kept.begin(), kept.end()};
}

}  // namespace

// With the default ratios, a budget of 100000 gives 50000, 70000 and 15000; a budget of 1000 gives
// the floors 512, 1024 and 200. Because of the 1024 floor, any call gives a positive
// compact_trigger, which append uses to tell whether init_budget has run.
BudgetThresholds compute_thresholds(std::int64_t input_budget, const ContextConfig& config) {
  BudgetThresholds t;
  t.context_max = input_budget;
  t.compress_threshold =
      std::max<std::int64_t>(scaled(input_budget, config.compress_threshold_ratio), 512);
  t.compact_trigger =
      std::max<std::int64_t>(scaled(input_budget, config.compaction_trigger_ratio), 1024);
  t.summary_tokens = std::max<std::int64_t>(scaled(input_budget, config.summary_ratio), 200);
  return t;
}

ContextManager::ContextManager(std::string session_id, ContextConfig config,
                               skill::SkillGateway* gateway, HistoryLoader history_loader,
                               ContextManagerHooks hooks)
    : session_id_(std::move(session_id)),
      config_(config),
      gateway_(gateway),
      history_loader_(std::move(history_loader)),
      hooks_(std::move(hooks)) {
  // The workspace is resolved once here, while skills_dir is resolved on every prompt build.
  const config::ConfigManager& cm = config_manager();
  workspace_ =
      configured_dir(cm, &config::PathsConfig::workspace_dir, &PathManager::get_workspace_dir);
  const std::filesystem::path context_dir =
      configured_dir(cm, &config::PathsConfig::context_dir, &PathManager::get_context_dir);
  // The date comes from now(), so the injected clock decides the folder and a manager keeps the
  // day it was created on.
  const std::filesystem::path date_dir = context_dir / local_time_string("%Y-%m-%d", now());
  std::filesystem::create_directories(date_dir);  // throws: the caller reports it
  scratchpad_ = std::make_unique<Scratchpad>(session_id_, date_dir);
}

config::ConfigManager& ContextManager::config_manager() const {
  // A configuration passed in the hooks replaces the global one for every read made by this
  // manager.
  return hooks_.config ? *hooks_.config : g_config;
}

std::chrono::system_clock::time_point ContextManager::now() const {
  return hooks_.clock ? hooks_.clock() : std::chrono::system_clock::now();
}

std::int64_t ContextManager::input_budget() const {
  const config::ConfigManager& cm = config_manager();
  // Without a loaded configuration, a default-constructed profile supplies the budget.
  if (!cm.is_loaded()) return config::LLMProfile{}.input_budget();
  return cm.llm()->current().input_budget();
}

// A loader's error propagates unchanged; a non-array or empty result becomes an empty array, and a
// non-positive budget skips the cut entirely.
ordered_json ContextManager::load_history() {
  if (!history_loader_) return ordered_json::array();
  ordered_json loaded = history_loader_(session_id_, HISTORY_LOAD_LIMIT);
  if (!loaded.is_array() || loaded.empty()) return ordered_json::array();
  const std::int64_t budget = input_budget();
  if (budget <= 0) return loaded;
  ordered_json kept = cut_history_to_budget(loaded, budget);
  if (kept.size() < loaded.size()) {
    QLOG_INFO("Token-aware load: kept {} of {} messages (budget {} tokens)", kept.size(),
              loaded.size(), budget);
  }
  return kept;
}

std::string ContextManager::build_history_summary(const ordered_json& history, int max_rounds,
                                                  std::int64_t max_tokens) const {
  return context::build_history_summary(history, max_rounds, max_tokens);
}

// The lock is released while the gateway is queried, so two threads may both run discovery and the
// later one overwrites the cache with its text.
std::string ContextManager::skills_summary() {
  {
    std::lock_guard lock(mutex_);
    if (skills_summary_cache_) return *skills_summary_cache_;
  }
  if (!gateway_) return "";
  std::vector<skill::SkillManifest> manifests = gateway_->discover();
  // An empty discovery is not cached, so the gateway is asked again on the next call.
  if (manifests.empty()) return "";
  std::vector<SkillLine> lines;
  lines.reserve(manifests.size());
  for (auto& manifest : manifests) {
    lines.push_back({std::move(manifest.name), std::move(manifest.description)});
  }
  std::string text = format_skill_list(lines);
  std::lock_guard lock(mutex_);
  skills_summary_cache_ = text;
  return text;
}

void ContextManager::invalidate_skills_cache() {
  std::lock_guard lock(mutex_);
  skills_summary_cache_.reset();
}

std::string ContextManager::assemble_system_prompt(const std::string& mode, bool intent_shifted,
                                                   const std::string& matched_skills_context,
                                                   const std::string& agent_profile_section,
                                                   const SessionContext* session_context) {
  const std::filesystem::path skills_dir = configured_dir(
      config_manager(), &config::PathsConfig::skills_dir, &PathManager::get_skills_dir);
  // Built on the first call whatever the mode, so the cost is paid once.
  const std::string skills = skills_summary();
  std::vector<std::string> sections;
  sections.push_back(build_identity_section(workspace_, skills_dir, agent_profile_section, now()));
  sections.push_back(build_runtime_behavior_section(mode, intent_shifted));
  sections.emplace_back(prompts::PROTOCOL_AND_FORMAT);
  sections.emplace_back(prompts::BUILTIN_TOOLS_SECTION);
  // Direct and interrupt modes still paid for skills_summary above but get no skills section.
  if (!is_direct_mode(mode))
    sections.push_back(build_skills_section(skills, matched_skills_context));
  sections.push_back(scratchpad_->build_reference());
  if (session_context) sections.push_back(session_context->to_prompt_section());
  return join_sections(sections);
}

ordered_json ContextManager::assemble_messages(
    const std::optional<ordered_json>& history, const std::string& current_message,
    const std::optional<std::vector<std::string>>& media, const std::string& matched_skills_context,
    const std::string& agent_profile_section, const SessionContext* session_context,
    const std::string& mode, bool intent_shifted, const CancelToken& cancel) {
  ordered_json selected =
      select_history(history ? *history : ordered_json::array(), mode, intent_shifted);
  const std::string system_prompt = assemble_system_prompt(
      mode, intent_shifted, matched_skills_context, agent_profile_section, session_context);
  ordered_json user_content = skill::format_user_content(current_message, media);

  // The history budget is what the system prompt and the user's text leave: budget 8000, system
  // 3000 and user 500 leave 4500; media attached to the user message is not counted here.
  const std::int64_t budget = input_budget();
  const auto system_tokens = static_cast<std::int64_t>(count_tokens(system_prompt));
  const auto user_tokens = static_cast<std::int64_t>(count_tokens(current_message));
  const std::int64_t history_budget = budget - system_tokens - user_tokens;

  if (!selected.empty()) {
    const auto history_tokens = static_cast<std::int64_t>(count_tokens_messages(selected));
    // Three outcomes: a history within budget is kept, one over a positive budget is summarised to
    // max(budget times summary_ratio, 200) tokens, and with no room at all only the last 4
    // messages survive.
    if (history_budget > 0 && history_tokens > history_budget) {
      const std::int64_t target =
          std::max<std::int64_t>(scaled(budget, config_.summary_ratio), 200);
      CompactResult compacted =
          compact_messages(selected, target, std::nullopt, hooks_.llm, cancel);
      if (!compacted.compacted) {
        QLOG_WARNING("History of {} tokens exceeds its budget of {} and stays uncompacted",
                     history_tokens, history_budget);
      }
      // When compaction fails, compacted.messages is the input list, so the over-budget history is
      // used as it is.
      selected = std::move(compacted.messages);
    } else if (history_budget <= 0) {
      ordered_json last = ordered_json::array();
      const std::size_t start = selected.size() > 4 ? selected.size() - 4 : 0;
      for (std::size_t i = start; i < selected.size(); ++i) last.push_back(std::move(selected[i]));
      selected = std::move(last);
    }
  }

  // The stored history may already end with the current user message; dropping it prevents it
  // appearing twice.
  if (!selected.empty()) {
    const ordered_json& last = selected.back();
    auto content = last.is_object() ? last.find("content") : last.end();
    if (role_of(last) == "user" && content != last.end() && content->is_string() &&
        content->get_ref<const std::string&>() == current_message) {
      selected.erase(selected.size() - 1);
    }
  }

  ordered_json result = ordered_json::array();
  result.push_back({{"role", "system"}, {"content", system_prompt}});
  for (auto& message : selected) result.push_back(std::move(message));
  result.push_back({{"role", "user"}, {"content", std::move(user_content)}});

  // The running total is reset to the whole list, system prompt included, and the thresholds are
  // derived from the same budget, so append starts from an exact count.
  sync_tokens(result);
  init_budget(budget);
  return result;
}

void ContextManager::init_budget(std::int64_t input_budget) {
  std::lock_guard lock(mutex_);
  thresholds_ = compute_thresholds(input_budget, config_);
}

BudgetThresholds ContextManager::thresholds() const {
  std::lock_guard lock(mutex_);
  return thresholds_;
}

void ContextManager::sync_tokens(const ordered_json& messages) {
  const std::int64_t tokens = count_context_tokens(messages);
  std::lock_guard lock(mutex_);
  total_tokens_ = tokens;
}

std::int64_t ContextManager::total_tokens() const {
  std::lock_guard lock(mutex_);
  return total_tokens_;
}

ordered_json ContextManager::append(ordered_json messages, const ordered_json& new_messages,
                                    const CancelToken& cancel) {
  if (!messages.is_array()) messages = ordered_json::array();
  const BudgetThresholds limits = thresholds();
  // False only before the first init_budget, since compute_thresholds never yields a zero trigger.
  const bool budgeted = limits.compact_trigger > 0;

  ordered_json processed = ordered_json::array();
  if (new_messages.is_array()) {
    for (const auto& message : new_messages) {
      processed.push_back(budgeted ? compress_message(message, limits.compress_threshold,
                                                      limits.summary_tokens, hooks_.llm, cancel)
                                   : message);
    }
  }
  // Counted after compression; the total grows by this amount instead of recounting the list, so
  // it depends on the last sync_tokens or compaction having set it.
  const std::int64_t added = count_context_tokens(processed);
  // Index of the first new message, so drop_tool_images and compaction leave the new messages
  // intact.
  const std::size_t fresh_from = messages.size();
  for (auto& message : processed) messages.push_back(std::move(message));

  std::int64_t total;
  {
    std::lock_guard lock(mutex_);
    total_tokens_ += added;
    total = total_tokens_;
  }
  if (!budgeted || total <= limits.compact_trigger) return messages;
  // Images shown earlier in the run go before anything is summarised.
  if (const std::size_t dropped = drop_tool_images(messages, fresh_from); dropped > 0) {
    total = count_context_tokens(messages);
    {
      std::lock_guard lock(mutex_);
      total_tokens_ = total;
    }
    QLOG_INFO("Context over its trigger: {} earlier tool image(s) no longer attached ({} tokens)",
              dropped, total);
    if (total <= limits.compact_trigger) return messages;
  }
  // processed.size() tells compact_in_run how many trailing messages are the just-appended ones.
  return compact_in_run(std::move(messages), limits, total, processed.size(), cancel);
}

ordered_json ContextManager::compact_in_run(ordered_json messages, const BudgetThresholds& limits,
                                            std::int64_t total, std::size_t fresh,
                                            const CancelToken& cancel) {
  const bool has_system = !messages.empty() && role_of(messages.front()) == "system";
  const std::size_t first = has_system ? 1 : 0;
  // Example: 10 messages with 3 fresh gives 7; a fresh count larger than the list clamps to 0 and
  // then to first.
  const std::size_t fresh_from =
      std::max(first, messages.size() - std::min(fresh, messages.size()));
  const std::vector<std::size_t> kept = kept_tail(messages, first, fresh_from);

  // The part the summary replaces: everything after the system prompt that
  // is not kept.
  ordered_json replaced = ordered_json::array();
  ordered_json tail = ordered_json::array();
  // The system prompt heads the replaced list so compact_messages keeps it as the leading message
  // of its result.
  if (has_system) replaced.push_back(messages.front());
  std::size_t next_kept = 0;
  // kept is ascending, so one cursor suffices to skip the kept indexes while copying the rest.
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (next_kept < kept.size() && kept[next_kept] == i) {
      ++next_kept;
      continue;
    }
    replaced.push_back(messages[i]);
  }
  for (std::size_t index : kept) tail.push_back(messages[index]);
  // Only the system prompt (or nothing) to replace means every message is kept; shrinking tool
  // results across the whole list is the only remaining remedy.
  if (replaced.size() <= first) {
    QLOG_WARNING("Context of {} tokens is over the trigger of {} but holds nothing to compact",
                 total, limits.compact_trigger);
    const std::int64_t tokens = fit_kept_results(messages, first, limits, cancel);
    std::lock_guard lock(mutex_);
    total_tokens_ = tokens;
    return messages;
  }

  // Archived before summarising so the summary message can name the scratchpad path that holds the
  // full record.
  scratchpad_->archive_messages(replaced);
  CompactResult compacted = compact_messages(replaced, limits.summary_tokens,
                                             scratchpad_->path().string(), hooks_.llm, cancel);
  // The total stays at the over-trigger value set by append, so the next append tries compaction
  // again.
  if (!compacted.compacted) {
    QLOG_WARNING("Context of {} tokens stays uncompacted; every message is kept", total);
    return messages;
  }
  ordered_json result = std::move(compacted.messages);
  // Only the kept tail is shrunk; the summary and system prompt are left as they are.
  const std::size_t tail_from = result.size();
  for (auto& message : tail) result.push_back(std::move(message));
  const std::int64_t tokens = fit_kept_results(result, tail_from, limits, cancel);
  {
    std::lock_guard lock(mutex_);
    total_tokens_ = tokens;
  }
  QLOG_INFO("Context compacted: {} -> {} tokens ({} messages kept after the summary)", total,
            tokens, tail.size());
  return result;
}

std::int64_t ContextManager::fit_kept_results(ordered_json& result, std::size_t from,
                                              const BudgetThresholds& limits,
                                              const CancelToken& cancel) {
  auto tokens = count_context_tokens(result);
  const std::int64_t trigger = limits.compact_trigger;
  // Nothing to shrink when the list already fits.
  if (tokens <= trigger) return tokens;

  std::vector<std::size_t> results;
  std::int64_t held = 0;  // tokens of the results' contents
  for (std::size_t i = from; i < result.size(); ++i) {
    if (role_of(result[i]) != "tool" || !result[i].contains("content")) continue;
    results.push_back(i);
    held += static_cast<std::int64_t>(count_tokens(content_as_text(result[i]["content"])));
  }
  if (results.empty()) {
    QLOG_WARNING("Context of {} tokens stays over the trigger of {}: no tool result to shrink",
                 tokens, trigger);
    return tokens;
  }

  // Each result's original goes to the scratchpad once, before it is changed.
  std::vector<std::string> markers(results.size());
  // Writes each result's original to the scratchpad at most once, on first need; an empty entry
  // means not yet written, and a result without a string tool_call_id is titled by its 1-based
  // position.
  auto marker_of = [&](std::size_t k) -> const std::string& {
    if (markers[k].empty()) {
      const ordered_json& message = result[results[k]];
      const std::string id = message.contains("tool_call_id") && message["tool_call_id"].is_string()
                                 ? message["tool_call_id"].get<std::string>()
                                 : std::to_string(k + 1);
      markers[k] = scratchpad_->write(
          "tool result " + id,
          format_tool_result_for_scratchpad(content_as_text(message["content"])));
    }
    return markers[k];
  };

  // The room the results share: what the trigger leaves besides them.
  const std::int64_t room = trigger - (tokens - held);
  const std::int64_t share = room / static_cast<std::int64_t>(results.size());
  constexpr std::int64_t kMinShare = 64;  // below this a summary says nothing useful
  if (share >= kMinShare) {
    for (std::size_t k = 0; k < results.size(); ++k) {
      ordered_json& message = result[results[k]];
      const std::string text = content_as_text(message["content"]);
      if (static_cast<std::int64_t>(count_tokens(text)) <= share) continue;
      const std::string& marker = marker_of(k);
      // The copy carries the text form of the content, since compress_message only compresses a
      // non-empty text.
      ordered_json plain = message;
      plain["content"] = text;
      // Room for the marker plus 8 tokens for the line feed; with share 2000 and a 12-token
      // marker, the result is compressed above 1980 tokens to a summary of at most 1980.
      const std::int64_t reserve = static_cast<std::int64_t>(count_tokens(marker)) + 8;
      ordered_json compressed =
          compress_message(plain, share - reserve, share - reserve, hooks_.llm, cancel);
      const std::string summary = content_as_text(compressed["content"]);
      // Unchanged (the call failed) or still over its share: no help.
      if (summary == text || static_cast<std::int64_t>(count_tokens(summary)) + reserve > share) {
        continue;
      }
      // The summary keeps compress_message's prefix, and the marker lets the model find the
      // original in the scratchpad.
      message["content"] = summary + "\n" + marker;
    }
    tokens = count_context_tokens(result);
  }

  // Past that, stubs: largest result first, until the list fits.
  std::vector<std::size_t> order(results.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Sizes are measured after the compression pass, so compressed results rank by their new size.
  std::vector<std::int64_t> sizes(results.size());
  for (std::size_t k = 0; k < results.size(); ++k) {
    sizes[k] =
        static_cast<std::int64_t>(count_tokens(content_as_text(result[results[k]]["content"])));
  }
  // A stable sort keeps list order among results of equal size.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  for (std::size_t k : order) {
    if (tokens <= trigger) break;
    const std::string& marker = marker_of(k);
    result[results[k]]["content"] =
        "[Tool result moved to the scratchpad to stay within the context budget: " + marker +
        ". Read that section of " + scratchpad_->path().string() + " when it is needed.]";
    // Recounted after each stub, so only as many results are replaced as the trigger needs.
    tokens = count_context_tokens(result);
  }
  if (tokens > trigger) {
    QLOG_WARNING("Context of {} tokens stays over the trigger of {} after shrinking tool results",
                 tokens, trigger);
  }
  return tokens;
}

CompactNowResult ContextManager::force_compact_now(const CancelToken& cancel) {
  ordered_json history = load_history();
  // Two messages or fewer return zero counts and an empty preview, leaving the running total as it
  // was.
  if (history.size() <= 2) return {};
  CompactNowResult out;
  out.old_tokens = count_tokens_messages(history);
  const BudgetThresholds limits = thresholds();
  // Before the first init_budget the thresholds are zero, so a fixed 2000-token summary is asked
  // for.
  const std::int64_t target =
      limits.compact_trigger > 0 ? std::max<std::int64_t>(limits.summary_tokens, 200) : 2000;
  CompactResult compacted = compact_messages(history, target, std::nullopt, hooks_.llm, cancel);
  // The preview is the first message whose text contains the summary prefix; it stays "" when
  // compaction failed and no such message exists.
  for (const auto& message : compacted.messages) {
    auto content = message.is_object() ? message.find("content") : message.end();
    if (content != message.end() && content->is_string() &&
        content->get_ref<const std::string&>().find(SUMMARY_HINT_PREFIX) != std::string::npos) {
      out.preview = content->get<std::string>();
      break;
    }
  }
  out.new_tokens = compacted.tokens;
  std::lock_guard lock(mutex_);
  // The total becomes the count of the compacted stored history, while the stored history itself
  // is not rewritten.
  total_tokens_ = static_cast<std::int64_t>(compacted.tokens);
  return out;
}

ordered_json ContextManager::persist_tool_result(const std::string& tool_call_id,
                                                 const std::string& tool_name,
                                                 const std::string& result) const {
  return context::persist_tool_result(tool_call_id, tool_name, result);
}

std::string ContextManager::write_to_scratchpad(const std::string& title,
                                                const std::string& content) {
  return scratchpad_->write(title, content);
}

}  // namespace quorvan::context
