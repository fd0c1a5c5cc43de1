#include "context/context_manager.hpp"

#include "config/config_manager.hpp"
#include "util/token_counter.hpp"

namespace quorvan::context {

BudgetThresholds compute_thresholds(std::int64_t, const ContextConfig&) {
  return {};
}
ordered_json select_history(const ordered_json& history, const std::string&, bool) {
  return history;
}
ordered_json cut_history_to_budget(const ordered_json& messages, std::int64_t) {
  return messages;
}
std::string build_history_summary(const ordered_json&, int, std::int64_t) {
  return NO_PRIOR_CONTEXT;
}
std::string format_skill_list(const std::vector<SkillLine>&) {
  return "";
}
std::string runtime_description() {
  return "";
}

ContextManager::ContextManager(std::string session_id, ContextConfig config,
                               skill::SkillGateway* gateway, HistoryLoader history_loader,
                               ContextManagerHooks hooks)
    : session_id_(std::move(session_id)),
      config_(config),
      gateway_(gateway),
      history_loader_(std::move(history_loader)),
      hooks_(std::move(hooks)),
      scratchpad_(std::make_unique<Scratchpad>(session_id_, std::filesystem::path("."))) {}

config::ConfigManager& ContextManager::config_manager() const {
  return hooks_.config ? *hooks_.config : g_config;
}
std::int64_t ContextManager::input_budget() const {
  return 0;
}
ordered_json ContextManager::load_history() {
  return ordered_json::array();
}
std::string ContextManager::build_history_summary(const ordered_json& history, int max_rounds,
                                                  std::int64_t max_tokens) const {
  return context::build_history_summary(history, max_rounds, max_tokens);
}
std::string ContextManager::assemble_system_prompt(const std::string&, bool, const std::string&,
                                                   const std::string&,
                                                   const agent::SessionContext*) {
  return "";
}
ordered_json ContextManager::assemble_messages(const std::optional<ordered_json>&,
                                               const std::string& current_message,
                                               const std::optional<std::vector<std::string>>&,
                                               const std::string&, const std::string&,
                                               const agent::SessionContext*, const std::string&,
                                               bool, const CancelToken&) {
  return ordered_json::array({{{"role", "user"}, {"content", current_message}}});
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
  std::lock_guard lock(mutex_);
  total_tokens_ = static_cast<std::int64_t>(count_tokens_messages(messages));
}
std::int64_t ContextManager::total_tokens() const {
  std::lock_guard lock(mutex_);
  return total_tokens_;
}
ordered_json ContextManager::append(ordered_json messages, const ordered_json& new_messages,
                                    const CancelToken&) {
  for (const auto& m : new_messages) messages.push_back(m);
  return messages;
}
CompactNowResult ContextManager::force_compact_now(const CancelToken&) {
  return {};
}
void ContextManager::invalidate_skills_cache() {
  std::lock_guard lock(mutex_);
  skills_summary_cache_.reset();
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
std::string ContextManager::skills_summary() {
  return "";
}

}  // namespace quorvan::context
