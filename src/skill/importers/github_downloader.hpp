// Downloads a skill folder published on GitHub through the REST API's
// contents endpoint, optionally through mirror prefixes, with an access
// token for GitHub's own hosts.
//
// Every name from a listing is checked (no separators, no "..", not empty)
// and every path written stays inside the target folder; files are created
// new, never overwritten. Each file's content is checked against the git
// blob hash of its listing entry when the listing gives one.
#pragma once

#include <optional>
#include <string>

#include "skill/importers/skill_downloader.hpp"

namespace quorvan::skill {

// A GitHub folder address: https://<web domain>/<owner>/<repo>/tree/<branch>/<path...>.
struct GitHubFolder {
  std::string owner;
  std::string repo;
  std::string branch;
  std::string path;  // inside the repository, "" for its root
};

// nullopt when the host is missing or lacks `web_domain`, there are fewer
// than four path segments, the third is not "tree", or a segment is unsafe
// (".", "..", empty after decoding).
std::optional<GitHubFolder> parse_github_folder_url(const std::string& url,
                                                    const std::string& web_domain = "github.com");

class GitHubSkillDownloader : public SkillDownloader {
 public:
  explicit GitHubSkillDownloader(DownloadConfig config = {});

  bool can_handle(const std::string& url) const override;
  std::optional<DownloadResult> download(const std::string& url,
                                         const std::filesystem::path& target_dir,
                                         const std::string& skill_name,
                                         const DownloadOptions& options = {}) override;

  // The mirror prefixes in order, ending with "" (the direct address).
  std::vector<std::string> prefixes() const;

 private:
  struct Walk;
  bool download_folder(Walk& walk, const std::string& folder_path,
                       const std::filesystem::path& local,
                       const std::optional<std::string>& prefix);

  DownloadConfig config_;
};

}  // namespace quorvan::skill
