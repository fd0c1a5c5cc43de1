// Sending one message from the command line (`quorvan feishu send`, which a
// skill's instructions give the model): the program resolves the Feishu
// application's credentials and domain itself, the one-shot sender script
// delivers the text, and nothing of the secret or the service's tokens
// reaches what the command prints, its failures included.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "util/json_util.hpp"

namespace quorvan::im {

// `text` with every trace of the credentials hidden ("***"): the app secret
// (as written and as JSON escapes it; a secret shorter than 6 characters is
// not searched for), the values of token and secret fields of the service's
// answers (tenant_access_token, app_access_token, access_token,
// refresh_token, app_secret), bearer tokens and the service's token texts
// ("t-", "a-", "u-" followed by 16 or more characters).
std::string redact_feishu_secrets(std::string_view text, const std::string& app_secret);

// Sends `text` (plain text) to `to` (an open_id, a chat id "oc_..." or a
// message id "om_..." to answer in its chat) with the credentials and domain
// of `raw_config` (the configuration file mapping; FEISHU_APP_ID /
// FEISHU_APP_SECRET when it has none). Prints the new message's id on
// `out` and returns 0. Otherwise writes one line "quorvan feishu send:
// <reason>" on `err` and returns 2 when something to set is missing or
// malformed (credentials, app id, domain, recipient, text), 1 when sending
// fails.
int feishu_send_command(const ordered_json& raw_config, const std::string& to,
                        const std::string& text, std::ostream& out, std::ostream& err,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace quorvan::im
