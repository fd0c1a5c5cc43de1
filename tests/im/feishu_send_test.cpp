// What `quorvan feishu send` may print: the credentials hidden in every
// form they come back in, ordinary text untouched.
#include <gtest/gtest.h>

#include "im/feishu_send.hpp"

namespace quorvan::im {
namespace {

TEST(FeishuRedaction, HidesTheSecretAndTokensAndLeavesOrdinaryTextAlone) {
  const std::string secret = "Zx9\"secret\\ABC";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"invalid app secret " + secret, "invalid app secret ***"},
      {R"({"app_secret":"Zx9\"secret\\ABC"})", R"({"app_secret":"***"})"},
      {R"({"code":0,"tenant_access_token":"t-g1044ghJRUIJJ5ELPPNJN2","expire":7200})",
       R"({"code":0,"tenant_access_token":"***","expire":7200})"},
      {"app_access_token=a-short&x=1", "app_access_token=***&x=1"},
      {"Authorization: Bearer t-abc", "Authorization: Bearer ***"},
      {"token u-0123456789abcdefXYZ expired", "token *** expired"},
      // Look-alikes that hold no credential.
      {"send failed: 230002 Bot is not in the chat", "send failed: 230002 Bot is not in the chat"},
      {"a t-shirt for the token bearer", "a t-shirt for the token bearer"},
      {"om_sent1", "om_sent1"},
      {"Feishu credentials are missing: set im.feishu.app_secret",
       "Feishu credentials are missing: set im.feishu.app_secret"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_feishu_secrets(c.text, secret), c.expected) << c.text;
  // A secret too short to search for leaves words that contain it alone.
  EXPECT_EQ(redact_feishu_secrets("sending", "s"), "sending");
}

}  // namespace
}  // namespace quorvan::im
