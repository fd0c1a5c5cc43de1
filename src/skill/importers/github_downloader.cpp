/*
 * Downloads one folder of a GitHub repository, given as a web "tree" URL, into a local directory
 * through the contents API. download parses the URL, picks a local folder name and starts
 * download_folder. download_folder lists the folder, writes each file as a new file after checking
 * its blob hash, and recurses into sub-folders using the prefix that listed the parent. A listing
 * is tried through each configured mirror prefix and then directly. One Walk, shared by the whole
 * recursion, gathers the counts and the failed paths.
 */
#include "skill/importers/github_downloader.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "skill/platform.hpp"
#include "skill/skill_names.hpp"
#include "util/hash.hpp"
#include "util/http.hpp"
#include "util/json_util.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Parses `url` keeping its path as written (no "." or ".." removal), so that
// such segments can be refused rather than silently resolved.
UrlHandle parse_url(const std::string& url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return UrlHandle(nullptr, &curl_url_cleanup);
  }
  return handle;
}

// Copies one URL part out of the libcurl handle and frees libcurl's buffer. A part the URL lacks,
// such as an unstated port, gives nullopt.
std::optional<std::string> url_part(const UrlHandle& handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

// "scheme://host[:port]" in lower case, "" when `url` does not parse.
std::string origin_of(const std::string& url) {
  UrlHandle handle = parse_url(url);
  if (!handle) return "";
  auto scheme = url_part(handle, CURLUPART_SCHEME);
  auto host = url_part(handle, CURLUPART_HOST);
  if (!scheme || !host) return "";
  std::string origin = to_lower_ascii(*scheme) + "://" + to_lower_ascii(*host);
  if (auto port = url_part(handle, CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Keeps the unreserved characters and writes every other byte as %XX in upper-case hex. A
    // space (0x20) becomes "%20" and "/" becomes "%2F", so a value cannot add path segments or
    // query parameters.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A "%" needs two hex digits after it; "%4" at the end, or "%zz", makes the whole text invalid
    // instead of passing through.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Empty parts are kept: "a//b" gives "a", "", "b", and "" gives one empty part.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Each segment of a repository path encoded, joined with "/".
std::string encode_path(const std::string& path) {
  // Encodes segment by segment so the separators survive, e.g. "my skill/a#b" gives
  // "my%20skill/a%23b".
  if (path.empty()) return "";
  std::string out;
  for (const auto& segment : split(path, '/')) {
    if (!out.empty()) out += "/";
    out += percent_encode(segment);
  }
  return out;
}

std::string strip_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  while (!text.empty() && text.front() == '/') text.erase(text.begin());
  return text;
}

// Creates `path` as a new file (never following a link, never replacing).
void write_new_file(const fs::path& path, std::string_view content) {
  // O_EXCL fails if anything already exists at `path`, and O_NOFOLLOW refuses a link. A listing
  // that repeats a name, or a file left from before, therefore throws instead of being
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error(path.string() + ": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
}

// Gives "" when the key is missing or not a string, so callers treat both as absent.
std::string entry_text(const ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<GitHubFolder> parse_github_folder_url(const std::string& url,
                                                    const std::string& web_domain) {
  UrlHandle handle = parse_url(url);
  if (!handle) return std::nullopt;
  auto host = url_part(handle, CURLUPART_HOST);
  if (!host || host->empty() || to_lower_ascii(*host).find(web_domain) == std::string::npos) {
    return std::nullopt;
  }
  auto raw_path = url_part(handle, CURLUPART_PATH);
  if (!raw_path) return std::nullopt;
  std::vector<std::string> parts;
  // Example: "/owner/repo/tree/main/skills/pdf/" gives the segments owner, repo, tree, main,
  // skills, pdf. The third segment must be "tree", the fourth is the branch, and the rest join
  // into the path "skills/pdf". Each segment is decoded before is_safe_path_component judges it,
  // and one failing segment rejects the whole URL.
  for (const auto& raw : split(strip_slashes(*raw_path), '/')) {
    auto decoded = percent_decode(raw);
    if (!decoded || !is_safe_path_component(*decoded)) return std::nullopt;
    parts.push_back(*decoded);
  }
  // A URL with fewer than four segments, such as a repository root without "tree", gives nullopt.
  if (parts.size() < 4 || parts[2] != "tree") return std::nullopt;
  GitHubFolder folder{parts[0], parts[1], parts[3], ""};
  for (std::size_t i = 4; i < parts.size(); ++i) {
    folder.path += (folder.path.empty() ? "" : "/") + parts[i];
  }
  return folder;
}

// The token comes only from the GITHUB_TOKEN entry of the configured environment map. No map, no
// entry or an empty value means unauthenticated requests.
std::optional<std::string> DownloadConfig::token() const {
  if (!env) return std::nullopt;
  auto it = env->find("GITHUB_TOKEN");
  if (it == env->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

GitHubSkillDownloader::GitHubSkillDownloader(DownloadConfig config) : config_(std::move(config)) {}

// Accepts any URL whose lower-cased host contains web_domain; the path is checked only later, in
// download.
bool GitHubSkillDownloader::can_handle(const std::string& url) const {
  UrlHandle handle = parse_url(url);
  if (!handle) return false;
  auto host = url_part(handle, CURLUPART_HOST);
  return host && !host->empty() &&
         to_lower_ascii(*host).find(config_.web_domain) != std::string::npos;
}

// Each mirror loses its trailing slashes and gains one "/" to be prepended to the full API URL.
// Blank mirrors are dropped, and an empty prefix comes last, so the direct request is the final
// try.
std::vector<std::string> GitHubSkillDownloader::prefixes() const {
  std::vector<std::string> out;
  for (std::string mirror : config_.github_mirrors) {
    while (!mirror.empty() && mirror.back() == '/') mirror.pop_back();
    if (!mirror.empty()) out.push_back(mirror + "/");
  }
  out.emplace_back();
  return out;
}

// Per-download state shared by the recursion: the ref every listing asks for, the root that no
// write may leave, and the result counting files, bytes and failed paths. It holds `options` by
// reference, so it must not outlive the caller's options.
struct GitHubSkillDownloader::Walk {
  GitHubFolder folder;
  std::string ref;
  fs::path root;
  const DownloadOptions& options;
  DownloadResult result;
  std::string skill_name;
};

bool GitHubSkillDownloader::download_folder(Walk& walk, const std::string& folder_path,
                                            const fs::path& local,
                                            const std::optional<std::string>& prefix) {
  auto log = get_logger();
  std::string api = config_.api_base;
  while (!api.empty() && api.back() == '/') api.pop_back();
  // Example: folder "skills/my pdf" at ref "main" lists
  // "<api>/repos/owner/repo/contents/skills/my%20pdf?ref=main". Trailing slashes on api_base are
  // removed first, so no "//" appears.
  const std::string listing_url = api + "/repos/" + percent_encode(walk.folder.owner) + "/" +
                                  percent_encode(walk.folder.repo) + "/contents/" +
                                  encode_path(folder_path) + "?ref=" + percent_encode(walk.ref);

  const std::optional<std::string> token = config_.token();
  // Configured origins are normalised the same way as request URLs before comparing. One that
  // fails to parse becomes "" and never matches, because an empty request origin is refused.
  std::vector<std::string> trusted = config_.token_origins;
  for (auto& origin : trusted) origin = origin_of(origin);
  trusted.push_back(origin_of(config_.api_base));
  auto headers_for = [&](const std::string& url, bool direct) {
    http::Headers headers = {{"Accept", "application/vnd.github.v3+json"}};
    // The token goes only on direct requests, never through a mirror, and only when the target's
    // origin is trusted. A download_url on another host is fetched without it.
    if (token && direct) {
      const std::string origin = origin_of(url);
      for (const auto& t : trusted) {
        if (!origin.empty() && origin == t) {
          headers.emplace_back("Authorization", "token " + *token);
          break;
        }
      }
    }
    return headers;
  };
  auto request_for = [&](const std::string& prefix_used, const std::string& url) {
    http::Request request;
    request.url = prefix_used + url;
    request.headers = headers_for(url, prefix_used.empty());
    request.total_timeout = std::chrono::seconds(config_.timeout);
    // The connect timeout keeps the request's default but never exceeds the overall timeout.
    request.connect_timeout = std::min<std::chrono::milliseconds>(
        request.connect_timeout, std::chrono::seconds(config_.timeout));
    return request;
  };

  // A sub-folder reuses the prefix that listed its parent; only the top call tries every prefix.
  const std::vector<std::string> tries = prefix ? std::vector<std::string>{*prefix} : prefixes();
  std::optional<std::string> used;
  http::Response listing;
  for (const auto& p : tries) {
    log->debug("Trying GitHub API: {}", p + listing_url);
    std::string error;
    try {
      listing = http::perform(request_for(p, listing_url), walk.options.cancel);
      // Any status below 400 counts as success. On an HTTP error or a transport failure the next
      // prefix is tried; when all fail, the folder returns false without throwing.
      if (listing.status < 400) {
        used = p;
        break;
      }
      error = "HTTP " + std::to_string(listing.status);
    } catch (const http::HttpError& e) {
      error = e.what();
    }
    log->warn("GitHub API via {} failed for {}/{}/{}: {}", p.empty() ? "direct" : p,
              walk.folder.owner, walk.folder.repo, folder_path, error);
  }
  if (!used) return false;
  if (!used->empty()) log->info("Mirror hit: {}", *used);

  ordered_json entries = ordered_json::parse(listing.body, nullptr, /*allow_exceptions=*/false);
  if (entries.is_discarded()) {
    throw std::runtime_error("GitHub listing for " + folder_path + " is not JSON");
  }
  // The contents API answers with an object for a path that is a single file. Wrapping it lets
  // that answer be walked as a one-entry listing.
  if (entries.is_object()) entries = ordered_json::array({entries});
  if (!entries.is_array()) {
    throw std::runtime_error("GitHub listing for " + folder_path + " is not a list");
  }
  // The directory is created first so is_path_within compares an existing path; if that path lies
  // outside root, the call throws.
  fs::create_directories(local);
  if (!is_path_within(local, walk.root)) {
    throw std::runtime_error("Refusing to write outside " + walk.root.string());
  }

  bool written = false;
  for (const auto& entry : entries) {
    // A malformed entry aborts the folder with an exception, whereas a failed file is only
    // recorded.
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) {
      throw std::runtime_error("GitHub listing entry without type in " + folder_path);
    }
    const std::string type = entry["type"].get<std::string>();
    const std::string name = entry_text(entry, "name");
    const std::string path = entry_text(entry, "path");
    const std::string expected_path = folder_path.empty() ? name : folder_path + "/" + name;
    // Entries of other types, and files without a download_url, are skipped without a failure
    // record.
    if (type != "file" && type != "dir") continue;
    if (type == "file" && entry_text(entry, "download_url").empty()) continue;
    // A directory must report exactly the path built from its parent, e.g. "skills/pdf/docs" for
    // "docs" under "skills/pdf". An unsafe name or a mismatched path is recorded as failed.
    if (!is_safe_path_component(name) || (type == "dir" && path != expected_path)) {
      log->warn("Skipping unsafe entry '{}' in {}/{}/{}", name, walk.folder.owner, walk.folder.repo,
                folder_path);
      walk.result.failed.push_back(path.empty() ? name : path);
      continue;
    }
    const fs::path target = local / name;
    if (type == "dir") {
      const std::size_t failed_before = walk.result.failed.size();
      bool sub = download_folder(walk, expected_path, target, *used);
      // Only a sub-folder whose directory was never created is reported. A listed folder always
      // exists, so an empty but listed folder is not reported.
      if (!sub && walk.result.failed.size() == failed_before) {
        // A folder that could not be listed (or held nothing) may miss files.
        std::error_code ec;
        if (!fs::exists(target, ec)) walk.result.failed.push_back(expected_path);
      }
      written = written || sub;
      continue;
    }
    const std::string download_url = entry_text(entry, "download_url");
    try {
      http::Response file = http::perform(request_for(*used, download_url), walk.options.cancel);
      if (file.status >= 400) throw std::runtime_error("HTTP " + std::to_string(file.status));
      const std::string sha = entry_text(entry, "sha");
      // The listed sha is the git blob id, so the body is hashed as a git blob and compared
      // case-insensitively. An entry without a sha is written unchecked.
      if (!sha.empty() && git_blob_sha1(file.body) != to_lower_ascii(sha)) {
        throw std::runtime_error("content does not match the listed blob " + sha);
      }
      write_new_file(target, file.body);
      written = true;
      ++walk.result.files;
      walk.result.bytes += file.body.size();
      if (walk.options.on_progress) {
        const std::string rel = target.lexically_relative(walk.result.folder).generic_string();
        walk.options.on_progress({walk.skill_name, rel, walk.result.files, walk.result.bytes});
      }
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      log->warn("Failed to download {}: {}", path.empty() ? name : path, e.what());
      walk.result.failed.push_back(path.empty() ? expected_path : path);
    }
  }
  return written;
}

std::optional<DownloadResult> GitHubSkillDownloader::download(const std::string& url,
                                                              const fs::path& target_dir,
                                                              const std::string& skill_name,
                                                              const DownloadOptions& options) {
  auto log = get_logger();
  auto folder = parse_github_folder_url(url, config_.web_domain);
  if (!folder) {
    log->warn("Cannot parse GitHub URL: {}", url);
    return std::nullopt;
  }
  // The local folder takes the last path segment: "skills/pdf" gives "pdf". With no "/", rfind
  // gives npos, and npos + 1 wraps to 0, so the whole path is used. A URL whose path ends at the
  // branch uses skill_name.
  const std::string name =
      folder->path.empty() ? skill_name : folder->path.substr(folder->path.rfind('/') + 1);
  if (!is_safe_path_component(name)) {
    log->warn("Cannot use '{}' as a local folder name", name);
    return std::nullopt;
  }
  const fs::path local = target_dir / name;
  log->info("Downloading skill '{}' from GitHub ({}/{})...", name, folder->owner, folder->repo);

  fs::create_directories(target_dir);
  // The ref is the requested commit when given, otherwise the branch from the URL. The root is
  // target_dir, so every write must stay under it.
  Walk walk{*folder, options.commit.value_or(folder->branch), target_dir, options, {}, name};
  walk.result.folder = local;
  walk.result.ref = walk.ref;
  const bool any = download_folder(walk, folder->path, local, std::nullopt);
  // nullopt only when no file at all was written. A partial download still returns a result whose
  // failed list names the missing paths, and a missing SKILL.md only logs a warning.
  if (!any) {
    log->warn("No files downloaded for '{}'", name);
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(local / "SKILL.md", ec)) {
    log->warn("Downloaded '{}' but no SKILL.md found", name);
  } else {
    log->info("Skill '{}' downloaded to {}", name, local.string());
  }
  return walk.result;
}

}  // namespace quorvan::skill
