// Readers of outside input on hostile shapes: each row once crashed the
// process (recursion per nesting level, or regex backtracking) and runs here on
// a thread with a 1 MiB stack, so that it fails wherever the default stack is
// larger. Next to each hostile row stands a harmless look-alike.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/phases/extract_json.hpp"
#include "llm/tool_args.hpp"
#include "skill/executor/execute_prompt.hpp"
#include "skill/tools/web_tools.hpp"
#include "support/small_stack.hpp"
#include "util/json_bounds.hpp"
#include "util/json_util.hpp"

namespace quorvan {
namespace {

// reserve sizes the buffer once, which matters for the 100000-piece inputs below.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives `depth` nested empty arrays, e.g. 3 gives "[[[]]]".
std::string nested_array(std::size_t depth) {
  return repeat("[", depth) + repeat("]", depth);
}

// {"a":{"a":...{"a":1}...}} with `depth` objects.
std::string nested_object(std::size_t depth) {
  return repeat("{\"a\":", depth) + "1" + repeat("}", depth);
}

// name becomes the test-name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P, so
// it may hold only letters, digits and underscores.
struct HostileRow {
  const char* name;
  std::function<void()> check;
};

class HostileInput : public ::testing::TestWithParam<HostileRow> {};

TEST_P(HostileInput, HoldsOnASmallStack) {
  testing::run_on_small_stack(GetParam().check);
}

const HostileRow kRows[] = {
    {"html_50000_nested_divs",
     [] {
       const std::string page = repeat("<div>", 50000) + "deep" + repeat("</div>", 50000);
       // 50000 nested divs with no other markup reduce to the bare text.
       EXPECT_EQ(skill::html_to_markdown(page), "deep");
     }},
    {"html_deep_quotes_lists_tables_code",
     [] {
       // Each opener is repeated 10000 times with no closing tags. Only the text surviving and the
       // output staying under 2,000,000 characters are required, not an exact rendering.
       for (const char* open : {"<blockquote>", "<ul><li>", "<table><tr><td>", "<b>", "<pre>"}) {
         const std::string page = repeat(open, 10000) + "x<br>y";
         const std::string markdown = skill::html_to_markdown(page);
         EXPECT_NE(markdown.find('x'), std::string::npos) << open;
         EXPECT_LT(markdown.size(), 2'000'000u) << open;
       }
     }},
    {"html_flattened_below_the_parse_cap_keeps_text",
     [] {
       // 600 nested sections: the deepest tags are dropped before parsing, the
       // text and the shallow structure stay.
       const std::string page = "<h1>T</h1>" + repeat("<section>", 600) + "<b>x</b>y" +
                                repeat("</section>", 600) + "<ul><li>after</li></ul>";
       // The heading and the trailing list render normally. The bold text inside the dropped depth
       // becomes plain "xy".
       EXPECT_EQ(skill::html_to_markdown(page), "# T\n\nxy\n\n* after");
     }},
    {"html_shallow_lookalike",
     [] {
       // At normal depth the exact Markdown is checked: a quote prefix, a "*" list item, and a
       // table with its header separator row.
       EXPECT_EQ(skill::html_to_markdown("<div><blockquote><p>a</p></blockquote><ul><li>b</li>"
                                         "</ul><table><tr><td>c</td></tr></table></div>"),
                 "> a\n\n* b\n\n| c |\n| --- |");
     }},
    {"repair_comma_then_50000_blanks",
     [] {
       // A trailing comma followed by 50000 spaces is removed without a blow-up. The second call
       // shows single quotes and trailing commas at two levels being repaired.
       const std::string args = "{\"a\": 1," + std::string(50000, ' ') + "}";
       EXPECT_EQ(llm::repair_tool_arguments(args), ordered_json({{"a", 1}}));
       EXPECT_EQ(llm::repair_tool_arguments("{'a': [1,2], 'b': {'c': 3,\n}, }"),
                 ordered_json::parse(R"({"a": [1,2], "b": {"c": 3}})"));
     }},
    {"tool_arguments_nested_10000_and_100000",
     [] {
       // Both parsers must throw the same depth message at 10000 and at 100000 levels, and any
       // return without a throw is a failure.
       for (std::size_t depth : {10000u, 100000u}) {
         const std::string args = "{\"x\":" + nested_array(depth) + "}";
         for (auto parse : {&llm::repair_tool_arguments, &llm::parse_streamed_arguments}) {
           try {
             parse(args);
             ADD_FAILURE() << "accepted depth " << depth;
           } catch (const std::runtime_error& e) {
             EXPECT_STREQ(e.what(), "tool arguments are nested more than 64 levels deep");
           }
         }
       }
     }},
    {"tool_arguments_64_deep_lookalike",
     [] {
       // The limit is inclusive: 64 nested objects parse and measure 64, and 65 throw.
       const std::string args = nested_object(64);
       EXPECT_EQ(json_depth(llm::repair_tool_arguments(args)), 64u);
       EXPECT_EQ(json_depth(llm::parse_streamed_arguments(args)), 64u);
       EXPECT_THROW(llm::parse_streamed_arguments(nested_object(65)), std::runtime_error);
     }},
    {"tool_calls_with_deep_object_arguments_dropped",
     [] {
       // Of the two calls, the one whose arguments are 100 levels deep is dropped and the flat one
       // is kept.
       ordered_json deep = ordered_json::parse(nested_object(100));
       ordered_json calls = ordered_json::array(
           {{{"id", "1"}, {"function", {{"name", "deep"}, {"arguments", deep}}}},
            {{"id", "2"}, {"function", {{"name", "flat"}, {"arguments", {{"a", 1}}}}}}});
       auto parsed = llm::parse_tool_calls(calls);
       ASSERT_EQ(parsed.size(), 1u);
       EXPECT_EQ(parsed[0].name, "flat");
     }},
    {"parameter_section_capped",
     [] {
       // 20000 small items overflow the prompt budget. The section may exceed
       // PARAMETER_PROMPT_CHARS by less than 200 characters and must carry the cut note.
       ordered_json wide = ordered_json::object();
       ordered_json list = ordered_json::array();
       for (int i = 0; i < 20000; ++i) list.push_back({{"k", i}});
       wide["items"] = list;
       const std::string section = skill::build_parameter_section(wide);
       EXPECT_LT(section.size(), skill::PARAMETER_PROMPT_CHARS + 200);
       EXPECT_NE(section.find("parameters cut at 20000 characters"), std::string::npos);
       ordered_json deep = ordered_json::parse(nested_object(65));
       EXPECT_NE(skill::build_parameter_section(deep).find("nested more than 64 levels"),
                 std::string::npos);
       // A small object comes out as a fixed section: a separator, a heading and the JSON indented
       // by two spaces.
       EXPECT_EQ(skill::build_parameter_section({{"a", 1}}),
                 "\n---\n\n## Skill Parameters (Structured)\n```json\n{\n  \"a\": 1\n}\n```\n");
     }},
    {"json_reader_100000_deep",
     [] {
       const std::string text = "{\n\"a\":\n" + nested_array(100000) + "}";
       try {
         parse_json_text(text, "config.json");
         ADD_FAILURE() << "accepted";
       } catch (const std::runtime_error& e) {
         EXPECT_NE(std::string(e.what()).find("nested too deeply at line 3"), std::string::npos)
             << e.what();
       }
       EXPECT_EQ(json_depth(parse_json_text(nested_array(MAX_JSON_DEPTH), "ok")), MAX_JSON_DEPTH);
       // Brackets inside strings are text, not nesting.
       EXPECT_NO_THROW(parse_json_text("{\"a\": \"" + repeat("[{", 1000) + "\"}", "ok"));
     }},
    // Found by fuzzing: a number beyond a double's range raised the JSON
    // library's out_of_range, which quoted the number and escaped the readers.
    {"number_overflow",
     [] {
       try {
         // The value is too large for a double. The error must come out as the reader's own
         // runtime_error with file, line and column, not as the library's exception.
         parse_json_text("{\n  \"api_key\": 25e666\n}", "config.json");
         ADD_FAILURE() << "accepted";
       } catch (const std::runtime_error& e) {
         EXPECT_STREQ(e.what(),
                      "invalid JSON in config.json at line 2, column 14: number too "
                      "large to represent");
       }
       // The tool-argument readers must also turn an overflowing number, bare or inside an object,
       // into runtime_error.
       for (const char* args : {"25e666", "{\"a\": 2E254274}"}) {
         EXPECT_THROW(llm::parse_streamed_arguments(args), std::runtime_error) << args;
         EXPECT_THROW(llm::repair_tool_arguments(args), std::runtime_error) << args;
       }
     }},
    {"json_extraction_deep_model_answer",
     [] {
       // The JSON after the leading prose is 100000 objects deep and must be refused with
       // JsonExtractError. A shallow object between prose is returned as parsed.
       const std::string answer = "Here: " + nested_object(100000);
       EXPECT_THROW(agent::extract_json(answer), agent::JsonExtractError);
       EXPECT_EQ(agent::extract_json("Here: {\"a\": {\"b\": 1}} done"),
                 ordered_json::parse(R"({"a": {"b": 1}})"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, HostileInput, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvan
