// The model profiles as the window shows and edits them: the model data the
// selector reads from the configuration, the shortened texts it shows, and
// the switch and deletion of profiles with their saves. No widgets here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvan::config {
class ConfigManager;
}

namespace quorvan::gui {

struct ModelData {
  std::string active_profile = "default";
  std::vector<std::string> profile_names{"default"};
  std::string current_model = "Kimi-K2.5";
  // Each profile's model text, in the order of `profile_names`.
  std::vector<std::string> models{"Kimi-K2.5"};
};

// Reads the active profile, the profile names in configuration order and the
// current model text (the profile name when the profile has no model). An
// unavailable or unreadable configuration gives the defaults above and writes
// "[Layout] Failed to load model config: <error>" to standard output.
ModelData load_model_data(config::ConfigManager* config);

// The selector's text: longer than 20 characters -> the first 17 and "...".
std::string selector_model_text(const std::string& model);
// A menu row's model text: longer than 30 characters -> the first 27 and "...".
std::string menu_model_text(const std::string& model);
// Indices of the profiles whose name contains `filter` (case-insensitive).
std::vector<std::size_t> filter_profiles(const ModelData& data, const std::string& filter);

// Makes `name` the active profile and saves. Returns an error text when the
// profile cannot be set or the file cannot be written; the configuration then
// keeps the profile in force before the call.
std::optional<std::string> switch_active_profile(config::ConfigManager& config,
                                                 const std::string& name);

enum class DeleteOutcome { deleted, refused_last, missing, failed };
struct DeleteResult {
  DeleteOutcome outcome;
  bool was_active = false;
  std::string error;  // for `failed`
};
// Deletes a profile (at most one profile left: refused). When it was the
// active one the first remaining profile becomes active first. A failed save
// restores the profiles and active profile in force before the call.
DeleteResult delete_profile(config::ConfigManager& config, const std::string& name);

}  // namespace quorvan::gui
