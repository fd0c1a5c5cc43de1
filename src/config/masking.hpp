// Hiding secrets of configuration mappings before they are shown, by what a
// value means rather than only by its key's name:
// - a value under a secret key (API keys, secrets, tokens, passwords,
//   authorization and cookie headers) is masked whatever its type;
// - every value under `extra_headers`, `headers` and `env` is masked (names
//   stay visible): header and environment values carry credentials under
//   any name;
// - any text holding a URL loses the URL's user information
//   ("https://user:pass@host/" shows as "https://host/").
// `config show`, `config get`, `doctor`, log lines and error messages about
// the configuration all go through these functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json_util.hpp"
#include "util/url_userinfo.hpp"

namespace quorvan::config {

// What a masked value is shown as.
inline constexpr const char* MASKED_VALUE = "********";

// Whether a key names a secret: API keys, secrets, tokens, passwords,
// authorization and cookie headers.
bool is_secret_key(const std::string& key);

// Whether every value below a key is masked whatever its name
// (`extra_headers`, `headers`, `env`).
bool is_masked_section(const std::string& key);

// `text` with the user information of every URL in it removed.
using quorvan::strip_url_userinfo;

// A copy of `value` with the rules above applied.
ordered_json mask_secrets(const ordered_json& value);

// The same for a value found at `path` (keys from the root of the
// configuration, as split from a dotted key path): the keys above it count,
// so the value at "llm.profiles.p.extra_headers.X-Auth-Token" is masked.
ordered_json mask_secrets_at(const std::vector<std::string>& path, const ordered_json& value);

}  // namespace quorvan::config
