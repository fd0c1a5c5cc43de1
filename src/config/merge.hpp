// The two merge rules of configuration files. Both build a new mapping; when
// either argument is not an object, the result is the overlay unless it is
// null, in which case it is the base.
#pragma once

#include "util/json_util.hpp"

namespace quorvan::config {

// The overlay wins: keys in the base's order (objects on both sides merged
// recursively), then the overlay-only keys in the overlay's order.
ordered_json merge_configs(const ordered_json& base, const ordered_json& overlay);

// Adds what the user mapping lacks and never overwrites a user value (null
// included); objects on both sides merge recursively; user-only keys remain.
ordered_json merge_template_defaults(const ordered_json& tmpl, const ordered_json& user);

}  // namespace quorvan::config
