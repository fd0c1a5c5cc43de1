/*
 * Turns the configuration's model profiles into what the model selector shows, and writes the
 * selector's changes back. load_model_data copies the active profile, the names and the model
 * texts out of config->llm(), and the text helpers shorten and filter them for display.
 * switch_active_profile and delete_profile change values with set and then call save(). When a set
 * or a save fails, they put back the values read before the change and return the error text
 * instead of throwing.
 */
#include "gui/controllers/model_profiles.hpp"

#include <iostream>

#include "config/config_manager.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

// Any exception while reading, including the null check below, lands in the catch and gives a
// default ModelData.
ModelData load_model_data(config::ConfigManager* config) {
  try {
    if (config == nullptr) throw std::runtime_error("configuration unavailable");
    auto llm = config->llm();
    ModelData data;
    data.active_profile = llm->active_profile;
    // ModelData starts with one default entry in each list; clearing them keeps profile_names and
    // models index-aligned with the configured profiles only.
    data.profile_names.clear();
    data.models.clear();
    for (const auto& [name, profile] : llm->profiles) {
      data.profile_names.push_back(name);
      // An empty model falls back to the profile name, so a profile "fast" with no model shows
      // "fast".
      data.models.push_back(profile.model.empty() ? name : profile.model);
    }
    // find may return null when active_profile names no profile; then the profile name itself is
    // the current model text.
    const auto* active = llm->find(llm->active_profile);
    data.current_model =
        active != nullptr && !active->model.empty() ? active->model : llm->active_profile;
    // With no profiles at all the defaults are returned, so the selector never gets empty lists.
    if (data.profile_names.empty()) return ModelData{};
    return data;
  } catch (const std::exception& e) {
    std::cout << "[Layout] Failed to load model config: " << e.what() << std::endl;
    return ModelData{};
  }
}

namespace {
// Lengths are in UTF-8 characters: with 20 and 17, a 25-character name becomes its first 17
// characters plus "...", 20 in all, while a 20-character name stays whole.
std::string shorten(const std::string& text, std::size_t limit, std::size_t keep) {
  if (utf8_length(text) <= limit) return text;
  return utf8_truncate(text, keep) + "...";
}
}  // namespace

std::string selector_model_text(const std::string& model) {
  return shorten(model, 20, 17);
}

std::string menu_model_text(const std::string& model) {
  return shorten(model, 30, 27);
}

std::vector<std::size_t> filter_profiles(const ModelData& data, const std::string& filter) {
  const std::string needle = to_lower_ascii(filter);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < data.profile_names.size(); ++i) {
    // An empty filter matches every profile.
    if (needle.empty() || to_lower_ascii(data.profile_names[i]).find(needle) != std::string::npos)
      out.push_back(i);
  }
  return out;
}

std::optional<std::string> switch_active_profile(config::ConfigManager& config,
                                                 const std::string& name) {
  std::string previous;
  try {
    // Read before the change so that a failed save can put it back.
    previous = config.llm()->active_profile;
    config.set("llm.active_profile", name, false);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // The restored value is not saved again, and the caller gets the save's error.
  if (auto error = config.save()) {
    try {
      config.set("llm.active_profile", previous, false);
    } catch (const std::exception& e) {
      get_logger()->error("[Layout] Could not restore the active profile: {}", e.what());
    }
    return error;
  }
  return std::nullopt;
}

DeleteResult delete_profile(config::ConfigManager& config, const std::string& name) {
  ordered_json old_profiles;
  std::string old_active;
  try {
    auto llm = config.llm();
    if (llm->profiles.size() <= 1) return {DeleteOutcome::refused_last, false, {}};
    if (llm->find(name) == nullptr) return {DeleteOutcome::missing, false, {}};
    old_active = llm->active_profile;
    // The profiles are copied from pending() as JSON, so the restore writes back exactly what was
    // in force before the call.
    ordered_json pending = config.pending();
    old_profiles = pending["llm"]["profiles"];
  } catch (const std::exception& e) {
    return {DeleteOutcome::failed, false, e.what()};
  }
  const bool was_active = old_active == name;
  ordered_json remaining = ordered_json::object();
  // The remaining profiles keep their stored order, so the first one left becomes the new active
  // profile.
  for (const auto& [key, value] : old_profiles.items()) {
    if (key != name) remaining[key] = value;
  }
  // Profiles go back before the active name, so the restored name refers to a restored profile
  // again; restore errors are only logged, and the first failure is the one returned.
  auto restore = [&] {
    try {
      config.set("llm.profiles", old_profiles, false);
      config.set("llm.active_profile", old_active, false);
    } catch (const std::exception& e) {
      get_logger()->error("[Layout] Could not restore the model profiles: {}", e.what());
    }
  };
  try {
    // The active profile must name an existing profile at every step.
    if (was_active) config.set("llm.active_profile", remaining.begin().key(), false);
    config.set("llm.profiles", remaining, false);
  } catch (const std::exception& e) {
    restore();
    return {DeleteOutcome::failed, was_active, e.what()};
  }
  if (auto error = config.save()) {
    restore();
    return {DeleteOutcome::failed, was_active, *error};
  }
  return {DeleteOutcome::deleted, was_active, {}};
}

}  // namespace quorvan::gui
