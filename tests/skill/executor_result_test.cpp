// Reading tool results and text answers: error categories, HTTP client
// errors, fenced code and the not-relevant marker.
#include <gtest/gtest.h>

#include "skill/executor/tool_result.hpp"

namespace quorvan::skill {
namespace {

TEST(ExecutorResults, ClassifiesToolResults) {
  const struct {
    const char* text;
    std::optional<ErrorType> type;
  } cases[] = {
      {"ERR: Command timed out after 300s. If starting a server...", ErrorType::TIMEOUT},
      {"ERR: request timeout", ErrorType::TIMEOUT},
      {"ERR: read_file failed: Permission denied", ErrorType::PERMISSION_DENIED},
      {"ERR: File not found: a.txt", ErrorType::EXECUTION_ERROR},
      {"EXIT CODE: 127\nSTDOUT:\n\nSTDERR:\nbash: foo: command not found",
       ErrorType::RESOURCE_MISSING},
      {"EXIT CODE: 1\nSTDOUT:\n\nSTDERR:\nrm: cannot remove 'x': Permission denied",
       ErrorType::PERMISSION_DENIED},
      {"EXIT CODE: 1\nSTDERR:\ncat: x: No such file or directory", ErrorType::RESOURCE_MISSING},
      {"EXIT CODE: 6\nSTDERR:\ncurl: Temporary failure in name resolution", ErrorType::UNAVAILABLE},
      {"EXIT CODE: 1\nSTDERR:\ndial tcp: lookup x: no such host", ErrorType::UNAVAILABLE},
      {"  exit code: 2\nSTDOUT:\nbad", ErrorType::EXECUTION_ERROR},
      {"STDOUT:\nMissing required argument --name", ErrorType::INPUT_REQUIRED},
      {"STDOUT:\nrequired parameter 'x'", ErrorType::INPUT_REQUIRED},
      {"STDOUT:\nInvalid input: expected a number", ErrorType::INPUT_INVALID},
      {"STDOUT:\nall good", std::nullopt},
      {"SUCCESS: Created file a.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto failure = classify_tool_result("bash", c.text);
    ASSERT_EQ(failure.has_value(), c.type.has_value());
    if (!failure) continue;
    EXPECT_EQ(failure->type, *c.type);
    EXPECT_EQ(failure->detail["tool"], "bash");
    EXPECT_EQ(failure->detail["message"], std::string(c.text).substr(c.text[0] == ' ' ? 2 : 0));
  }
}

TEST(ExecutorResults, RecognisesNonFatalHttpErrors) {
  EXPECT_TRUE(is_nonfatal_http_error("EXIT CODE: 1\nHTTP Error: Client error '404 Not Found'"));
  EXPECT_FALSE(is_nonfatal_http_error("HTTP Error 503: Service Unavailable"));
  EXPECT_FALSE(is_nonfatal_http_error("client error only"));
}

TEST(ExecutorResults, ExtractsFencedCode) {
  EXPECT_FALSE(extract_fenced_code("plain text"));
  EXPECT_FALSE(extract_fenced_code("```python\n```"));
  EXPECT_EQ(*extract_fenced_code("Do this:\n```python\nprint(1)\n\nprint(2)\n```\ntail"),
            "print(1)\n\nprint(2)");
  EXPECT_EQ(*extract_fenced_code("```\na\n```\nmid\n  ```py\nb\n```"), "a\nb");
  EXPECT_EQ(*extract_fenced_code("```\nunclosed\nlines"), "unclosed\nlines");
}

TEST(ExecutorResults, NotRelevantMarkerOnlyAtTheVeryStart) {
  EXPECT_EQ(*not_relevant_reason("[NOT_RELEVANT]  not a pdf task \n"), "not a pdf task");
  EXPECT_EQ(*not_relevant_reason("[NOT_RELEVANT]"), "");
  EXPECT_FALSE(not_relevant_reason(" [NOT_RELEVANT] x"));
  EXPECT_FALSE(not_relevant_reason("Answer [NOT_RELEVANT]"));
}

}  // namespace
}  // namespace quorvan::skill
