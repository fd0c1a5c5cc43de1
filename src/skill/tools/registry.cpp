/*
 * Maps each built-in tool name to a wrapper that pulls typed arguments out of a JSON object and
 * calls the tool function, and holds the function-calling schemas as one JSON text parsed once at
 * startup. execute_builtin_tool is the entry point: it normalises the argument object, rejects
 * names the tool's schema lacks and required names that are missing, then calls the wrapper.
 * Inside a wrapper, a wrong-typed argument throws BadArgument, which guarded turns into the tool's
 * own "ERR: ..." text. A path that fails validation is returned as its error text before the tool
 * runs. The schema list also feeds get_tool_schema and the one-line summaries.
 */
#include "skill/tools/registry.hpp"

#include <cmath>
#include <set>

#include "skill/tools/bash_tool.hpp"
#include "skill/tools/file_tools.hpp"
#include "skill/tools/grep_tool.hpp"
#include "skill/tools/web_tools.hpp"

namespace quorvan::skill {

namespace {

// The definitions sent to the model; every text is part of the prompt.
constexpr const char* kSchemas = R"JSON([
  {"type": "function", "function": {
    "name": "list_dir",
    "description": "List the contents of a directory as a tree. Provide a valid directory path; do NOT pass content in the path field.",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "The directory path to list (default is current workspace). Must be a directory path, not content.", "default": "."},
      "max_depth": {"type": "integer", "description": "Maximum recursion depth (default 2).", "default": 2},
      "base_dir": {"type": "string", "description": "Optional base directory for path resolution."}
    }, "required": []}}},
  {"type": "function", "function": {
    "name": "read_file",
    "description": "Read the contents of a file with line numbers. Provide a valid file path; do NOT pass file content in the path field.",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "Path to the file to read. Must be a file path, not file content."},
      "start_line": {"type": "integer", "description": "Line number to start reading from (1-indexed, default 1).", "default": 1},
      "end_line": {"type": "integer", "description": "Line number to stop reading (inclusive). Use -1 to read to the end.", "default": -1},
      "base_dir": {"type": "string", "description": "Optional base directory for path resolution."}
    }, "required": ["path"]}}},
  {"type": "function", "function": {
    "name": "grep",
    "description": "Search for a regex pattern in files OR in a text string. If 'text' is provided, search within that text. Otherwise, search across files in 'dir_path'. Use this to find function definitions, variables, or search within loaded content.",
    "parameters": {"type": "object", "properties": {
      "pattern": {"type": "string", "description": "The Python regex pattern to search for (e.g., \"def process_data\", \"error|Error\")."},
      "dir_path": {"type": "string", "description": "The directory to search in (used when text is not provided).", "default": "."},
      "file_pattern": {"type": "string", "description": "Glob pattern to filter files (e.g., \"*.py\", \"*.ts\", default is \"*\").", "default": "*"},
      "text": {"type": "string", "description": "If provided, search within this text string instead of files. Useful for searching in fetched content, command output, or loaded file content."},
      "show_line_numbers": {"type": "boolean", "description": "Whether to show line numbers in results (default True). Only applies when searching text.", "default": true},
      "base_dir": {"type": "string", "description": "Optional base directory for path resolution."}
    }, "required": ["pattern"]}}},
  {"type": "function", "function": {
    "name": "fetch_webpage",
    "description": "Fetch a webpage and convert its main content to clean Markdown. Use this to read documentation, news, or API references.",
    "parameters": {"type": "object", "properties": {
      "url": {"type": "string", "description": "The HTTP/HTTPS URL to fetch."}
    }, "required": ["url"]}}},
  {"type": "function", "function": {
    "name": "search_web",
    "description": "Search the web using Tavily API and return LLM-friendly markdown.",
    "parameters": {"type": "object", "properties": {
      "query": {"type": "string", "description": "Search query (keep under 400 chars)."},
      "search_depth": {"type": "string", "description": "Search depth: ultra-fast | fast | basic | advanced.", "default": "basic"},
      "max_results": {"type": "integer", "description": "Maximum results (0-20).", "default": 3},
      "include_raw_content": {"type": "boolean", "description": "Include raw page content when available.", "default": false}
    }, "required": ["query"]}}},
  {"type": "function", "function": {
    "name": "file_create",
    "description": "Create a new file. Provide a valid file path; do NOT pass file content in the path field.",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "Path to the new file."},
      "content": {"type": "string", "description": "The initial content to write into the file.", "default": ""},
      "base_dir": {"type": "string", "description": "Optional base directory for path resolution."}
    }, "required": ["path"]}}},
  {"type": "function", "function": {
    "name": "edit_file_by_lines",
    "description": "Replace specific lines in a file with new content. This is extremely robust. To INSERT code, replace a line with itself + new code. To DELETE lines, pass an empty string to new_content. IMPORTANT: You must ensure the indentation of new_content matches the original file!",
    "parameters": {"type": "object", "properties": {
      "path": {"type": "string", "description": "Path to the file. Must be a file path, not file content."},
      "start_line": {"type": "integer", "description": "The first line number to replace (1-indexed)."},
      "end_line": {"type": "integer", "description": "The last line number to replace (inclusive)."},
      "new_content": {"type": "string", "description": "The exact new text to put in place of the replaced lines."},
      "base_dir": {"type": "string", "description": "Optional base directory for path resolution."}
    }, "required": ["path", "start_line", "end_line", "new_content"]}}},
  {"type": "function", "function": {
    "name": "bash",
    "description": "Execute a shell command in the run_dir. IMPORTANT: This is a STATELESS environment. Environment variables or `cd` will not persist across calls. Use `&&` to chain commands (e.g., `cd src && ls`). Interactive commands (like vim, nano, top) are strictly prohibited.",
    "parameters": {"type": "object", "properties": {
      "command": {"type": "string", "description": "The shell command to run."},
      "stdin": {"type": "string", "description": "Optional standard input passed to the command."},
      "base_dir": {"type": "string", "description": "Optional base directory for path resolution (security boundary)."},
      "work_dir": {"type": "string", "description": "Optional working directory for command execution."}
    }, "required": ["command"]}}}
])JSON";

// A tool's argument of the wrong type: the tool answers with its failure text.
class BadArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key that is missing or holds JSON null counts as not given, so every extractor below falls
// back to its default in both cases.
bool given(const ordered_json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

// Returns the string value as is; a number, boolean or object under the key throws BadArgument
// rather than being converted, e.g. {"path": 5} fails with "argument 'path' must be a string".
std::string text_arg(const ordered_json& args, const char* key, const std::string& fallback = "") {
  if (!given(args, key)) return fallback;
  const ordered_json& value = args.at(key);
  if (!value.is_string()) throw BadArgument(std::string("argument '") + key + "' must be a string");
  return value.get<std::string>();
}

// Unlike text_arg, absence yields nullopt instead of a fallback, so the tool can tell "not given"
// apart from an empty string; a non-string value still throws.
std::optional<std::string> optional_text(const ordered_json& args, const char* key) {
  if (!given(args, key)) return std::nullopt;
  return text_arg(args, key);
}

// Accepts integers, finite floats truncated toward zero (3.9 becomes 3, -2.5 becomes -2) and
// strings that std::stoll consumes completely; booleans, arrays, objects and non-finite floats
// throw BadArgument.
std::int64_t int_arg(const ordered_json& args, const char* key, std::int64_t fallback) {
  if (!given(args, key)) return fallback;
  const ordered_json& value = args.at(key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float() && std::isfinite(value.get<double>())) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string& text = value.get_ref<const std::string&>();
      std::int64_t number = std::stoll(text, &used);
      // used counts the characters stoll read, so "12" gives 12 but "12abc" stops after two of
      // five characters and falls through; out-of-range or unparseable strings land in the empty
      // catch and reach the same BadArgument.
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  throw BadArgument(std::string("argument '") + key + "' must be an integer");
}

// Never throws: booleans are taken as is, numbers are true when non-zero, strings when non-empty
// (so "false" and "0" both give true), and arrays or objects when they have elements.
bool bool_arg(const ordered_json& args, const char* key, bool fallback) {
  if (!given(args, key)) return fallback;
  const ordered_json& value = args.at(key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// A path argument that is not text is answered like any invalid path.
std::optional<std::string> path_problem(const ordered_json& args, const char* key) {
  // Returns the validation's error text for the caller to hand back as the tool result; an absent
  // path is left for the tool's default.
  if (!given(args, key)) return std::nullopt;
  return validate_path_value(args.at(key));
}

// Wraps a tool body: an argument of the wrong type gives "<prefix><message>".
BuiltinTool guarded(std::string failure_prefix,
                    std::function<std::string(const ordered_json&, const ToolContext&)> body) {
  // Only BadArgument is caught; any other exception from the body passes through to the caller of
  // the tool. The prefix and body are moved into the lambda, so the wrapper owns them.
  return [prefix = std::move(failure_prefix), body = std::move(body)](
             const ordered_json& args, const ToolContext& context) -> std::string {
    try {
      return body(args, context);
    } catch (const BadArgument& e) {
      return prefix + e.what();
    }
  };
}

// Builds the name-to-wrapper map once, for the global registry; it does not read the schemas, so
// it can run before BUILTIN_TOOL_SCHEMAS is parsed. Each wrapper reads arguments with the defaults
// the schema advertises, e.g. max_depth 2, end_line -1, file_pattern "*".
std::map<std::string, BuiltinTool> make_registry() {
  std::map<std::string, BuiltinTool> tools;
  tools["bash"] =
      guarded("ERR: bash execution failed: ", [](const ordered_json& a, const ToolContext& c) {
        BashArgs args;
        args.command = text_arg(a, "command");
        // env is not in the bash schema but execute_builtin_tool lets it through; it must be an
        // object, and a non-string value is stored as its JSON text, so {"N": 5} sets N to "5" and
        // {"F": true} sets F to "true".
        if (given(a, "env")) {
          if (!a.at("env").is_object()) throw BadArgument("argument 'env' must be a mapping");
          Environment env;
          for (const auto& [name, value] : a.at("env").items()) {
            env[name] = value.is_string() ? value.get<std::string>() : value.dump();
          }
          args.env = std::move(env);
        }
        args.base_dir = optional_text(a, "base_dir");
        args.work_dir = optional_text(a, "work_dir");
        args.stdin_text = optional_text(a, "stdin");
        return bash_tool(args, c);
      });
  tools["list_dir"] =
      guarded("ERR: list_dir failed: ", [](const ordered_json& a, const ToolContext& c) {
        // The path is checked before any other argument is read, so a content-like path returns
        // its ERR text even when other arguments have the wrong type.
        if (auto problem = path_problem(a, "path")) return *problem;
        return list_dir_tool(text_arg(a, "path", "."), int_arg(a, "max_depth", 2),
                             optional_text(a, "base_dir"), c);
      });
  tools["read_file"] =
      guarded("ERR: read_file failed: ", [](const ordered_json& a, const ToolContext& c) {
        if (auto problem = path_problem(a, "path")) return *problem;
        return read_file_tool(text_arg(a, "path"), int_arg(a, "start_line", 1),
                              int_arg(a, "end_line", -1), optional_text(a, "base_dir"), c);
      });
  tools["file_create"] =
      guarded("ERR: file_create failed: ", [](const ordered_json& a, const ToolContext& c) {
        if (auto problem = path_problem(a, "path")) return *problem;
        // content falls back to the empty string, so a file created without it is empty.
        return file_create_tool(text_arg(a, "path"), text_arg(a, "content"),
                                optional_text(a, "base_dir"), c);
      });
  tools["edit_file_by_lines"] =
      guarded("ERR: edit_file_by_lines failed: ", [](const ordered_json& a, const ToolContext& c) {
        if (auto problem = path_problem(a, "path")) return *problem;
        // The line numbers fall back to 0 here, but execute_builtin_tool requires both keys, so
        // the fallback applies only when a value is JSON null.
        return edit_file_by_lines_tool(text_arg(a, "path"), int_arg(a, "start_line", 0),
                                       int_arg(a, "end_line", 0), text_arg(a, "new_content"),
                                       optional_text(a, "base_dir"), c);
      });
  tools["grep"] = guarded("ERR: grep failed: ", [](const ordered_json& a, const ToolContext& c) {
    // Only dir_path is validated as a path; pattern, file_pattern and text are passed on as plain
    // strings.
    if (auto problem = path_problem(a, "dir_path")) return *problem;
    return grep_tool(text_arg(a, "pattern"), text_arg(a, "dir_path", "."),
                     text_arg(a, "file_pattern", "*"), optional_text(a, "text"),
                     bool_arg(a, "show_line_numbers", true), optional_text(a, "base_dir"), c);
  });
  tools["fetch_webpage"] =
      guarded("ERR: fetch_webpage failed: ", [](const ordered_json& a, const ToolContext& c) {
        return fetch_webpage_tool(text_arg(a, "url"), c);
      });
  // The schema name is search_web, but the failure prefix names tavily_search, the same text
  // tavily_search_tool uses for its own failures.
  tools["search_web"] =
      guarded("ERR: tavily_search failed: ", [](const ordered_json& a, const ToolContext& c) {
        return tavily_search_tool(text_arg(a, "query"), text_arg(a, "search_depth", "basic"),
                                  int_arg(a, "max_results", 3),
                                  bool_arg(a, "include_raw_content", false), c);
      });
  return tools;
}

// Linear scan of the schema entries by function name; returns a pointer into the global JSON, so
// no copy is made, or nullptr for an unknown name.
const ordered_json* find_schema(const std::string& name) {
  for (const auto& schema : BUILTIN_TOOL_SCHEMAS) {
    if (schema["function"]["name"] == name) return &schema;
  }
  return nullptr;
}

}  // namespace

const std::map<std::string, BuiltinTool> BUILTIN_TOOL_REGISTRY = make_registry();
// Both globals are built during static initialisation, so a malformed kSchemas would make parse
// throw before main runs.
const ordered_json BUILTIN_TOOL_SCHEMAS = ordered_json::parse(kSchemas);

std::string execute_builtin_tool(const std::string& name, ordered_json& args,
                                 const std::optional<std::string>& base_dir,
                                 const ToolContext& context) {
  // A call with no arguments can arrive as null; it is treated as an empty object, so tools
  // without required arguments still run.
  if (args.is_null()) args = ordered_json::object();
  if (!args.is_object()) throw ToolArgumentError(name + "() arguments must be a mapping");
  // A "description" key is dropped before the unknown-name check, so it never causes
  // ToolArgumentError.
  args.erase("description");
  // An explicit base_dir in the arguments wins over the caller's value.
  if (base_dir && !args.contains("base_dir")) args["base_dir"] = *base_dir;
  auto tool = BUILTIN_TOOL_REGISTRY.find(name);
  // Checked after args has been modified, so an unknown name still has description removed and
  // base_dir added, but the result is an ERR string, not an exception.
  if (tool == BUILTIN_TOOL_REGISTRY.end()) return "ERR: unknown builtin tool '" + name + "'";

  // Every registry name has an entry in kSchemas, so find_schema does not return null here.
  const ordered_json& parameters = (*find_schema(name))["function"]["parameters"];
  const ordered_json& properties = parameters["properties"];
  // Messages follow a keyword-argument style: an extra key such as "cmd" for bash throws "bash()
  // got an unexpected keyword argument 'cmd'". env is the one name allowed outside a schema.
  for (const auto& [key, value] : args.items()) {
    if (!properties.contains(key) && !(name == "bash" && key == "env")) {
      throw ToolArgumentError(name + "() got an unexpected keyword argument '" + key + "'");
    }
  }
  // Only presence is checked: a required key holding null passes here and then reaches the
  // wrapper, whose extractors treat it as absent.
  for (const auto& required : parameters["required"]) {
    if (!args.contains(required.get<std::string>())) {
      throw ToolArgumentError(name + "() missing 1 required argument: '" +
                              required.get<std::string>() + "'");
    }
  }
  // Argument type errors come back as text through guarded; only the name checks above throw.
  return tool->second(args, context);
}

bool is_builtin_tool(const std::string& name) {
  return BUILTIN_TOOL_REGISTRY.contains(name);
}

// Returns a copy of the parameters object, leaving the global schemas unchanged.
std::optional<ordered_json> get_tool_schema(const std::string& name) {
  const ordered_json* schema = find_schema(name);
  if (!schema) return std::nullopt;
  return (*schema)["function"]["parameters"];
}

// Follows the schema array order, not the map's alphabetical order. Each description is cut before
// its first '.', e.g. fetch_webpage gives "Fetch a webpage and convert its main content to clean
// Markdown"; a description without a '.' is kept whole, because find returns npos.
std::string get_tools_summary() {
  std::string out;
  for (const auto& schema : BUILTIN_TOOL_SCHEMAS) {
    const ordered_json& function = schema["function"];
    const std::string description = function["description"].get<std::string>();
    if (!out.empty()) out += '\n';
    out += "- `" + function["name"].get<std::string>() + "` — " +
           description.substr(0, description.find('.'));
  }
  return out;
}

}  // namespace quorvan::skill
