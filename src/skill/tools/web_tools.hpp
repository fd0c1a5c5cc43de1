// The web tools: fetch_webpage (a page's main content as Markdown) and
// search_web (the Tavily search API).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "skill/tools/tool_base.hpp"

namespace quorvan::skill {

inline constexpr std::size_t FETCH_MARKDOWN_LIMIT = 15000;
inline constexpr std::size_t FETCH_MAX_BODY_BYTES = 4u * 1024u * 1024u;
inline constexpr long FETCH_MAX_REDIRECTS = 5;
inline constexpr std::size_t SEARCH_SNIPPET_LIMIT = 3000;
// Used unless the configuration's `env` names another base in TAVILY_BASE_URL.
inline constexpr std::string_view TAVILY_DEFAULT_BASE_URL = "https://api.tavily.com";

std::string fetch_webpage_tool(const std::string& url, const ToolContext& context = {});

std::string tavily_search_tool(const std::string& query, const std::string& search_depth = "basic",
                               std::int64_t max_results = 3, bool include_raw_content = false,
                               const ToolContext& context = {});

// The main content of an HTML document (scripts, styles, navigation, headers,
// footers and asides removed; main, else article, else body) as Markdown
// with "#" headings and at most one blank line in a row, stripped.
std::string html_to_markdown(std::string_view html);

}  // namespace quorvan::skill
