// The cloud skill catalog client: health at creation, search, and download
// of a skill by name (the catalog names the GitHub folder; the importers
// fetch it). All calls block; nothing here throws except quorvan::Cancelled.
//
// A download is made into a fresh folder beside the library and enters the
// library only when every listed file arrived, the content matches the
// catalog's pins, and the manifest loads with a valid name; it is then
// renamed into a new folder named from that name (never merged into or
// replacing an existing folder).
//
// Download answer: {"github_url": text, "commit": optional 40/64-hex commit
// the download is pinned to, "digest": optional "sha256:<hex>" of the
// skill's content as skill_content_digest computes it}.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skill/importers/skill_downloader.hpp"
#include "util/cancel.hpp"

namespace quorvan::skill {

struct RemoteSkillInfo {
  std::string name;
  std::string description;
  double score = 0.5;
};

// A skill that entered the library from the catalog, and where it came from.
struct CloudSkillDownload {
  std::filesystem::path folder;
  std::string github_url;
  std::optional<std::string> commit;
  std::optional<std::string> digest;
  int files = 0;
  std::uintmax_t bytes = 0;
};

class RemoteCloudCatalog {
 public:
  // Performs GET /health; never fails. `download_config` configures the
  // importers (default settings: no mirrors, 30 seconds, no token).
  explicit RemoteCloudCatalog(std::string base_url, double timeout = 10.0,
                              DownloadConfig download_config = {});

  const std::string& base_url() const { return base_url_; }
  bool embedding_ready() const { return embedding_ready_; }
  int size() const { return size_; }

  std::vector<RemoteSkillInfo> search(const std::string& query, int k = 5,
                                      const CancelToken& cancel = {});
  // Downloads the skill into a new folder of `target_dir`; nullopt after
  // logging when anything fails.
  std::optional<CloudSkillDownload> download(const std::string& skill_name,
                                             const std::filesystem::path& target_dir,
                                             const DownloadProgressCallback& on_progress = {},
                                             const CancelToken& cancel = {});

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  DownloadConfig download_config_;
  bool embedding_ready_ = false;
  int size_ = 0;
};

}  // namespace quorvan::skill
