// Reading tool results and text answers: error categories, HTTP client
// errors, fenced code and the not-relevant marker.
#include <gtest/gtest.h>

#include "skill/executor/tool_result.hpp"

namespace quorvan::skill {
namespace {

// Each case pairs a tool and its output with the expected category, or none. In these cases a
// category comes only from an ERR: prefix, an EXIT CODE header or a traceback at the start of
// stdout. A file listing, a search hit or plain successful output holding the same words gets
// none.
TEST(ExecutorResults, ClassifiesErrorTextsOnly) {
  const char* kTraceback = "STDOUT:\nTraceback (most recent call last):\n  File \"t.py\", line 3\n";
  const struct {
    const char* tool;
    std::string text;
    std::optional<ErrorType> type;
  } cases[] = {
      {"bash", "ERR: Command timed out after 300s. If starting a server...", ErrorType::TIMEOUT},
      {"bash", "ERR: request timeout", ErrorType::TIMEOUT},
      {"read_file", "ERR: read_file failed: Permission denied", ErrorType::PERMISSION_DENIED},
      {"read_file", "ERR: File not found: a.txt", ErrorType::EXECUTION_ERROR},
      {"bash", "EXIT CODE: 127\nSTDOUT:\n\nSTDERR:\nbash: foo: command not found",
       ErrorType::RESOURCE_MISSING},
      {"bash", "EXIT CODE: 1\nSTDOUT:\n\nSTDERR:\nrm: cannot remove 'x': Permission denied",
       ErrorType::PERMISSION_DENIED},
      {"bash", "EXIT CODE: 1\nSTDERR:\ncat: x: No such file or directory",
       ErrorType::RESOURCE_MISSING},
      {"bash", "EXIT CODE: 6\nSTDERR:\ncurl: Temporary failure in name resolution",
       ErrorType::UNAVAILABLE},
      {"bash", "EXIT CODE: 1\nSTDERR:\ndial tcp: lookup x: no such host", ErrorType::UNAVAILABLE},
      {"bash", "  exit code: 2\nSTDOUT:\nbad", ErrorType::EXECUTION_ERROR},
      {"bash", "EXIT CODE: 2\nSTDERR:\nerror: missing required argument --name",
       ErrorType::EXECUTION_ERROR},
      // A traceback in the output of a command that exited 0.
      {"bash", std::string(kTraceback) + "ValueError: missing required parameter 'x'",
       ErrorType::INPUT_REQUIRED},
      {"bash", std::string(kTraceback) + "ValueError: invalid input: expected a number",
       ErrorType::INPUT_INVALID},
      {"bash", std::string(kTraceback) + "ZeroDivisionError: division by zero",
       ErrorType::EXECUTION_ERROR},
      // What tools returned successfully is never an error, whatever it says.
      {"bash", "STDOUT:\nMissing required argument --name", std::nullopt},
      {"bash", "STDOUT:\nInvalid input: expected a number", std::nullopt},
      {"read_file",
       "--- File: notes.txt (Lines 1 to 1 of 1) ---\n    1 | error: missing required argument "
       "--name",
       std::nullopt},
      {"read_file",
       "--- File: log.txt (Lines 1 to 1 of 1) ---\n    1 | Traceback (most recent call last):",
       std::nullopt},
      {"fetch_webpage", "--- Source: http://x ---\nInvalid input is rejected by the form.",
       std::nullopt},
      {"grep", "notes.txt:3: required parameter 'x' was missing", std::nullopt},
      {"list_dir", "Directory Tree for: /w\n  invalid_input_cases/", std::nullopt},
      {"search_web", "Missing required fields are reported as invalid input.", std::nullopt},
      {"bash", "STDOUT:\nall good", std::nullopt},
      {"file_create", "SUCCESS: Created file a.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Within an EXIT CODE result the stderr text picks the category. "command not found" and "No
    // such file" give RESOURCE_MISSING, name-resolution failures give UNAVAILABLE, and "Permission
    // denied" gives PERMISSION_DENIED. The other texts here give EXECUTION_ERROR, as does an ERR:
    // "File not found".
    auto failure = classify_tool_result(c.tool, c.text);
    ASSERT_EQ(failure.has_value(), c.type.has_value());
    if (!failure) continue;
    EXPECT_EQ(failure->type, *c.type);
    // The detail records which tool failed next to the message.
    EXPECT_EQ(failure->detail["tool"], c.tool);
    // The message is the whole text, except that the one indented case loses its two leading
    // blanks; its header is still recognised despite those blanks and the lower case.
    EXPECT_EQ(failure->detail["message"], c.text.substr(c.text[0] == ' ' ? 2 : 0));
  }
}

TEST(ExecutorResults, RecognisesNonFatalHttpErrors) {
  // Only the client-error wording of a 4xx failure counts. A 503 server error does not, and
  // neither does text that merely mentions a client error.
  EXPECT_TRUE(is_nonfatal_http_error("EXIT CODE: 1\nHTTP Error: Client error '404 Not Found'"));
  EXPECT_FALSE(is_nonfatal_http_error("HTTP Error 503: Service Unavailable"));
  EXPECT_FALSE(is_nonfatal_http_error("client error only"));
}

TEST(ExecutorResults, ExtractsFencedCode) {
  EXPECT_FALSE(extract_fenced_code("plain text"));
  // A fence with nothing inside gives no code.
  EXPECT_FALSE(extract_fenced_code("```python\n```"));
  EXPECT_EQ(*extract_fenced_code("Do this:\n```python\nprint(1)\n\nprint(2)\n```\ntail"),
            "print(1)\n\nprint(2)");
  // Several fenced blocks, even an indented one tagged py, are joined with a newline, and the text
  // between them is dropped.
  EXPECT_EQ(*extract_fenced_code("```\na\n```\nmid\n  ```py\nb\n```"), "a\nb");
  // An unclosed fence takes everything up to the end of the text.
  EXPECT_EQ(*extract_fenced_code("```\nunclosed\nlines"), "unclosed\nlines");
}

TEST(ExecutorResults, NotRelevantMarkerOnlyAtTheVeryStart) {
  // The reason is trimmed on both sides, and the bare marker gives an empty reason rather than
  // none.
  EXPECT_EQ(*not_relevant_reason("[NOT_RELEVANT]  not a pdf task \n"), "not a pdf task");
  EXPECT_EQ(*not_relevant_reason("[NOT_RELEVANT]"), "");
  EXPECT_FALSE(not_relevant_reason(" [NOT_RELEVANT] x"));
  EXPECT_FALSE(not_relevant_reason("Answer [NOT_RELEVANT]"));
}

}  // namespace
}  // namespace quorvan::skill
