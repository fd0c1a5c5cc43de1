/*
 * Implements the two network tools: fetching one page as Markdown and querying a web search
 * service. Both build an http::Request and run it with the context's cancel token. A 4xx or 5xx
 * status becomes an exception through raise_for_status, and the body is converted into text for
 * the model. Every failure except cancellation is caught and returned as an "ERR: ..." string,
 * while Cancelled is rethrown to stop the run.
 */
#include "skill/tools/web_tools.hpp"

#include <chrono>

#include "config/config_manager.hpp"
#include "policy/network_guard.hpp"
#include "util/http.hpp"
#include "util/json_util.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Standard reason phrases for the listed statuses; any other code gets an empty phrase, so the
// message shows only the number.
std::string reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Throws for a 4xx or 5xx status: "Client error '404 Not Found' for url '<url>'".
void raise_for_status(const http::Response& response, const std::string& url) {
  // Example: 404 gives "Client error '404 Not Found' for url '<url>'", 418 gives "Client error
  // '418' ...", and 503 gives "Server error '503 Service Unavailable' ...".
  if (response.status < 400) return;
  std::string reason = reason_phrase(response.status);
  std::string status = std::to_string(response.status) + (reason.empty() ? "" : " " + reason);
  throw std::runtime_error((response.status < 500 ? "Client error '" : "Server error '") + status +
                           "' for url '" + url + "'");
}

// The body as UTF-8: ISO-8859-1 and windows-1252 bodies are converted, other
// bytes that are not UTF-8 are replaced.
std::string body_text(const http::Response& response) {
  std::string type = to_lower_ascii(response.header("content-type").value_or(""));
  const bool latin1 = type.find("charset=iso-8859-1") != std::string::npos ||
                      type.find("charset=latin-1") != std::string::npos ||
                      type.find("charset=windows-1252") != std::string::npos;
  // A body labelled with one of these single-byte charsets is converted only when it is not
  // already valid UTF-8; every other body goes through utf8_sanitize.
  if (!latin1 || utf8_valid(response.body)) return utf8_sanitize(response.body);
  std::string out;
  for (unsigned char c : response.body) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Each byte at or above 0x80 becomes the two-byte UTF-8 form of the code point with the same
      // value: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool web_scheme(const std::string& url) {
  std::string lower = to_lower_ascii(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// A missing or null field gives ""; a non-string value is returned as its JSON text, so a numeric
// field still prints.
std::string text_field(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string fetch_webpage_tool(const std::string& url, const ToolContext& context) {
  try {
    if (!web_scheme(url)) {
      throw std::runtime_error("only http and https URLs can be fetched: '" + url + "'");
    }
    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", kUserAgent}, {"Accept-Language", "en-US,en;q=0.9"}};
    request.total_timeout = std::chrono::seconds(15);
    request.max_body_bytes = FETCH_MAX_BODY_BYTES;
    request.follow_redirects = true;
    request.max_redirects = FETCH_MAX_REDIRECTS;
    std::vector<std::string> allowed_hosts;
    // Without a loaded config the list stays empty, and the guard admits no extra hosts.
    if (g_config.is_loaded()) allowed_hosts = g_config.skills()->execution.fetch_allowed_hosts;
    request.allow_address = policy::fetch_address_guard(allowed_hosts);
    http::Response response;
    try {
      response = http::perform(request, context.cancel);
    } catch (const http::HttpError& e) {
      // Only a refused address gets the explanatory message; other HTTP errors are rethrown
      // unchanged and reach the outer catch.
      if (e.kind() != http::HttpError::Kind::Refused) throw;
      throw std::runtime_error(std::string(e.what()) +
                               ": loopback, link-local, private and unspecified addresses are "
                               "not fetched (skills.execution.fetch_allowed_hosts lists hosts "
                               "that may be)");
    }
    raise_for_status(response, url);
    std::string markdown = html_to_markdown(body_text(response));
    // The Markdown is cut to FETCH_MARKDOWN_LIMIT via utf8_truncate and placed after the source
    // header.
    return "--- Source: " + url + " ---\n" + utf8_truncate(markdown, FETCH_MARKDOWN_LIMIT);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("ERR: fetch_webpage failed: ") + e.what();
  }
}

std::string tavily_search_tool(const std::string& query, const std::string& search_depth,
                               std::int64_t max_results, bool include_raw_content,
                               const ToolContext& context) {
  try {
    const ordered_json env = g_config.get_env();
    const std::string key = text_field(env, "TAVILY_API_KEY");
    // A missing or null key returns this text without sending any request.
    if (key.empty()) return "ERR: Missing TAVILY_API_KEY in config env.";
    std::string base = text_field(env, "TAVILY_BASE_URL");
    if (base.empty()) base = std::string(TAVILY_DEFAULT_BASE_URL);
    while (base.ends_with('/')) base.pop_back();

    http::Request request;
    request.method = "POST";
    request.url = base + "/search";
    request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    request.body = dump_compact(ordered_json{{"query", query},
                                             {"search_depth", search_depth},
                                             {"max_results", max_results},
                                             {"include_raw_content", include_raw_content}});
    request.total_timeout = std::chrono::seconds(20);
    http::Response response = http::perform(request, context.cancel);
    raise_for_status(response, request.url);
    const ordered_json answer = parse_json_text(response.body, "Tavily answer");
    ordered_json results = ordered_json::array();
    // A reply without a results array is treated as having no results, leaving only the heading.
    if (answer.is_object() && answer.contains("results") && answer["results"].is_array()) {
      results = answer["results"];
    }

    std::vector<std::string> lines{"### Search Results for: " + query, ""};
    int number = 0;
    for (const auto& result : results) {
      // The number is counted before the object check, so a non-object entry still uses up a
      // number: [obj, 5, obj] prints [1] and [3].
      ++number;
      if (!result.is_object()) continue;
      std::string title = text_field(result, "title");
      lines.push_back("**[" + std::to_string(number) + "] " +
                      (title.empty() ? "(no title)" : title) + "**");
      std::string address = text_field(result, "url");
      if (!address.empty()) lines.push_back("URL: " + address);
      std::string snippet =
          strip_whitespace(text_field(result, include_raw_content ? "raw_content" : "content"));
      // Snippets longer than SEARCH_SNIPPET_LIMIT are cut to that length and marked with "...".
      if (utf8_length(snippet) > SEARCH_SNIPPET_LIMIT) {
        snippet = utf8_truncate(snippet, SEARCH_SNIPPET_LIMIT) + "...";
      }
      if (!snippet.empty()) {
        lines.push_back(include_raw_content ? "Content:" : "Snippet:");
        lines.push_back(snippet);
      }
      lines.push_back("");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    // Stripping removes the blank line left after the last result.
    return strip_whitespace(out);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("ERR: tavily_search failed: ") + e.what();
  }
}

}  // namespace quorvan::skill
