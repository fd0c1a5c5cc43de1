// The build's map: every `#include "room/..."` line under src/ must point at
// the room itself or at a room below it. A back edge fails with the file and
// line that made it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_paths.hpp"

namespace {
namespace fs = std::filesystem;

// Each room and the rooms it may include, from the ground up.
const std::map<std::string, std::set<std::string>>& allowed_edges() {
  // The table is built once, on first call, by an immediately invoked lambda held in a
  // function-local static. C++ makes that first initialisation thread-safe, and later calls return
  // the same map. util's empty set still lets util include util, because same-room includes are
  // skipped before this table is consulted.
  static const std::map<std::string, std::set<std::string>> edges = [] {
    std::map<std::string, std::set<std::string>> e;
    e["util"] = {};
    e["storage"] = {"util"};
    e["config"] = {"util", "storage"};
    e["prompts"] = {"util"};
    e["llm"] = {"util", "storage", "config", "prompts"};
    e["update"] = {"util", "storage", "config"};
    e["policy"] = {"util", "storage", "config", "prompts"};
    e["mcp"] = {"util", "storage", "config", "prompts", "policy"};
    e["skill"] = {"util", "storage", "config", "prompts", "llm", "policy", "mcp"};
    e["context"] = {"util", "storage", "config", "prompts", "llm", "policy", "skill", "mcp"};
    e["agent"] = {"util",   "storage", "config",  "prompts", "llm",
                  "policy", "skill",   "context", "mcp"};
    e["app"] = {"util",   "storage", "config",  "prompts", "llm",
                "policy", "skill",   "context", "agent",   "mcp"};
    e["im"] = {"util",  "storage", "config", "prompts", "llm", "policy",
               "skill", "context", "agent",  "app",     "mcp"};
    e["cli"] = {"util",    "storage", "config", "prompts", "llm",    "policy", "skill",
                "context", "agent",   "app",    "im",      "update", "mcp"};
    e["gui"] = {"util",    "storage", "config", "prompts", "llm",    "policy", "skill",
                "context", "agent",   "app",    "im",      "update", "mcp"};
    return e;
  }();
  return edges;
}

// One quoted include found in the tree. from is the room of the including file, to is the first
// directory of the included path, and line counts from 1.
struct Include {
  fs::path file;
  int line = 0;
  std::string from;
  std::string to;
};

// Scans every .cpp, .hpp and .h file below src, at any depth, and returns each matching include in
// directory-iteration order. Nothing is checked here; judging the edges is left to the callers.
std::vector<Include> room_includes(const fs::path& src) {
  // Matches a quoted include whose path starts with lower-case letters or underscores followed by
  // a slash, so "agent/turn.hpp" captures agent. Angle-bracket includes and quoted names with no
  // directory never match.
  static const std::regex include_line(R"re(^\s*#\s*include\s+"([a-z_]+)/)re");
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    // The first component of the path relative to src is the room, so src/agent/sub/x.cpp gives
    // agent. A file lying directly in src gives its own file name, which is not in the table and
    // is skipped later.
    const std::string from = *fs::relative(entry.path(), src).begin();
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch match;
      if (std::regex_search(text, match, include_line)) {
        out.push_back({entry.path(), number, from, match[1].str()});
      }
    }
  }
  return out;
}

TEST(Layering, EveryRoomOfTheSourceTreeIsInTheTable) {
  const fs::path src = fs::path(QUORVAN_TEST_SOURCE_DIR) / "src";
  for (const auto& entry : fs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    // Only the top-level directories of src are checked. Files lying directly in src are not
    // rooms.
    EXPECT_TRUE(allowed_edges().count(entry.path().filename().string()))
        << "src/" << entry.path().filename().string()
        << " is not in the table of rooms; add it with the rooms it may use";
  }
}

TEST(Layering, NoIncludeRunsBackUp) {
  const fs::path src = fs::path(QUORVAN_TEST_SOURCE_DIR) / "src";
  const std::vector<Include> includes = room_includes(src);
  // Without this check, a wrong source path would let the loop below pass with nothing checked.
  ASSERT_FALSE(includes.empty());
  for (const Include& include : includes) {
    // A room may always include its own headers, which is why no room lists itself in the table.
    if (include.from == include.to) continue;
    auto room = allowed_edges().find(include.from);
    if (room == allowed_edges().end()) continue;       // reported by the test above
    if (!allowed_edges().count(include.to)) continue;  // not a room: a system header path
    // A failure reads like src/util/x.cpp:2: util may not include agent, with the path relative to
    // the source root.
    EXPECT_TRUE(room->second.count(include.to))
        << fs::relative(include.file, QUORVAN_TEST_SOURCE_DIR).string() << ":" << include.line
        << ": " << include.from << " may not include " << include.to;
  }
}

// The checker itself: a back edge in a scratch tree is found with its line.
TEST(Layering, ABackEdgeIsReportedWithItsLine) {
  // The process id in the name keeps test runs that happen at the same time from sharing one
  // scratch tree.
  const fs::path root = fs::temp_directory_path() / ("layering-" + std::to_string(::getpid()));
  fs::create_directories(root / "util");
  std::ofstream(root / "util" / "x.cpp") << "// a comment\n#include \"agent/turn.hpp\"\n";
  const std::vector<Include> includes = room_includes(root);
  // The tree is removed before any ASSERT can return early, so a failure does not leave it behind.
  fs::remove_all(root);
  ASSERT_EQ(includes.size(), 1u);
  EXPECT_EQ(includes[0].line, 2);
  EXPECT_EQ(includes[0].from, "util");
  EXPECT_EQ(includes[0].to, "agent");
  // room_includes only collects edges, so this line confirms that the table itself rejects util
  // including agent.
  EXPECT_FALSE(allowed_edges().at("util").count("agent"));
}

}  // namespace
