// Removing the user information ("user:password@") from URLs inside any
// text: shown configuration values, error messages and every log line.
#pragma once

#include <string>
#include <string_view>

namespace quorvan {

// `text` with the user information of every URL in it removed:
// "see https://user:pass@host/x" becomes "see https://host/x". Text without
// such a URL comes back unchanged.
std::string strip_url_userinfo(std::string_view text);

}  // namespace quorvan
