#include "config/profile_usable.hpp"

#include <gtest/gtest.h>

namespace quorvan::config {
namespace {

TEST(ProfileUsableTest, KeyLocalProviderOrLoopbackServer) {
  const struct {
    const char* model;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    bool usable;
  } rows[] = {
      {"openai/gpt-4o-mini", std::string(""), std::nullopt, false},
      {"openai/gpt-4o-mini", std::string("   "), std::nullopt, false},
      {"openai/gpt-4o-mini", std::nullopt, std::string("https://api.moonshot.cn/v1"), false},
      // A host name that merely contains a loopback word is not this machine.
      {"openai/m", std::nullopt, std::string("https://localhost.example.com/v1"), false},
      {"openai/m", std::nullopt, std::string("https://mylocalhost.example/v1"), false},
      {"openai/gpt-4o-mini", std::string("sk-1"), std::nullopt, true},
      {"local/qwen", std::nullopt, std::nullopt, true},
      {"openai/m", std::nullopt, std::string("http://127.0.0.1:8000/v1"), true},
      {"openai/m", std::nullopt, std::string("HTTP://LOCALHOST:8080/v1"), true},
      {"openai/m", std::nullopt, std::string("http://[::1]:8080/v1"), true},
      {"openai/m", std::nullopt, std::string("http://127.0.0.1.nip.example/v1"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + row.base_url.value_or("-"));
    LLMProfile profile;
    profile.model = row.model;
    profile.api_key = row.api_key;
    profile.base_url = row.base_url;
    EXPECT_EQ(profile_usable(profile), row.usable);
  }
}

}  // namespace
}  // namespace quorvan::config
