/*
 * Checks the builtin tool registry: that every schema has function shape, the fixed order of the
 * eight tools, the one-line-per-tool summary, and schema lookup by name. It also covers
 * execute_builtin_tool, which strips a description argument, adds base_dir to the arguments in
 * place, and dispatches to the tool. Unknown tools and wrongly typed values come back as error
 * text, while unknown or missing argument names throw ToolArgumentError.
 */
#include <gtest/gtest.h>

#include "sandbox_fixture.hpp"
#include "skill/tools/registry.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

using testing::SandboxHome;

TEST(ToolRegistry, NamesSchemasAndSummary) {
  std::vector<std::string> order;
  // Each schema is a "function" entry whose parameters are an object; collecting the names also
  // checks that is_builtin_tool accepts every one.
  for (const auto& schema : BUILTIN_TOOL_SCHEMAS) {
    EXPECT_EQ(schema["type"], "function");
    EXPECT_EQ(schema["function"]["parameters"]["type"], "object");
    order.push_back(schema["function"]["name"]);
    EXPECT_TRUE(is_builtin_tool(order.back()));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"list_dir", "read_file", "grep", "fetch_webpage",
                                      "search_web", "file_create", "edit_file_by_lines", "bash"}));
  EXPECT_EQ(BUILTIN_TOOL_REGISTRY.size(), 8u);
  EXPECT_FALSE(is_builtin_tool("python"));

  // The summary has one "- `name` — description" line per tool, in schema order from list_dir to
  // bash.
  const std::string summary = get_tools_summary();
  EXPECT_TRUE(summary.starts_with(
      "- `list_dir` — List the contents of a directory as a tree\n- `read_file` — "));
  EXPECT_TRUE(summary.ends_with("\n- `bash` — Execute a shell command in the run_dir"));

  // get_tool_schema returns the parameters object itself, so properties and required sit at its
  // top level; an unknown name yields an empty result.
  auto grep = get_tool_schema("grep");
  ASSERT_TRUE(grep);
  EXPECT_EQ((*grep)["properties"]["pattern"]["description"],
            "The Python regex pattern to search for (e.g., \"def process_data\", "
            "\"error|Error\").");
  EXPECT_EQ((*grep)["properties"]["show_line_numbers"]["default"], true);
  EXPECT_EQ((*grep)["required"], ordered_json::array({"pattern"}));
  // A required argument carries no default, and list_dir has no required arguments at all.
  EXPECT_FALSE((*get_tool_schema("read_file"))["properties"]["path"].contains("default"));
  EXPECT_EQ((*get_tool_schema("list_dir"))["required"], ordered_json::array());
  EXPECT_FALSE(get_tool_schema("nope"));
}

TEST(ToolRegistry, ExecuteDispatchesAndChecksArgumentNames) {
  SandboxHome home{false};
  quorvan::testing::write_file(home.workspace() / "a.txt", "hello\n");
  ordered_json args = {{"path", "a.txt"}, {"description", "model chatter"}};
  // The extra description key is removed from the caller's args, and the base_dir passed in is
  // written into them.
  EXPECT_EQ(execute_builtin_tool("read_file", args, home.workspace().string()),
            "--- File: a.txt (Lines 1 to 1 of 1) ---\n    1 | hello");
  EXPECT_FALSE(args.contains("description"));
  EXPECT_EQ(args["base_dir"], home.workspace().string());

  ordered_json other = {{"path", "a.txt"}};
  EXPECT_EQ(execute_builtin_tool("python", other), "ERR: unknown builtin tool 'python'");
  ordered_json unknown = {{"path", "a.txt"}, {"colour", "red"}};
  // An argument name outside the schema throws, and so does a missing required one, instead of
  // returning error text.
  EXPECT_THROW(execute_builtin_tool("read_file", unknown), ToolArgumentError);
  ordered_json missing = ordered_json::object();
  EXPECT_THROW(execute_builtin_tool("read_file", missing), ToolArgumentError);

  ordered_json not_text = {{"path", 42}};
  // A value of the wrong type is reported as error text; "1" and 1.0 are both accepted as
  // integers.
  EXPECT_EQ(execute_builtin_tool("read_file", not_text), "ERR: Path must be a string.");
  ordered_json bad_int = {{"path", "a.txt"}, {"start_line", "two"}};
  EXPECT_EQ(execute_builtin_tool("read_file", bad_int),
            "ERR: read_file failed: argument 'start_line' must be an integer");
  ordered_json text_int = {{"path", "a.txt"}, {"start_line", "1"}, {"end_line", 1.0}};
  EXPECT_TRUE(execute_builtin_tool("read_file", text_int).starts_with("--- File: a.txt"));
  ordered_json bash = {{"command", "echo \"$QV_ONLY_HERE\""}, {"env", {{"QV_ONLY_HERE", "yes"}}}};
  // The env object reaches the shell as variables.
  EXPECT_EQ(execute_builtin_tool("bash", bash), "STDOUT:\nyes");
  ordered_json search = {{"query", "x"}};
  EXPECT_EQ(execute_builtin_tool("search_web", search),
            "ERR: Missing TAVILY_API_KEY in config env.");
}

}  // namespace
}  // namespace quorvan::skill
