/*
 * Exercises the remote skill catalog client against two local fakes: a catalog server that answers
 * health, search and download requests, and a GitHub server that serves a skill's files. Before
 * each test the fixture loads both fakes, and make_catalog points a client at the catalog origin
 * with downloads routed to the fake GitHub API. Construction reads the health endpoint, search
 * returns the catalog's hits, and download asks the catalog for a GitHub URL, then fetches and
 * validates the files and moves them into the library folder. Refused downloads are checked to
 * leave neither a skill folder nor stray files in the temp folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skill/importers/skill_downloader.hpp"
#include "skill/retrieval/cloud_catalog.hpp"
#include "skill/store/library_layout.hpp"
#include "skill_library_fixture.hpp"
#include "support/fake_catalog_server.hpp"
#include "support/fake_github_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::FakeCatalogServer;
using quorvan::testing::FakeGitHubServer;
using quorvan::testing::read_file;
using quorvan::testing::TempDir;
using testing::LogCapture;
using testing::write_skill;

// GitHub tree URL the fake catalog hands out for pdf_tools; that folder holds the manifest and one
// script, both added in SetUp.
const std::string kUrl = "https://github.com/acme/skills/tree/main/skills/pdf-tools";
// Minimal valid manifest; its front-matter name pdf-tools decides the folder the download lands
// in.
const std::string kManifest = "---\nname: pdf-tools\ndescription: PDF tools\n---\nUse it.\n";

class CloudCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    github_.add_file("acme", "skills", "main", "skills/pdf-tools/SKILL.md", kManifest);
    github_.add_file("acme", "skills", "main", "skills/pdf-tools/scripts/run.py", "print(1)\n");
    github_.start();
    // Every test starts with a catalog that maps pdf_tools to kUrl on the main branch; tests
    // rescript this entry to vary the answer.
    catalog_.set_download("pdf_tools", 200, {{"github_url", kUrl}});
    catalog_.start();
  }

  RemoteCloudCatalog make_catalog() {
    DownloadConfig config;
    config.api_base = github_.api_base();
    // The trailing slash is dropped by the client, since HealthIsReadAtCreation expects base_url()
    // to equal the bare origin. The health check runs on construction, so each make_catalog call
    // sees the catalog's current health answer.
    return RemoteCloudCatalog(catalog_.origin() + "/", 10.0, config);
  }

  // Files anywhere under the temp folder except the library's own.
  std::vector<std::string> stray_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      // The "/" appended to the library path keeps a sibling such as "skills-old" from counting as
      // part of the library; only regular files are listed, so empty folders are not reported.
      if (e.is_regular_file() && !e.path().string().starts_with(library_.string() + "/")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  FakeGitHubServer github_;
  FakeCatalogServer catalog_;
  TempDir tmp_;
  fs::path library_ = tmp_.path() / "skills";
};

TEST_F(CloudCatalogTest, HealthIsReadAtCreation) {
  LogCapture log;
  auto catalog = make_catalog();
  // With no scripted health answer the fake reports three skills and a ready embedding index, as
  // these checks and the logged line show.
  EXPECT_EQ(catalog.size(), 3);
  EXPECT_TRUE(catalog.embedding_ready());
  EXPECT_EQ(catalog.base_url(), catalog_.origin());
  EXPECT_TRUE(log.contains("RemoteCloudCatalog connected: " + catalog_.origin() +
                           " (skills=3, embedding=true)"));

  catalog_.set_health(200, {{"total_skills", 7}});
  EXPECT_EQ(make_catalog().size(), 7);
  // A failing health status gives size 0 even though this body holds catalog_size 9.
  catalog_.set_health(503, {{"catalog_size", 9}});
  EXPECT_EQ(make_catalog().size(), 0);
}

TEST_F(CloudCatalogTest, UnreachableCatalogStillConstructs) {
  // Starting and then stopping a server yields an origin that nothing listens on, so the health
  // check fails at the transport level.
  FakeCatalogServer gone;
  gone.start();
  const std::string url = gone.origin();
  gone.stop();
  LogCapture log;
  // Only the URL is given, so the default timeout and download configuration are used;
  // construction still succeeds.
  RemoteCloudCatalog catalog(url);
  EXPECT_EQ(catalog.size(), 0);
  EXPECT_TRUE(log.contains("RemoteCloudCatalog health check failed"));
  EXPECT_TRUE(catalog.search("pdf").empty());
}

TEST_F(CloudCatalogTest, SearchKeepsTheCatalogOrder) {
  // The catalog's own order is kept, b before a, with no re-sorting by name or score.
  catalog_.set_search(
      200, {{"results", {{{"name", "b"}, {"description", "B"}, {"score", 0.9}}, {{"name", "a"}}}}});
  auto hits = make_catalog().search("make a pdf", 4);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].name, "b");
  EXPECT_EQ(hits[0].description, "B");
  EXPECT_DOUBLE_EQ(hits[0].score, 0.9);
  // A hit with only a name gets an empty description and a score of 0.0.
  EXPECT_EQ(hits[1].description, "");
  EXPECT_DOUBLE_EQ(hits[1].score, 0.0);
  const auto body = catalog_.requests().back().json();
  // The search body carries exactly the query and the requested top_k.
  EXPECT_EQ(body, (ordered_json{{"query", "make a pdf"}, {"top_k", 4}}));
}

TEST_F(CloudCatalogTest, SearchFailuresGiveEmptyLists) {
  // The same client is reused; each block rescripts the running server before searching.
  auto catalog = make_catalog();
  {
    catalog_.set_search(500, {{"detail", "boom"}});
    LogCapture log;
    EXPECT_TRUE(catalog.search("x").empty());
    EXPECT_TRUE(log.contains("Remote search failed: HTTP 500"));
  }
  {
    // One hit without a name turns the whole answer into an error, so even the valid "ok" hit is
    // dropped rather than returned alone.
    catalog_.set_search(200, {{"results", {{{"name", "ok"}}, {{"description", "no name"}}}}});
    LogCapture log;
    EXPECT_TRUE(catalog.search("x").empty());
    EXPECT_TRUE(log.contains("Remote search error"));
  }
}

TEST_F(CloudCatalogTest, DownloadEntersTheLibraryUnderTheValidatedName) {
  int reported = 0;
  // The progress callback fires once per downloaded file: SKILL.md and scripts/run.py give 2.
  auto result =
      make_catalog().download("pdf_tools", library_, [&](const DownloadProgress&) { ++reported; });
  ASSERT_TRUE(result);
  // The catalog key is pdf_tools, but the folder is named from the manifest: pdf-tools.
  EXPECT_EQ(result->folder, library_ / "pdf-tools");
  EXPECT_EQ(result->github_url, kUrl);
  EXPECT_EQ(result->files, 2);
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(read_file(library_ / "pdf-tools" / "SKILL.md"), kManifest);
  EXPECT_TRUE(stray_files().empty());  // the staging folder is gone
  // The download request names the skill by its catalog key only.
  EXPECT_EQ(catalog_.requests().back().json(), (ordered_json{{"skill_name", "pdf_tools"}}));
}

TEST_F(CloudCatalogTest, PinnedCommitAndDigestAreChecked) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  // The pinned commit holds only SKILL.md, while main also holds scripts/run.py, so the two refs
  // yield different content.
  github_.add_file("acme", "skills", commit, "skills/pdf-tools/SKILL.md", kManifest);
  TempDir reference;
  quorvan::testing::write_file(reference.path() / "SKILL.md", kManifest);
  // The digest of a folder holding just the manifest matches what the pinned commit yields and not
  // what main yields.
  const std::string digest = skill_content_digest(reference.path());

  catalog_.set_download("pdf_tools", 200,
                        {{"github_url", kUrl}, {"commit", commit}, {"digest", digest}});
  auto result = make_catalog().download("pdf_tools", library_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->commit, commit);
  EXPECT_FALSE(fs::exists(library_ / "pdf-tools" / "scripts"));  // the commit has no scripts

  // The first download left pdf-tools in the library, and an existing folder is refused (see
  // ExistingSkillFolderIsNeverReplaced), so it must be removed before the next attempt.
  fs::remove_all(library_);
  catalog_.set_download("pdf_tools", 200,
                        {{"github_url", kUrl}, {"digest", digest}});  // main has more files
  LogCapture log;
  EXPECT_FALSE(make_catalog().download("pdf_tools", library_));
  EXPECT_TRUE(log.contains("does not match the catalog digest"));
  EXPECT_FALSE(fs::exists(library_ / "pdf-tools"));

  // A commit value that is not a plain ref is refused, and download returns no result.
  catalog_.set_download("pdf_tools", 200, {{"github_url", kUrl}, {"commit", "main; rm -rf"}});
  EXPECT_FALSE(make_catalog().download("pdf_tools", library_));
}

TEST_F(CloudCatalogTest, RefusedDownloadsLeaveNothingBehind) {
  const std::string manifest_path = "skills/pdf-tools/SKILL.md";
  struct Case {
    const char* what;
    // arrange alters one side of an otherwise successful setup, and it runs before either server
    // starts.
    std::function<void(FakeGitHubServer&, FakeCatalogServer&)> arrange;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no github_url",
       [](FakeGitHubServer&, FakeCatalogServer& c) {
         c.set_download("pdf_tools", 200, {{"other", 1}});
       },
       "Remote download: no github_url for 'pdf_tools'"},
      {"catalog error",
       [](FakeGitHubServer&, FakeCatalogServer& c) {
         c.set_download("pdf_tools", 500, {{"detail", "x"}});
       },
       "Remote download failed for 'pdf_tools': HTTP 500"},
      {"partial download",
       [](FakeGitHubServer& g, FakeCatalogServer&) {
         g.fail_file("skills/pdf-tools/scripts/run.py");
       },
       "1 file(s) did not arrive"},
      {"content differs from the listing",
       [&](FakeGitHubServer& g, FakeCatalogServer&) {
         // The served content no longer matches the file listing; the client counts such a file as
         // one that did not arrive.
         g.tamper_file(manifest_path, kManifest + "x");
       },
       "1 file(s) did not arrive"},
      {"invalid manifest",
       [&](FakeGitHubServer& g, FakeCatalogServer&) {
         g.add_file("acme", "skills", "main", manifest_path, "no front matter\n");
       },
       "invalid skill"},
      {"manifest names another skill",
       [&](FakeGitHubServer& g, FakeCatalogServer&) {
         // The manifest name shell-tools is compared with the requested key after dashes become
         // underscores, as the logged 'shell_tools' shows.
         g.add_file("acme", "skills", "main", manifest_path,
                    "---\nname: shell-tools\ndescription: d\n---\n");
       },
       "the manifest names 'shell_tools', not 'pdf_tools'"},
      {"invalid manifest name",
       [&](FakeGitHubServer& g, FakeCatalogServer&) {
         // The function_name under metadata is checked as a skill name too; a value with path
         // segments is refused.
         g.add_file("acme", "skills", "main", manifest_path,
                    "---\nname: pdf-tools\ndescription: d\nmetadata:\n"
                    "  function_name: 'pdf_tools/../../x'\n---\n");
       },
       "invalid skill name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh servers, so a failed or tampered file cannot leak into the next case.
    // The library folder is shared, so leftovers from one case would fail the checks of the next.
    FakeGitHubServer github;
    github.add_file("acme", "skills", "main", manifest_path, kManifest);
    github.add_file("acme", "skills", "main", "skills/pdf-tools/scripts/run.py", "print(1)\n");
    FakeCatalogServer catalog;
    catalog.set_download("pdf_tools", 200, {{"github_url", kUrl}});
    c.arrange(github, catalog);
    github.start();
    catalog.start();
    DownloadConfig config;
    config.api_base = github.api_base();
    LogCapture log;
    EXPECT_FALSE(
        RemoteCloudCatalog(catalog.origin(), 10.0, config).download("pdf_tools", library_));
    // On failure the captured log is printed, to show which message appeared instead.
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    EXPECT_FALSE(fs::exists(library_ / "pdf-tools"));
    EXPECT_TRUE(stray_files().empty());
  }
}

TEST_F(CloudCatalogTest, ExistingSkillFolderIsNeverReplaced) {
  // A skill of the user's own already occupies the target folder, with a script the download does
  // not have.
  write_skill(library_ / "pdf-tools", "pdf-tools", "mine", {{"scripts/own.py", "mine\n"}});
  LogCapture log;
  EXPECT_FALSE(make_catalog().download("pdf_tools", library_));
  EXPECT_TRUE(log.contains("Remote download error for 'pdf_tools'"));
  EXPECT_EQ(read_file(library_ / "pdf-tools" / "scripts" / "own.py"), "mine\n");
  EXPECT_FALSE(fs::exists(library_ / "pdf-tools" / "scripts" / "run.py"));
  // After the refusal the staging folder exists but is empty, so the staged copy was removed
  // rather than merged.
  EXPECT_TRUE(fs::is_empty(library_staging_dir(library_)));
}

}  // namespace
}  // namespace quorvan::skill
