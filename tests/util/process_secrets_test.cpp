#include "util/process_secrets.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <string>

#include "util/subprocess.hpp"

namespace quorvan {
namespace {

TEST(ProcessSecrets, SecretEntries) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"OPENAI_API_KEY", "k", true},
      {"QUORVAN_FEISHU_APP_SECRET", "s", true},
      {"GITHUB_TOKEN", "t", true},
      {"db_password", "p", true},
      {"HTTPS_PROXY", "http://user:pw@proxy:8080", true},
      {"all_proxy", "socks5://u:p@h:1", true},
      // Look-alikes that must pass.
      {"HTTPS_PROXY", "http://proxy:8080", false},
      {"HTTP_PROXY", "http://proxy:8080/a@b", false},
      {"QUORVAN_PACKAGED", "1", false},
      {"KEYBOARD", "us", true},  // names with KEY are treated as secret: on the safe side
      {"PATH", "/usr/bin", false},
  };
  for (const auto& [name, value, secret] : cases) {
    EXPECT_EQ(is_secret_env_entry(name, value), secret) << name << "=" << value;
  }
}

// A child started with a secret in its initial environment protects itself;
// its /proc/<pid>/environ then no longer holds the value while getenv still
// returns it. Runs in a child so that this test process keeps its own state.
TEST(ProcessSecrets, InitialEnvironmentBlockIsBlanked) {
  SubprocessOptions options;
  options.env = Environment{{"QV_SAMPLE_API_KEY", "hunter2-value"}, {"PLAIN", "visible-value"}};
  // The test binary itself, re-entered through a filter that only runs the helper.
  const auto r = run_subprocess({"/proc/self/exe", "--gtest_filter=ProcessSecrets.DISABLED_Helper",
                                 "--gtest_also_run_disabled_tests"},
                                options);
  EXPECT_NE(r.stdout_text.find("getenv=hunter2-value"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("environ-has-secret=0"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("environ-has-plain=1"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("dumpable=0"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("later=set-later"), std::string::npos) << r.stdout_text;
}

TEST(ProcessSecrets, DISABLED_Helper) {
  // A secret set by the program itself before protection (not in the initial
  // block) keeps its value.
  ::setenv("QV_LATER_TOKEN", "set-later", 1);
  protect_process();
  std::string block;
  if (FILE* f = std::fopen("/proc/self/environ", "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) block.append(buffer, n);
    std::fclose(f);
  }
  const char* value = std::getenv("QV_SAMPLE_API_KEY");
  std::printf("getenv=%s\n", value ? value : "");
  std::printf("environ-has-secret=%d\n", block.find("hunter2") != std::string::npos);
  std::printf("environ-has-plain=%d\n", block.find("visible-value") != std::string::npos);
  const char* later = std::getenv("QV_LATER_TOKEN");
  std::printf("later=%s\n", later ? later : "");
  std::printf("dumpable=%d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
}

}  // namespace
}  // namespace quorvan
