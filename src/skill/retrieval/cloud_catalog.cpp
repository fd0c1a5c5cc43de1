/*
 * Client for a skill catalog service. The constructor probes the health endpoint once and records
 * whether embeddings are ready and the catalog size. search posts a query and maps the results.
 * download posts a skill name, checks the answer's optional pins, has the default download manager
 * fetch the folder into a staging folder, verifies the content and manifest, then renames it into
 * the library. Failures other than Cancelled are logged and become an empty result or nullopt;
 * Cancelled propagates, after download removes its staging folder.
 */
#include "skill/retrieval/cloud_catalog.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "config/masking.hpp"
#include "skill/skill_names.hpp"
#include "skill/skill_reader.hpp"
#include "skill/store/library_layout.hpp"
#include "util/http.hpp"
#include "util/json_util.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// Empty text is not hex; both letter cases are accepted.
bool is_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// 40 hex digits fit a SHA-1 git commit and 64 a SHA-256 one.
bool valid_commit(const std::string& commit) {
  return (commit.size() == 40 || commit.size() == 64) && is_hex(commit);
}

// "sha256:" is 7 characters, so a valid digest has 71 in all.
bool valid_digest(const std::string& digest) {
  return digest.starts_with("sha256:") && digest.size() == 7 + 64 && is_hex(digest.substr(7));
}

// A missing, non-string or empty value all count as absent.
std::optional<std::string> optional_text(const ordered_json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string() || it->get<std::string>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Renames `from` to `to` only when `to` does not exist.
void rename_new(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the kernel refuse the move when `to` already exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EINVAL) {  // the file system cannot refuse replacement itself
    std::error_code ec;
    // The fallback checks for the target first and then does a plain rename.
    if (!fs::exists(to, ec)) {
      fs::rename(from, to);
      return;
    }
    // Set so the message below reports the existing target.
    errno = EEXIST;
  }
  throw std::runtime_error("cannot move " + from.string() + " to " + to.string() + ": " +
                           std::strerror(errno));
}

}  // namespace

// timeout is in seconds, so 2.5 becomes 2500 ms; trailing slashes are stripped so the appended
// paths start with a single "/".
RemoteCloudCatalog::RemoteCloudCatalog(std::string base_url, double timeout,
                                       DownloadConfig download_config)
    : base_url_(std::move(base_url)),
      timeout_(static_cast<long>(timeout * 1000.0)),
      download_config_(std::move(download_config)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  try {
    http::Request request;
    request.url = base_url_ + "/health";
    request.total_timeout = timeout_;
    http::Response response = http::perform(request);
    // A non-200 answer leaves embedding_ready_ false and size_ 0 without logging.
    if (response.status != 200) return;
    ordered_json answer = parse_json_text(response.body, "catalog health");
    embedding_ready_ = answer.value("embedding_ready", false);
    // "catalog_size" is preferred; "total_skills" is read only when the first is absent or not an
    // integer.
    if (answer.contains("catalog_size") && answer["catalog_size"].is_number_integer()) {
      size_ = answer["catalog_size"].get<int>();
    } else if (answer.contains("total_skills") && answer["total_skills"].is_number_integer()) {
      size_ = answer["total_skills"].get<int>();
    }
    // User info is stripped from the URL before it reaches the log.
    get_logger()->info("RemoteCloudCatalog connected: {} (skills={}, embedding={})",
                       config::strip_url_userinfo(base_url_), size_, embedding_ready_);
  } catch (const std::exception& e) {
    get_logger()->warn("RemoteCloudCatalog health check failed: {}", e.what());
  }
}

std::vector<RemoteSkillInfo> RemoteCloudCatalog::search(const std::string& query, int k,
                                                        const CancelToken& cancel) {
  try {
    http::Request request;
    request.method = "POST";
    request.url = base_url_ + "/api/v1/search";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = ordered_json{{"query", query}, {"top_k", k}}.dump();
    request.total_timeout = timeout_;
    http::Response response = http::perform(request, cancel);
    if (response.status != 200) {
      get_logger()->warn("Remote search failed: HTTP {}", response.status);
      return {};
    }
    ordered_json answer = parse_json_text(response.body, "catalog search");
    std::vector<RemoteSkillInfo> out;
    // A missing "results" or item "name" throws and the whole search returns empty.
    for (const auto& item : answer.at("results")) {
      RemoteSkillInfo info;
      info.name = item.at("name").get<std::string>();
      info.description = item.value("description", "");
      // A missing score becomes 0.0 here, not the struct's 0.5.
      info.score = item.value("score", 0.0);
      out.push_back(std::move(info));
    }
    return out;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->warn("Remote search error: {}", e.what());
    return {};
  }
}

std::optional<CloudSkillDownload> RemoteCloudCatalog::download(
    const std::string& skill_name, const fs::path& target_dir,
    const DownloadProgressCallback& on_progress, const CancelToken& cancel) {
  auto log = get_logger();
  fs::path staging;
  try {
    http::Request request;
    request.method = "POST";
    request.url = base_url_ + "/api/v1/download";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = ordered_json{{"skill_name", skill_name}}.dump();
    request.total_timeout = timeout_;
    http::Response response = http::perform(request, cancel);
    if (response.status != 200) {
      log->warn("Remote download failed for '{}': HTTP {}", skill_name, response.status);
      return std::nullopt;
    }
    const ordered_json answer = parse_json_text(response.body, "catalog download");
    CloudSkillDownload out;
    out.github_url = optional_text(answer, "github_url").value_or("");
    if (out.github_url.empty()) {
      log->warn("Remote download: no github_url for '{}'", skill_name);
      return std::nullopt;
    }
    out.commit = optional_text(answer, "commit");
    out.digest = optional_text(answer, "digest");
    // commit and digest are optional, but when present they must be well-formed, or nothing is
    // fetched.
    if ((out.commit && !valid_commit(*out.commit)) || (out.digest && !valid_digest(*out.digest))) {
      log->warn("Remote download: malformed commit or digest for '{}'", skill_name);
      return std::nullopt;
    }

    // Assigned before any further step, so both catch handlers can remove it.
    staging = make_staging_folder(target_dir, "download");
    // The commit, when given, pins what the download manager fetches.
    DownloadOptions options{out.commit, on_progress, cancel};
    auto result = create_default_download_manager(download_config_)
                      .download(out.github_url, staging, skill_name, options);
    if (!result) throw std::runtime_error("nothing was downloaded");
    if (!result->complete()) {
      throw std::runtime_error(std::to_string(result->failed.size()) +
                               " file(s) did not arrive: " + result->failed.front());
    }
    // The digest is compared as exact text with the value computed over the downloaded folder.
    if (out.digest && skill_content_digest(result->folder) != *out.digest) {
      throw std::runtime_error("content does not match the catalog digest " + *out.digest);
    }
    auto skill = load_skill_from_dir(result->folder);
    if (!skill) throw std::runtime_error("invalid skill: " + skill.error().message);
    // The folder name comes from the manifest, and must equal the requested name after the same
    // kebab-case conversion.
    const std::string folder_name = to_kebab_case(skill.value().name);
    if (auto [valid, why] = validate_name(folder_name); !valid) {
      throw std::runtime_error("invalid skill name '" + skill.value().name +
                               "': " + why.value_or(""));
    }
    if (folder_name != to_kebab_case(skill_name)) {
      throw std::runtime_error("the manifest names '" + skill.value().name + "', not '" +
                               skill_name + "'");
    }
    out.folder = target_dir / folder_name;
    fs::create_directories(target_dir);
    // An existing folder of that name makes this throw, so an installed skill is never overwritten
    // or merged.
    rename_new(result->folder, out.folder);
    out.files = result->files;
    out.bytes = result->bytes;
    // Staging is removed only after the skill folder has been moved into the library.
    remove_tree_quietly(staging);
    log->info("Cloud skill '{}' stored at {} from {}{}", skill_name, out.folder.string(),
              out.github_url, out.commit ? " @ " + *out.commit : "");
    return out;
  } catch (const Cancelled&) {
    if (!staging.empty()) remove_tree_quietly(staging);
    throw;
  } catch (const std::exception& e) {
    if (!staging.empty()) remove_tree_quietly(staging);
    log->warn("Remote download error for '{}': {}", skill_name, e.what());
    return std::nullopt;
  }
}

}  // namespace quorvan::skill
