// The tools of the configured MCP servers as skills. Each tool is its own
// skill, named "<server>/<tool>", whose parameters are the tool's input
// schema: the model reads the exact arguments of the one tool it picks,
// execute_skill's "args" become the call's arguments unchanged, and search
// ranks tools one by one (a server may have dozens). Local skill names never
// hold a "/", so the name alone tells an MCP tool apart.
//
// Tools are found by search_skill only: listing them needs the servers
// running, and a server starts at its first use, not before the first model
// request. Results become skill responses: the text of the result (images
// and audio saved as artifacts and described; the agent shows the saved
// images to a model that takes images, see context/tool_images.hpp), the
// structured content in outputs, a tool's error or a server failure as a
// failed response with its message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skill/gateway.hpp"

namespace quorvan::mcp {
class ServerRegistry;
}

namespace quorvan::skill {

// {server, tool} of a skill name "<server>/<tool>", or nullopt.
std::optional<std::pair<std::string, std::string>> split_mcp_skill_name(const std::string& name);

// Threads: as the registry (any thread).
class McpToolSkills {
 public:
  explicit McpToolSkills(std::shared_ptr<mcp::ServerRegistry> registry);

  // From the user's configuration; null when no server is configured.
  static std::shared_ptr<McpToolSkills> from_config();

  const std::shared_ptr<mcp::ServerRegistry>& registry() const { return registry_; }

  // Whether the name is a tool name of a configured server.
  bool handles(const std::string& skill_name) const;

  // The tools of the enabled servers that match the words of `query` (a
  // server's name matches all its tools), best first, at most `k`. Servers
  // not yet running are started, each on its own thread; one that fails is
  // left out (its error is in the log and in `mcp list`).
  std::vector<SkillManifest> search(const std::string& query, int k, const CancelToken& cancel);

  SkillExecutionResponse execute(const std::string& skill_name, const ordered_json& params,
                                 const CancelToken& cancel);

 private:
  std::shared_ptr<mcp::ServerRegistry> registry_;
};

}  // namespace quorvan::skill
