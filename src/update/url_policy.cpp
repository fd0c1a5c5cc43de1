/*
 * Applies the updater's address rules with libcurl's URL parser. Each function parses the text
 * into a CURLU handle that UrlDeleter frees on every return path, reads or changes parts of it,
 * and releases strings libcurl returns through CurlText. refuse_url checks scheme and host,
 * with_query appends encoded parameters, and url_extension picks a file extension from the last
 * path segment. A parse failure becomes a refusal text, an std::invalid_argument or the fallback
 * respectively.
 */
#include "update/url_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace quorvan::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// curl_free on a null pointer does nothing, so an object whose text was never filled is fine to
// destroy.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// The part is lower-cased so scheme and host compare regardless of case; nullopt when libcurl
// reports no such part.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  CurlText out;
  if (curl_url_get(url, which, &out.text, 0) != CURLUE_OK || out.text == nullptr) {
    return std::nullopt;
  }
  std::string value(out.text);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.a.b.c with four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  // The position equal to host.size() is still visited, so a text ending in a dot yields an empty
  // last piece and is refused.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    std::string piece = host.substr(start, end - start);
    // The length check keeps stoi within int range before it runs.
    if (piece.empty() || piece.size() > 3 ||
        !std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(piece) > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// Accepts ".zip" or ".tar.gz"; refuses ".", ".a..b", "tar." endings and any other character, e.g.
// ".exe?" or ".%20".
bool plain_extension(const std::string& ext) {
  if (ext.size() < 2 || ext.size() > 16 || ext[0] != '.') return false;
  return std::all_of(ext.begin() + 1, ext.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '.'; }) &&
         ext.find("..") == std::string::npos && ext.back() != '.';
}

}  // namespace

std::optional<std::string> refuse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return "cannot parse address";
  std::string copy(text);
  // Parsed from a copy because curl_url_set needs a NUL-terminated text, which a string_view need
  // not be.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
    return "not a valid address: " + copy;
  }
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return "not a valid address: " + copy;
  // HTTPS is accepted for any host, plain HTTP only for the loopback hosts above, and every other
  // scheme is refused.
  if (*scheme == "https") return std::nullopt;
  if (*scheme == "http" && loopback_host(*host)) return std::nullopt;
  return "address must use HTTPS: " + copy;
}

std::string with_query(const std::string& text,
                       const std::vector<std::pair<std::string, std::string>>& params) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("not a valid address: " + text);
  }
  for (const auto& [name, value] : params) {
    // With CURLU_APPENDQUERY the pair follows any existing query after an ampersand, and with
    // CURLU_URLENCODE the first '=' is kept as the separator while the rest is encoded.
    std::string pair = name + "=" + value;
    if (curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      throw std::invalid_argument("cannot add " + name + " to " + text);
    }
  }
  CurlText out;
  if (curl_url_get(url.get(), CURLUPART_URL, &out.text, 0) != CURLUE_OK || out.text == nullptr) {
    throw std::invalid_argument("not a valid address: " + text);
  }
  return out.text;
}

std::string url_extension(const std::string& text, const std::string& fallback) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fallback;
  }
  CurlText path;
  if (curl_url_get(url.get(), CURLUPART_PATH, &path.text, 0) != CURLUE_OK || !path.text) {
    return fallback;
  }
  std::string segment = path.text;
  // Only the last path segment counts, so "/v1.2/setup" has no extension and gives the fallback.
  if (auto slash = segment.rfind('/'); slash != std::string::npos) segment.erase(0, slash + 1);
  std::string lower = segment;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string ext;
  // Matched case-blind but copied from the original, so "A.TAR.GZ" yields ".TAR.GZ"; requiring
  // more than 7 characters demands a name before it.
  if (lower.size() > 7 && lower.ends_with(".tar.gz")) {
    ext = segment.substr(segment.size() - 7);
  } else if (auto dot = segment.rfind('.'); dot != std::string::npos && dot > 0) {
    ext = segment.substr(dot);
  }
  return plain_extension(ext) ? ext : fallback;
}

}  // namespace quorvan::update
