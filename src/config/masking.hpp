// Hiding secrets of configuration mappings before they are shown.
#pragma once

#include <string>

#include "util/json_util.hpp"

namespace quorvan::config {

// Whether a key names a secret: API keys, secrets, tokens, passwords,
// authorization and cookie headers.
bool is_secret_key(const std::string& key);

// A copy of `value` with every non-empty text under a secret key replaced by
// "********".
ordered_json mask_secrets(const ordered_json& value);

}  // namespace quorvan::config
