/*
 * Checks the update URL helpers against tables of cases. refuse_url returns a value when it
 * refuses a URL and an empty optional when it allows one. url_extension takes the extension from
 * the path alone, with a fallback. with_query appends encoded pairs to a URL that already has a
 * query.
 */
#include <gtest/gtest.h>

#include "update/url_policy.hpp"

namespace quorvan::update {
namespace {

TEST(UrlPolicyTest, HttpsAnywherePlainHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/check", true},
      {"HTTPS://updates.example.com/p.tar.gz", true},
      {"http://127.0.0.1:8080/check", true},
      {"http://127.5.6.7/check", true},
      {"http://localhost:9/check", true},
      {"http://[::1]:9/check", true},
      {"http://updates.example.com/check", false},
      {"http://127.0.0.1.example.com/check", false},
      {"http://10.0.0.1/check", false},
      {"ftp://127.0.0.1/p.tar.gz", false},
      {"file:///etc/passwd", false},
      {"updates.example.com/check", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A URL counts as allowed when refuse_url returns an empty optional. The URL is streamed into
    // the failure message so a failing row names itself.
    EXPECT_EQ(!refuse_url(c.url).has_value(), c.allowed) << c.url;
  }
}

TEST(UrlPolicyTest, ExtensionFromThePathOnly) {
  struct Case {
    const char* url;
    const char* extension;
  };
  const Case cases[] = {
      {"https://h/p/quorvan-2.0.tar.gz?token=1#x", ".tar.gz"},
      {"https://h/p/Quorvan.AppImage", ".AppImage"},
      {"https://h/p/quorvan.deb?name=x.zip", ".deb"},
      {"https://h/p/quorvan", ".tar.gz"},
      {"https://h/p.d/quorvan", ".tar.gz"},
      {"https://h/p/quorvan.t%2Fgz", ".tar.gz"},
      {"https://h/", ".tar.gz"},
  };
  for (const auto& c : cases) {
    // The second argument is the fallback. It is expected when the last path segment has no dot,
    // when the dot is only in a folder name, when the extension holds a percent escape, and when
    // the path is empty.
    EXPECT_EQ(url_extension(c.url, ".tar.gz"), c.extension) << c.url;
  }
}

TEST(UrlPolicyTest, QueryParametersAreAppendedEncoded) {
  // The existing k=1 is kept and new pairs join with '&'. In the expected text '+' becomes %2b and
  // the space becomes '+', so each value decodes back unchanged.
  EXPECT_EQ(with_query("https://h/check?k=1", {{"current_version", "1.0+a b"}, {"arch", "x86_64"}}),
            "https://h/check?k=1&current_version=1.0%2ba+b&arch=x86_64");
}

}  // namespace
}  // namespace quorvan::update
