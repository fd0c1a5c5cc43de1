// Tool-card texts: result formatting, the two previews, the error decision
// and the bubble widths.
#include "gui/controllers/tool_result_view.hpp"

#include <gtest/gtest.h>

#include "gui/i18n/i18n.hpp"

namespace quorvan::gui {
namespace {

// Builds a list of `count` objects named s1 to sN; for example, named(3) gives three objects named
// s1, s2 and s3.
ordered_json named(int count) {
  ordered_json list = ordered_json::array();
  for (int i = 1; i <= count; ++i) list.push_back({{"name", "s" + std::to_string(i)}});
  return list;
}

// Table of results with their expected text and parsed flag. A non-string result is dumped without
// parsing, blank text gives an empty string, and text that is not JSON passes through. Output of
// 300 characters is cut to 240 plus "...". Seven named items list the first five, and seven keys
// list the first six. A status is trimmed and lowercased. Some tool names have their own default
// texts.
TEST(ToolResultView, FormatsResults) {
  const std::string long_output(300, 'x');
  ordered_json seven_keys = ordered_json::object();
  for (int i = 1; i <= 7; ++i) seven_keys["k" + std::to_string(i)] = i;
  struct Case {
    const char* label;
    ordered_json result;
    std::string tool;
    std::string text;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"not text", ordered_json{{"a", 1}}, "x", R"({"a": 1})", false},
      {"blank", "   ", "x", "", false},
      {"not json", "plain words", "x", "plain words", false},
      {"json list", "[1, 2]", "x", "[1, 2]", true},
      {"summary", R"({"summary":" Saved it ","output":"Saved it"})", "x", "Saved it", true},
      {"generic summary kept for other tools",
       R"({"summary":"Skill executed","output":"the output"})", "x", "Skill executed\nthe output",
       true},
      {"long output cut", ordered_json{{"output", long_output}}.dump(), "x",
       std::string(240, 'x') + "...", true},
      {"seven named items", ordered_json{{"output", named(7)}}.dump(), "x",
       "共 7 项：s1、s2、s3、s4、s5 ...", true},
      {"plain list", R"({"output":[1,2,3]})", "x", "共 3 项", true},
      {"object keys", ordered_json{{"output", seven_keys}}.dump(), "x",
       "输出字段：k1、k2、k3、k4、k5、k6 ...", true},
      {"error code", R"({"status":"FAILED","error_code":"E42"})", "x",
       t("chat.error_code", std::nullopt, {{"code", "E42"}}), true},
      {"status only", R"({"status":" OK "})", "x", "status=ok", true},
      {"nothing", "{}", "x", t("chat.execution_complete"), true},
      {"read_skill without name", R"({"summary":"skill document loaded"})", "read_skill",
       "已读取技能文档", true},
      {"skill_list default", R"({"output":"none"})", "skill_list", "技能列表已加载\nnone", true},
      {"skill_install default", "{}", "skill_install", "技能安装已完成", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The tool name is passed along because it selects the tool-specific wording, as in the
    // read_skill and skill_install cases.
    const auto formatted = format_tool_result(c.result, c.tool);
    EXPECT_EQ(formatted.text, c.text);
    EXPECT_EQ(formatted.parsed, c.parsed);
  }
}

// The manifest gives the name and description from its header block, with the description's spaces
// trimmed. The title comes from the single-# heading even though a ## heading comes first.
// Required inputs are joined into one list.
TEST(ToolResultView, SkillDocumentAndListPreviews) {
  const std::string manifest =
      "---\nname: pdf\ndescription:   Make PDF files\n---\n## Usage\n# PDF tools\n"
      "inputs:\n  required:\n  - path\n  - title\nother: 1\n";
  const auto formatted = format_tool_result(
      ordered_json{
          {"summary", "Skill document loaded"}, {"skill_name", "pdf"}, {"output", manifest}}
          .dump(),
      "read_skill");
  EXPECT_EQ(formatted.text,
            "已读取技能文档：pdf\n" + t("chat.skill_name", std::nullopt, {{"name", "pdf"}}) + "\n" +
                t("chat.skill_desc", std::nullopt, {{"desc", "Make PDF files"}}) + "\n" +
                t("chat.skill_title", std::nullopt, {{"title", "PDF tools"}}) + "\n" +
                t("chat.required_params", std::nullopt, {{"params", "path、title"}}));
  // Nothing recognisable: the start of the text.
  EXPECT_EQ(manifest_preview(std::string(230, 'a')), std::string(220, 'a') + "...");
  // Short text with no recognisable fields is returned trimmed and uncut.
  EXPECT_EQ(manifest_preview("  short text  "), "short text");
  // A long description is cut at 140 characters.
  EXPECT_EQ(manifest_preview("description: " + std::string(150, 'd')),
            t("chat.skill_desc", std::nullopt, {{"desc", std::string(140, 'd') + "..."}}));

  // Nine skills: the count line, then the first eight names followed by " ...".
  EXPECT_EQ(
      skill_list_preview(named(9)),
      t("chat.skill_count", std::nullopt, {{"count", "9"}}) + "\n" +
          t("chat.skill_name", std::nullopt, {{"name", "s1、s2、s3、s4、s5、s6、s7、s8 ..."}}));
  // An empty list gives only the count line, with no names line.
  EXPECT_EQ(skill_list_preview(ordered_json::array()),
            t("chat.skill_count", std::nullopt, {{"count", "0"}}));
}

// Arguments are written in insertion order with ", " and ": " separators and unescaped non-ASCII
// text. A 300-character value is cut so that the whole text is 220 characters. The bubble width is
// 700 with no window width and 600 for a width of 1000.
TEST(ToolResultView, ArgumentsAndWidths) {
  EXPECT_EQ(tool_arguments_text(ordered_json{{"query", "天气"}, {"k", 3}}),
            R"({"query": "天气", "k": 3})");
  EXPECT_EQ(tool_arguments_text(ordered_json{{"text", std::string(300, 'a')}}).size(), 220u);
  EXPECT_EQ(user_bubble_width(std::nullopt), 700);
  EXPECT_EQ(user_bubble_width(1000), 600);
}

}  // namespace
}  // namespace quorvan::gui
