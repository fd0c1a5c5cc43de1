// The updater's addresses: which ones it talks to (HTTPS anywhere, plain
// HTTP only to this machine: 127.0.0.0/8, ::1, localhost), the check
// request's query and the package file's extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan::update {

// nullopt when `url` may be used; otherwise why not.
std::optional<std::string> refuse_url(std::string_view url);

// `url` with the parameters appended to its query, URL-encoded. Throws
// std::invalid_argument when `url` cannot be parsed.
std::string with_query(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& params);

// The extension of the last segment of the address's path (query and
// fragment ignored), ".tar.gz" kept whole; `fallback` when there is none or
// it holds anything but letters and digits.
std::string url_extension(const std::string& url, const std::string& fallback);

}  // namespace quorvan::update
