// Importers of published skills: a downloader copies the folder a web address
// names into a local folder; the manager tries its downloaders in order.
// All calls block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cancel.hpp"

namespace quorvan::skill {

struct DownloadConfig {
  // Address prefixes of GitHub mirror proxies, tried before the direct address.
  std::vector<std::string> github_mirrors;
  int timeout = 30;  // seconds, every request
  // Environment-like settings; "GITHUB_TOKEN" is the access token.
  std::optional<std::map<std::string, std::string>> env;
  // The GitHub REST API and GitHub's web domain.
  std::string api_base = "https://api.github.com";
  std::string web_domain = "github.com";
  // Origins ("scheme://host[:port]") that may receive the token besides the
  // API's own. Mirrors never receive it.
  std::vector<std::string> token_origins = {"https://raw.githubusercontent.com"};

  // The non-empty "GITHUB_TOKEN" entry of `env`.
  std::optional<std::string> token() const;
};

struct DownloadProgress {
  std::string skill_name;
  std::string path;  // the file just written, relative to the skill folder
  int files_done = 0;
  std::uintmax_t bytes_done = 0;
};

using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

struct DownloadOptions {
  // Pin: list and fetch at this commit instead of the address's branch.
  std::optional<std::string> commit;
  // Called after each file written.
  DownloadProgressCallback on_progress;
  CancelToken cancel;
};

struct DownloadResult {
  std::filesystem::path folder;
  int files = 0;
  std::uintmax_t bytes = 0;
  // Repository paths of files that were listed but not written (request
  // failed, content did not match the listing, unsafe name).
  std::vector<std::string> failed;
  std::string ref;  // the branch or pinned commit used

  bool complete() const { return failed.empty(); }
};

class SkillDownloader {
 public:
  virtual ~SkillDownloader() = default;
  virtual bool can_handle(const std::string& url) const = 0;
  // Downloads into a sub-folder of `target_dir`; nullopt when nothing was
  // written. May throw on a malformed answer.
  virtual std::optional<DownloadResult> download(const std::string& url,
                                                 const std::filesystem::path& target_dir,
                                                 const std::string& skill_name,
                                                 const DownloadOptions& options = {}) = 0;
};

class DownloadManager {
 public:
  explicit DownloadManager(std::vector<std::shared_ptr<SkillDownloader>> downloaders = {});

  void register_downloader(std::shared_ptr<SkillDownloader> downloader);
  std::vector<std::shared_ptr<SkillDownloader>> registered_downloaders() const;

  // The first result of a downloader that can handle `url`; errors of a
  // downloader are logged and the next one is tried. Never throws, except
  // quorvan::Cancelled.
  std::optional<DownloadResult> download(const std::string& url,
                                         const std::filesystem::path& target_dir,
                                         const std::string& skill_name,
                                         const DownloadOptions& options = {});

 private:
  std::vector<std::shared_ptr<SkillDownloader>> downloaders_;
};

// A manager with one GitHubSkillDownloader using `config`.
DownloadManager create_default_download_manager(const DownloadConfig& config = {});

// The digest of a downloaded skill's content: "sha256:" followed by the
// SHA-256 of, for every regular file under `folder` in byte order of its
// relative path (with "/"), the line "<path>\0<sha256 hex of content>\n".
std::string skill_content_digest(const std::filesystem::path& folder);

}  // namespace quorvan::skill
