/*
 * Tests extract_json, which finds the JSON object in a model answer, and JsonExtractError, which
 * it throws when it cannot. Each table row is checked through the compact re-dump of the result.
 * Cases cover bare objects, fenced blocks with any letter case in the tag, a json fence chosen
 * after a non-json one, and prose around an object. Failures come in two kinds: a "No JSON object
 * found" message quoting the trimmed input cut to 200 characters, and parse errors from several
 * objects, trailing commas or single quotes.
 */
#include "agent/phases/extract_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::agent {
namespace {

TEST(ExtractJson, ReadsTheObjectOfAnAnswer) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"  \n{\"a\": [1, 2]}\n ", R"({"a":[1,2]})"},
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {"Here you go:\n```\n{\"a\": {\"b\": 2}}\n```\nDone.", R"({"a":{"b":2}})"},
      {"```json {\"a\":\"x\"}``` and later {\"b\":2}", R"({"a":"x"})"},
      {"```python\nprint(1)\n``` then ```json\n{\"c\":3}\n```", R"({"c":3})"},
      {"```JSON\n{\"a\":1}\n```", R"({"a":1})"},
      {"Sure! The answer is {\"mode\": \"direct\"} — hope it helps.", R"({"mode":"direct"})"},
      {"{\"t\": \"中文 ✓\"}", R"({"t":"中文 ✓"})"},
  };
  for (const auto& c : cases) {
    // The input is streamed into the failure so a wrong row in the table can be identified.
    EXPECT_EQ(dump_compact(extract_json(c.text)), c.expected) << c.text;
  }
}

TEST(ExtractJson, FailsWithoutAnObjectOrOnInvalidJson) {
  struct Case {
    std::string text;
    std::string message;  // expected message start; "" for a parse error
  };
  // A 300-character input shows the quoted text in the message is cut to its first 200 characters.
  const std::string long_prose(300, 'z');
  const Case cases[] = {
      {"no json here", "No JSON object found in: no json here"},
      {"", "No JSON object found in: "},
      {"  } backwards {  ", "No JSON object found in: } backwards {"},
      {long_prose, "No JSON object found in: " + long_prose.substr(0, 200)},
      {"{\"a\":1}\n{\"b\":2}", ""},
      {"Options: {\"a\":1} or {\"b\":2}", ""},
      {"{\"a\":1,}", ""},
      {"```json\n{\"a\":1,}\n```\n{\"b\":2}", ""},  // no later candidate is tried
      {"{'a': 1}", ""},
  };
  for (const auto& c : cases) {
    try {
      extract_json(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const JsonExtractError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      } else {
        // An empty expected message only proves the error came from parsing, not from finding no
        // object.
        EXPECT_EQ(std::string(e.what()).find("No JSON object"), std::string::npos) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace quorvan::agent
