// What a save of the raw editor would take away from the configuration file:
// the settings page asks before such a save and names each loss.
#pragma once

#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::gui {

// The losses of replacing `before` (the file as stored) by `after`, each as a
// dotted key path: model profiles that go ("llm.profiles.<name>"), other keys
// that go (the highest key that goes, not each key below it), and keys whose
// non-empty secret value (an API key, a secret, a token) becomes empty or
// null. Empty when nothing is lost; a `before` that is not an object loses
// nothing.
std::vector<std::string> raw_save_losses(const ordered_json& before, const ordered_json& after);

}  // namespace quorvan::gui
