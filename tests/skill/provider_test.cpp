/*
 * Drives SkillProvider end to end against a fake chat server, a fake catalog server and a fake
 * GitHub server. Each test builds a provider from fresh parts over the library directory named in
 * the config, so skills written to disk before the call are found. Runs go through SkillExecutor
 * with a sandbox whose every run fails, so only plain-text model answers can succeed. A shared
 * fake installer reports chosen entries as missing and records install calls, which lets tests
 * steer the dependency path.
 */
#include "skill/provider/skill_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_manager.hpp"
#include "llm/llm_client.hpp"
#include "sandbox_fixture.hpp"
#include "skill/executor/skill_executor.hpp"
#include "skill/provider/dependency_installer.hpp"
#include "skill/provider/multi_recall.hpp"
#include "skill/store/skill_store.hpp"
#include "skill_library_fixture.hpp"
#include "support/fake_catalog_server.hpp"
#include "support/fake_github_server.hpp"
#include "support/fake_llm_server.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::FakeCatalogServer;
using quorvan::testing::FakeGitHubServer;
using quorvan::testing::FakeLlmServer;
using testing::LogCapture;
using testing::SandboxHome;
using testing::write_skill;
namespace fake = quorvan::testing::fake;

// A sandbox that runs nothing: these tests answer with plain text.
class IdleSandbox : public BaseSandbox {
 public:
  fs::path python_executable() const override { return "python3"; }
  SkillExecutionOutcome run_code(const std::string&, const Skill& skill,
                                 const std::vector<std::string>&, const std::string&,
                                 const CancelToken&) override {
    // Both run entry points fail, so a test that reached code execution would see this error
    // instead of a model answer.
    return {.success = false, .error = "no sandbox here", .skill_name = skill.name};
  }
  SkillExecutionOutcome run(const std::vector<std::string>&, const RunOptions& o) override {
    return {.success = false, .error = "no sandbox here", .skill_name = o.skill_name};
  }
};

// Reports as missing the entries found in absent, in input order; install records each package
// list and returns succeed with an error text when it is false.
class FakeInstaller : public DependencyInstaller {
 public:
  std::vector<std::string> missing(const std::vector<std::string>& entries,
                                   const CancelToken&) override {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (absent.count(e)) out.push_back(e);
    }
    return out;
  }
  std::pair<bool, std::string> install(const std::vector<std::string>& packages,
                                       std::chrono::seconds, const CancelToken&) override {
    installed.push_back(packages);
    return {succeed, succeed ? "" : "resolver failed"};
  }
  std::set<std::string> absent;
  bool succeed = true;
  std::vector<std::vector<std::string>> installed;
};

// The catalog's download reply points here, and provider(true) serves SKILL.md for this path from
// the fake GitHub server.
const std::string kUrl = "https://github.com/acme/skills/tree/main/skills/pdf-tools";

class SkillProviderTest : public ::testing::Test {
 protected:
  // Points the test profile at the fake chat server with a 10 second timeout and reloads the
  // config; save_raw_config returns a value on failure, which fails setup. Retries are off, so a
  // failed chat request is not sent again.
  void SetUp() override {
    server_.start();
    // Chat requests beyond the queued replies are answered with "done".
    server_.set_default_reply(fake::text("done"));
    ASSERT_FALSE(g_config
                     .save_raw_config(fake::with_test_profile(
                         g_config.get_raw_config(), server_.base_url(), {{"timeout", 10}}))
                     .has_value());
    g_config.load();
    client_ = std::make_shared<llm::LLMClient>(&g_config, llm::RetryConfig{.max_retries = 0});
    library_ = g_config.get_skills_path();
  }

  // Each call makes a new store, recall and executor, while the LLM client and installer are
  // shared, so installer state carries across calls within a test. With with_catalog the fake
  // servers are filled and started and a remote catalog is wired in; otherwise parts.catalog stays
  // empty and recall is built with that empty catalog.
  std::unique_ptr<SkillProvider> provider(bool with_catalog = false) {
    SkillProvider::Parts parts;
    parts.store = std::make_shared<SkillStore>(library_);
    if (with_catalog) {
      github_.add_file("acme", "skills", "main", "skills/pdf-tools/SKILL.md",
                       "---\nname: pdf-tools\ndescription: PDF tools\n---\nAnswer briefly.\n");
      github_.start();
      catalog_.set_download("pdf_tools", 200, {{"github_url", kUrl}});
      catalog_.start();
      DownloadConfig config;
      config.api_base = github_.api_base();
      parts.catalog = std::make_shared<RemoteCloudCatalog>(catalog_.origin(), 10.0, config);
    }
    parts.recall = std::make_shared<MultiRecall>(parts.catalog);
    parts.executor = std::make_shared<SkillExecutor>(std::make_shared<IdleSandbox>(), client_);
    parts.llm = client_;
    parts.installer = installer_;
    return std::make_unique<SkillProvider>(std::move(parts));
  }

  SandboxHome home_{false};
  FakeLlmServer server_;
  FakeGitHubServer github_;
  FakeCatalogServer catalog_;
  std::shared_ptr<llm::LLMClient> client_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  fs::path library_;
};

TEST_F(SkillProviderTest, UnknownSkillWithoutCatalogIsNotFound) {
  // With no local skill and no catalog the run fails as not found, and discover lists nothing.
  auto r = provider()->execute("nope", {{"request", "x"}}, std::nullopt, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, SkillStatus::FAILED);
  EXPECT_EQ(r.error_code, SkillErrorCode::SKILL_NOT_FOUND);
  EXPECT_EQ(r.summary, "Skill 'nope' not found");
  EXPECT_TRUE(provider()->discover().empty());
}

TEST_F(SkillProviderTest, KebabNameRunsTheCachedSkill) {
  write_skill(library_ / "get-weather", "get-weather", "Weather");
  server_.enqueue(fake::text("sunny"));
  // The directory and name use dashes, yet skill_name comes back with an underscore; lookup
  // accepts either form, as the next test's get_weather shows.
  auto r = provider()->execute("get-weather", {{"request", "weather in Paris"}}, std::nullopt, {});
  ASSERT_TRUE(r.ok) << r.summary;
  EXPECT_EQ(r.summary, "skill executed");
  EXPECT_EQ(r.output, "sunny");
  EXPECT_EQ(r.skill_name, "get_weather");
  EXPECT_EQ(r.diagnostics["track"], "knowledge");
  // The knowledge track produces only text, so generated_code is empty.
  EXPECT_EQ(r.outputs["generated_code"], "");
}

TEST_F(SkillProviderTest, ParametersWithoutRequestBecomeTheQuery) {
  write_skill(library_ / "get-weather", "get-weather", "Weather");
  // With no request key the parameters are serialized to JSON and sent as the query; the body
  // holds it inside a JSON string, hence the escaped quotes.
  provider()->execute("get_weather", {{"city", "Paris"}}, std::nullopt, {});
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"({\"city\":\"Paris\"})"), std::string::npos);
}

TEST_F(SkillProviderTest, MissingKeysBlockTheRun) {
  quorvan::testing::write_file(
      library_ / "mailer" / "SKILL.md",
      "---\nname: mailer\ndescription: d\nrequired_keys: [ZZ_MAIL_KEY, ZZ_SMTP_KEY]\n---\n");
  // The ZZ_ names are expected to be unset, so the run is blocked before any chat request and the
  // summary lists both keys in declared order.
  auto r = provider()->execute("mailer", {{"request", "x"}}, std::nullopt, {});
  EXPECT_EQ(r.status, SkillStatus::BLOCKED);
  EXPECT_EQ(r.error_code, SkillErrorCode::KEY_MISSING);
  EXPECT_EQ(r.summary, "Missing API keys: ZZ_MAIL_KEY, ZZ_SMTP_KEY");
  EXPECT_TRUE(server_.chat_requests().empty());
}

TEST_F(SkillProviderTest, DependenciesReachTheInstallerInInstallForm) {
  quorvan::testing::write_file(
      library_ / "fetcher" / "SKILL.md",
      "---\nname: fetcher\ndescription: d\nmetadata:\n  dependencies: ['pip:httpx>=0.24', "
      "'py:yaml', 'requests']\n---\n");
  // The pip: prefix is stripped for installing, py:yaml is reported present, and a bare name
  // passes unchanged, giving one install call with two packages.
  installer_->absent = {"pip:httpx>=0.24", "requests"};
  auto r = provider()->execute("fetcher", {{"request", "x"}}, std::nullopt, {});
  EXPECT_TRUE(r.ok) << r.summary;
  ASSERT_EQ(installer_->installed.size(), 1u);
  EXPECT_EQ(installer_->installed[0], (std::vector<std::string>{"httpx>=0.24", "requests"}));

  // A failed install blocks the run; diagnostics keep the entries in their prefixed form, while
  // the suggested command in the summary uses the install form.
  installer_->succeed = false;
  r = provider()->execute("fetcher", {{"request", "x"}}, std::nullopt, {});
  EXPECT_EQ(r.status, SkillStatus::BLOCKED);
  EXPECT_EQ(r.error_code, SkillErrorCode::DEPENDENCY_MISSING);
  EXPECT_EQ(r.diagnostics["error_type"], "dependency_error");
  EXPECT_EQ(r.diagnostics["missing_dependencies"], (ordered_json{"pip:httpx>=0.24", "requests"}));
  EXPECT_TRUE(r.summary.starts_with("Failed to install dependencies: resolver failed"));
  EXPECT_TRUE(r.summary.ends_with(". Run: uv pip install httpx>=0.24 requests")) << r.summary;
}

TEST_F(SkillProviderTest, MissingCommandLineToolsAreReportedNotInstalled) {
  quorvan::testing::write_file(
      library_ / "video" / "SKILL.md",
      "---\nname: video\ndescription: d\nmetadata:\n  dependencies: ['cli:ffmpeg']\n---\n");
  // cli: entries are never handed to the installer; they are reported as missing tools with the
  // prefix removed.
  installer_->absent = {"cli:ffmpeg"};
  auto r = provider()->execute("video", {{"request", "x"}}, std::nullopt, {});
  EXPECT_TRUE(installer_->installed.empty());
  EXPECT_EQ(r.error_code, SkillErrorCode::DEPENDENCY_MISSING);
  EXPECT_NE(r.summary.find("command-line tools are not installed: ffmpeg"), std::string::npos);
}

TEST_F(SkillProviderTest, SearchListsLocalSkillsThenCloudHitsByScore) {
  write_skill(library_ / "beta", "beta");
  write_skill(library_ / "alpha", "alpha");
  // With cloud_only set and no catalog the search is empty although two local skills exist.
  EXPECT_TRUE(provider()->search("x", 5, true, {}).empty());  // cloud only, no catalog

  // alpha appears both locally and in the cloud results; only the local entry is kept.
  catalog_.set_search(200, {{"results",
                             {{{"name", "low"}, {"score", 0.2}},
                              {{"name", "alpha"}, {"score", 0.99}},
                              {{"name", "high"}, {"score", 0.8}}}}});
  auto p = provider(true);
  std::vector<std::string> names;
  std::vector<std::string> sources;
  // Even with a limit of 1 all four come back: local skills sorted by name, then cloud hits by
  // descending score.
  for (const auto& m : p->search("x", 1, false, {})) {
    names.push_back(m.name);
    sources.push_back(m.governance.source);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "high", "low"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"local", "local", "cloud", "cloud"}));
  for (const auto& m : p->search("x", 5, true, {})) EXPECT_EQ(m.governance.source, "cloud");
}

TEST_F(SkillProviderTest, CloudSkillIsDownloadedOnceAndSaysWhereItCameFrom) {
  auto p = provider(true);
  // Two concurrent runs of the same uncached cloud skill; the catalog must receive a single
  // download request.
  std::vector<SkillExecutionResponse> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = p->execute("pdf_tools", {{"request", "summarise"}}, std::nullopt, {});
    });
  }
  for (auto& t : threads) t.join();
  int downloads = 0;
  for (const auto& r : catalog_.requests()) downloads += r.path == "/api/v1/download";
  EXPECT_EQ(downloads, 1);
  int told = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok) << r.summary;
    const std::string out = r.output.get<std::string>();
    if (out.starts_with("Skill 'pdf_tools' was downloaded from " + kUrl)) ++told;
  }
  // Only one run's output starts with the source URL; the other finds the skill already installed.
  EXPECT_EQ(told, 1);  // only the run that fetched it
  // The skill is saved under its SKILL.md name with a dash, while execute asked for pdf_tools.
  EXPECT_TRUE(fs::exists(library_ / "pdf-tools" / "SKILL.md"));
  EXPECT_TRUE(p->store()->find_by_name("pdf-tools"));
}

TEST_F(SkillProviderTest, RemoveAndRefreshGoThroughTheStore) {
  auto p = provider();
  write_skill(library_ / "late", "late");
  // refresh_from_disk counts the skill written after the provider was built, and remove_skill
  // deletes its directory from the library.
  EXPECT_EQ(p->refresh_from_disk(), 1);
  EXPECT_EQ(p->discover().size(), 1u);
  EXPECT_TRUE(p->remove_skill("late"));
  EXPECT_FALSE(fs::exists(library_ / "late"));
  EXPECT_TRUE(p->list_skills().empty());
}

}  // namespace
}  // namespace quorvan::skill
