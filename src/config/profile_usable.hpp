// Whether a model profile can reach its model at all: the first-run guides of
// the terminal and the desktop ask this before a message is sent.
#pragma once

#include <string>

#include "config/config_models.hpp"

namespace quorvan::config {

// True for an address on this machine (localhost, 127.x, [::1], 0.0.0.0).
bool is_loopback_url(const std::string& url);

// A profile is usable when it has a non-blank API key, names the "local"
// provider, or points at a server on this machine (which needs no key).
bool profile_usable(const LLMProfile& profile);

}  // namespace quorvan::config
