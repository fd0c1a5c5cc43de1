/*
 * Picks a downloader for a skill URL and fingerprints a downloaded skill folder. The manager keeps
 * downloaders in registration order and asks each in turn, so earlier ones take precedence. The
 * default manager holds only the GitHub downloader built from the given configuration.
 */
#include <algorithm>
#include <system_error>
#include <vector>

#include "skill/importers/github_downloader.hpp"
#include "skill/importers/skill_downloader.hpp"
#include "util/hash.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

DownloadManager::DownloadManager(std::vector<std::shared_ptr<SkillDownloader>> downloaders)
    : downloaders_(std::move(downloaders)) {}

void DownloadManager::register_downloader(std::shared_ptr<SkillDownloader> downloader) {
  downloaders_.push_back(std::move(downloader));
}

std::vector<std::shared_ptr<SkillDownloader>> DownloadManager::registered_downloaders() const {
  return downloaders_;
}

std::optional<DownloadResult> DownloadManager::download(const std::string& url,
                                                        const fs::path& target_dir,
                                                        const std::string& skill_name,
                                                        const DownloadOptions& options) {
  // A downloader that cannot handle the URL, returns nullopt or throws is passed over, and the
  // next one is tried. Only cancellation reaches the caller.
  for (const auto& downloader : downloaders_) {
    try {
      if (!downloader->can_handle(url)) continue;
      if (auto result = downloader->download(url, target_dir, skill_name, options)) return result;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      get_logger()->warn("Downloader failed for '{}': {}", skill_name, e.what());
    }
  }
  get_logger()->error("No downloader can handle URL: {}", url);
  return std::nullopt;
}

DownloadManager create_default_download_manager(const DownloadConfig& config) {
  return DownloadManager({std::make_shared<GitHubSkillDownloader>(config)});
}

// Hashes every regular file under `folder`, listed by sorted relative path. Each line is the path,
// a NUL, the file's hash and a newline, and the joined text is hashed again, so renaming, moving
// or editing any file changes the digest. The walk stops at the first directory error.
std::string skill_content_digest(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec))
      files.push_back(it->path().lexically_relative(folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  std::string lines;
  for (const auto& rel : files) {
    lines += rel;
    lines.push_back('\0');
    lines += sha256_file_hex(folder / rel);
    lines.push_back('\n');
  }
  return "sha256:" + sha256_hex(lines);
}

}  // namespace quorvan::skill
