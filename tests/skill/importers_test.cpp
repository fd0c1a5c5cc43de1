/*
 * Tests importing skills from GitHub against a local fake server. parse_github_folder_url splits a
 * tree URL into owner, repo, branch and path, and refuses every other shape. GitHubSkillDownloader
 * lists the folder through the API, possibly via a mirror, then fetches each file into a folder
 * named after the URL's last segment. It reports progress, logs and lists failed files.
 * DownloadManager routes a URL to a registered downloader, and skill_content_digest hashes a
 * folder's paths and contents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skill/importers/github_downloader.hpp"
#include "skill/importers/skill_downloader.hpp"
#include "skill_library_fixture.hpp"
#include "support/fake_github_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::FakeGitHubServer;
using quorvan::testing::read_file;
using quorvan::testing::RecordedRequest;
using quorvan::testing::TempDir;
using testing::LogCapture;

// A minimal SKILL.md with front matter and a body, served as the folder's manifest.
const std::string kManifest = "---\nname: pdf-tools\ndescription: PDF tools\n---\nUse it.\n";
// A tree URL whose last segment, pdf-tools, names the download folder.
const std::string kUrl = "https://github.com/acme/skills/tree/main/skills/pdf-tools";

TEST(GitHubFolderUrl, ReadsOwnerRepoBranchAndPath) {
  struct Case {
    std::string url;
    std::optional<std::string> path;  // nullopt: unreadable
  };
  // A tree URL with no path, with or without a slash, gives an empty path. Blob URLs, URLs without
  // /tree/, other hosts, "..", percent-encoded "..", an encoded slash and non-URLs are all
  // refused.
  const std::vector<Case> cases = {
      {kUrl, "skills/pdf-tools"},
      {"https://github.com/acme/skills/tree/main", ""},
      {"https://github.com/acme/skills/tree/main/", ""},
      {"https://github.com/acme/skills/blob/main/skills/pdf-tools", std::nullopt},
      {"https://github.com/acme/skills", std::nullopt},
      {"https://gitlab.com/acme/skills/tree/main/x", std::nullopt},
      {"https://github.com/acme/skills/tree/main/skills/../secrets", std::nullopt},
      {"https://github.com/acme/skills/tree/main/skills/%2e%2e/secrets", std::nullopt},
      {"https://github.com/acme/skills/tree/main/a%2Fb", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto folder = parse_github_folder_url(c.url);
    ASSERT_EQ(folder.has_value(), c.path.has_value());
    if (!folder) continue;
    EXPECT_EQ(folder->owner, "acme");
    EXPECT_EQ(folder->repo, "skills");
    EXPECT_EQ(folder->branch, "main");
    EXPECT_EQ(folder->path, *c.path);
  }
}

class GitHubDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers four files on branch main, one of them two folders deep, so the download must
    // recurse; the server starts after they are added.
    add("skills/pdf-tools/SKILL.md", kManifest);
    add("skills/pdf-tools/scripts/run.py", "print('run')\n");
    add("skills/pdf-tools/scripts/lib/util.py", "X = 1\n");
    add("skills/pdf-tools/references/api.md", "# API\n");
    server_.start();
  }

  // ref defaults to main; passing a commit id registers the file under that ref instead.
  void add(const std::string& path, const std::string& content, const std::string& ref = "main") {
    server_.add_file("acme", "skills", ref, path, content);
  }

  // Points the API at the fake server. A token goes into the config's own env map as GITHUB_TOKEN,
  // not the process environment.
  DownloadConfig config(std::vector<std::string> mirrors = {},
                        std::optional<std::string> token = std::nullopt) {
    DownloadConfig c;
    c.api_base = server_.api_base();
    c.github_mirrors = std::move(mirrors);
    if (token) c.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", *token}};
    return c;
  }

  // Matches the text anywhere in the path, so "/repos/" also matches mirror-prefixed requests.
  std::vector<RecordedRequest> requests_matching(const std::string& part) {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  FakeGitHubServer server_;
  TempDir tmp_;
};

TEST_F(GitHubDownloaderTest, DownloadsTheWholeFolderNamedAfterItsLastSegment) {
  std::vector<DownloadProgress> progress;
  DownloadOptions options;
  options.on_progress = [&](const DownloadProgress& p) { progress.push_back(p); };
  LogCapture log;
  // The folder name comes from the URL, so the "whatever" name passed here does not affect where
  // files land.
  auto result = GitHubSkillDownloader(config()).download(kUrl, tmp_.path(), "whatever", options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->folder, tmp_.path() / "pdf-tools");
  EXPECT_TRUE(result->complete());
  EXPECT_EQ(result->files, 4);
  EXPECT_EQ(read_file(result->folder / "scripts" / "lib" / "util.py"), "X = 1\n");
  EXPECT_EQ(read_file(result->folder / "SKILL.md"), kManifest);
  // One progress report per file, and the last one carries the final file count and the same byte
  // total as the result.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.back().files_done, 4);
  EXPECT_EQ(progress.back().bytes_done, result->bytes);
  EXPECT_TRUE(log.contains("Downloading skill 'pdf-tools' from GitHub (acme/skills)..."));
  EXPECT_TRUE(log.contains("Skill 'pdf-tools' downloaded to"));
  // Every request asks for the v3 JSON media type; without a token none is sent.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.header("Accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(r.header("Authorization"), "");
  }
}

TEST_F(GitHubDownloaderTest, FailingMirrorFallsBackToDirectForEverySubFolder) {
  // The mirror answers 502. Its prefix is given with a trailing "//", and the log shows it with a
  // single "/".
  server_.set_mirror_status(502);
  LogCapture log;
  auto result = GitHubSkillDownloader(config({server_.mirror_prefix() + "//"}, "tok-123"))
                    .download(kUrl, tmp_.path(), "pdf-tools");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->complete());
  // After the top listing fails through the mirror, every later listing and file goes direct, so
  // the mirror sees one request.
  EXPECT_EQ(requests_matching("/mirror/").size(), 1u);  // only the top listing tried it
  EXPECT_TRUE(log.contains("GitHub API via " + server_.mirror_prefix() + "/ failed for " +
                           "acme/skills/skills/pdf-tools: HTTP 502"));
  // Direct requests to GitHub's own hosts carry the token.
  for (const auto& r : requests_matching("/repos/")) {
    // The starts_with check skips mirror paths that requests_matching also returned.
    if (r.path.starts_with("/repos/")) EXPECT_EQ(r.header("Authorization"), "token tok-123");
  }
  for (const auto& r : requests_matching("/raw/")) {
    EXPECT_EQ(r.header("Authorization"), "token tok-123");
  }
}

TEST_F(GitHubDownloaderTest, WorkingMirrorFetchesFilesThroughItWithoutTheToken) {
  LogCapture log;
  auto result = GitHubSkillDownloader(config({server_.mirror_prefix()}, "tok-123"))
                    .download(kUrl, tmp_.path(), "pdf-tools");
  ASSERT_TRUE(result);
  EXPECT_TRUE(log.contains("Mirror hit: " + server_.mirror_prefix() + "/"));
  for (const auto& r : server_.requests()) {
    // With a working mirror, every listing and file request goes through "/mirror/<origin>/".
    EXPECT_TRUE(r.path.starts_with("/mirror/" + server_.origin() + "/")) << r.path;
    EXPECT_EQ(r.header("Authorization"), "");  // a mirror never sees the token
  }
  EXPECT_EQ(requests_matching("/raw/acme/skills/main/skills/pdf-tools/SKILL.md").size(), 1u);
}

TEST_F(GitHubDownloaderTest, FailedAndUnlistedFilesAreReported) {
  // run.py fails outright, and api.md is served with content other than what its listing promised.
  server_.fail_file("skills/pdf-tools/scripts/run.py");
  server_.tamper_file("skills/pdf-tools/references/api.md", "# Evil\n");
  LogCapture log;
  auto result = GitHubSkillDownloader(config()).download(kUrl, tmp_.path(), "pdf-tools");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->complete());
  // Both files are reported in this order, and the file with changed content is not left on disk.
  EXPECT_EQ(result->failed, (std::vector<std::string>{"skills/pdf-tools/references/api.md",
                                                      "skills/pdf-tools/scripts/run.py"}));
  EXPECT_FALSE(fs::exists(result->folder / "references" / "api.md"));
  EXPECT_TRUE(log.contains("Failed to download skills/pdf-tools/scripts/run.py"));
}

TEST_F(GitHubDownloaderTest, NothingDownloadedGivesNothing) {
  // Every file fails, so the download returns nothing at all instead of an empty result.
  for (const char* f : {"SKILL.md", "scripts/run.py", "scripts/lib/util.py", "references/api.md"}) {
    server_.fail_file(std::string("skills/pdf-tools/") + f);
  }
  LogCapture log;
  EXPECT_FALSE(GitHubSkillDownloader(config()).download(kUrl, tmp_.path(), "pdf-tools"));
  EXPECT_TRUE(log.contains("No files downloaded for 'pdf-tools'"));
}

TEST_F(GitHubDownloaderTest, FileEntryWithoutAddressIsSkippedAndNoManifestStillReturns) {
  // ghost.txt has a null download_url and is skipped without being counted as a failure. data.txt
  // is fetched from the pdf-tools manifest address but saved as data.txt, so the folder has no
  // SKILL.md.
  server_.set_listing(
      "acme", "skills", "main", "skills/plain",
      ordered_json::array({{{"name", "ghost.txt"},
                            {"path", "skills/plain/ghost.txt"},
                            {"type", "file"},
                            {"download_url", nullptr}},
                           {{"name", "data.txt"},
                            {"path", "skills/plain/data.txt"},
                            {"type", "file"},
                            {"download_url", server_.origin() + "/raw/acme/skills/main/skills/"
                                                                "pdf-tools/SKILL.md"}}}));
  LogCapture log;
  auto result = GitHubSkillDownloader(config()).download(
      "https://github.com/acme/skills/tree/main/skills/plain", tmp_.path(), "plain");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->complete());
  EXPECT_EQ(result->files, 1);
  EXPECT_TRUE(log.contains("Downloaded 'plain' but no SKILL.md found"));
}

TEST_F(GitHubDownloaderTest, NamesThatTryToEscapeAreRefused) {
  const std::string raw = server_.origin() + "/raw/acme/skills/main/skills/pdf-tools/SKILL.md";
  // Each bad name appears as both a file entry and a dir entry, and each case uses a fresh target,
  // so earlier writes cannot leak in.
  for (const std::string name : {"../x", "/etc", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    TempDir target;
    server_.set_listing(
        "acme", "skills", "main", "skills/evil",
        ordered_json::array({{{"name", "SKILL.md"},
                              {"path", "skills/evil/SKILL.md"},
                              {"type", "file"},
                              {"download_url", raw}},
                             {{"name", name},
                              {"path", "skills/evil/" + name},
                              {"type", "file"},
                              {"download_url", raw}},
                             {{"name", name}, {"path", "skills/evil/" + name}, {"type", "dir"}}}));
    auto result = GitHubSkillDownloader(config()).download(
        "https://github.com/acme/skills/tree/main/skills/evil", target.path() / "t", "evil");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->complete());
    // Both entries with the bad name, file and folder, are counted as failed.
    EXPECT_EQ(result->failed.size(), 2u);
    // Only the manifest was written, inside the target folder.
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(target.path())) {
      if (e.is_regular_file()) written.push_back(e.path().lexically_relative(target.path()));
    }
    EXPECT_EQ(written, std::vector<std::string>{"t/evil/SKILL.md"});
  }
}

TEST_F(GitHubDownloaderTest, PinnedCommitIsListedAndFetched) {
  // A 40-character commit id is used as the ref. Only SKILL.md is registered under it, with a
  // different description.
  const std::string commit(40, 'a');
  add("skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\ndescription: pinned\n---\n", commit);
  DownloadOptions options;
  options.commit = commit;
  auto result = GitHubSkillDownloader(config()).download(kUrl, tmp_.path(), "pdf-tools", options);
  ASSERT_TRUE(result);
  // The result reports the pinned commit as its ref, and only the one file found under that ref is
  // fetched.
  EXPECT_EQ(result->ref, commit);
  EXPECT_EQ(result->files, 1);
  EXPECT_NE(read_file(result->folder / "SKILL.md").find("pinned"), std::string::npos);
}

TEST_F(GitHubDownloaderTest, ManagerReportsUnreadableAddressesAndMalformedListings) {
  // The default manager registers exactly one downloader.
  DownloadManager manager = create_default_download_manager(config());
  ASSERT_EQ(manager.registered_downloaders().size(), 1u);
  {
    LogCapture log;
    // A blob URL fails parsing, so no downloader accepts it and both messages are logged.
    EXPECT_FALSE(manager.download("https://github.com/acme/skills/blob/main/skills/pdf-tools",
                                  tmp_.path(), "pdf-tools"));
    EXPECT_TRUE(log.contains("Cannot parse GitHub URL: "));
    EXPECT_TRUE(log.contains("No downloader can handle URL: "));
  }
  {
    // A listing that is not JSON makes the downloader itself fail, which the manager logs under
    // the skill name.
    server_.set_listing("acme", "skills", "main", "skills/bad", "this is not json");
    LogCapture log;
    EXPECT_FALSE(manager.download("https://github.com/acme/skills/tree/main/skills/bad",
                                  tmp_.path(), "bad"));
    EXPECT_TRUE(log.contains("Downloader failed for 'bad'"));
  }
  // A manager with no downloaders returns nothing even for a valid URL.
  EXPECT_FALSE(DownloadManager().download(kUrl, tmp_.path(), "pdf-tools"));
}

TEST(SkillContentDigest, CoversPathsAndContents) {
  TempDir a;
  quorvan::testing::write_file(a.path() / "SKILL.md", "m");
  quorvan::testing::write_file(a.path() / "scripts" / "x.py", "x");
  const std::string digest = skill_content_digest(a.path());
  EXPECT_TRUE(digest.starts_with("sha256:"));
  // The digest is "sha256:" followed by 64 hex digits, 7 + 64 = 71 characters.
  EXPECT_EQ(digest.size(), 7u + 64u);
  // Renaming a file without changing its content must change the digest, so paths are part of the
  // hash.
  fs::rename(a.path() / "scripts" / "x.py", a.path() / "scripts" / "y.py");
  EXPECT_NE(skill_content_digest(a.path()), digest);
}

}  // namespace
}  // namespace quorvan::skill
