/*
 * Exposes the tools of configured MCP servers as skills through one shared registry. search starts
 * a thread per enabled server to fetch its tool list, scores each tool by the query words found in
 * its name, title and description, and returns manifests named "<server>/<tool>". execute splits
 * such a name back into server and tool, drops a "request" argument the tool does not declare, and
 * calls the tool through the registry. It then builds a skill response: media saved to a session
 * folder, and text and structured content passed through mcp::scrub with the server's secret
 * values.
 */
#include "skill/mcp_tools.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <set>

#include "config/config_manager.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/server_registry.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace {

// Splits text into lowercase words at each ASCII byte that is not a letter or digit; bytes at or
// above 0x80 count as word characters, so UTF-8 letters stay inside words. Words under two bytes
// are dropped, e.g. "A read_file tool" gives {"file", "read", "tool"}. The result is a sorted set,
// which the std::includes check in search needs.
std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 2) out.insert(word);
    word.clear();
  };
  // Iterating as unsigned char keeps the values passed to isalnum and tolower non-negative.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  // Flushes the final word, which has no separator after it.
  flush();
  return out;
}

// The name uses the "<server>/<tool>" form that split_mcp_skill_name parses back; the title stands
// in when the description is empty.
SkillManifest tool_manifest(const std::string& server, const mcp::ToolInfo& tool) {
  SkillManifest m;
  m.name = server + "/" + tool.name;
  std::string description = tool.description.empty() ? tool.title : tool.description;
  m.description = "[MCP server " + server + "] " + utf8_truncate(description, 1000);
  m.parameters = ordered_json(tool.input_schema);
  m.governance.source = "mcp";
  return m;
}

SkillExecutionResponse failed(const std::string& skill_name, SkillErrorCode code,
                              const std::string& message, const std::string& server,
                              const std::string& tool) {
  SkillExecutionResponse r;
  r.ok = false;
  // Only a TIMEOUT code gives a TIMEOUT status; every other code gives FAILED.
  r.status = code == SkillErrorCode::TIMEOUT ? SkillStatus::TIMEOUT : SkillStatus::FAILED;
  r.error_code = code;
  r.summary = message;
  r.skill_name = skill_name;
  r.diagnostics = {{"mcp_server", server}, {"mcp_tool", tool}};
  return r;
}

std::string extension_for(const std::string& mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  if (mime == "audio/wav" || mime == "audio/x-wav") return ".wav";
  if (mime == "audio/mpeg") return ".mp3";
  // Any other type, including other audio types, is saved with ".bin".
  return ".bin";
}

// Saves the images and audio of a result into a fresh output folder; returns
// the files, in content order.
std::vector<std::string> save_media(const std::string& server, const mcp::ToolCallResult& result) {
  std::vector<std::string> files;
  std::filesystem::path dir;
  int index = 0;
  for (const auto& c : result.content) {
    if ((c.type != "image" && c.type != "audio") || c.data.empty()) continue;
    try {
      // The output folder is requested only at the first media block with data, so a result
      // without media creates no folder; if this call throws, dir stays empty and the next block
      // tries again.
      if (dir.empty()) dir = g_config.get_session_output_dir("mcp-" + server);
      const auto bytes = mcp::decode_base64(c.data);
      // Undecodable data is skipped before the index is incremented, so it takes no number.
      if (!bytes) continue;
      // One counter is shared by images and audio, so names run e.g. image-1, audio-2, image-3.
      const auto path = dir / (c.type + "-" + std::to_string(++index) + extension_for(c.mime_type));
      std::ofstream out(path, std::ios::binary);
      out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
      // A path is listed only when the stream is still good after the write.
      if (out) files.push_back(path.string());
    } catch (const std::exception& e) {
      QLOG_WARNING("MCP result media not saved: {}", e.what());
    }
  }
  return files;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_mcp_skill_name(const std::string& name) {
  const auto slash = name.find('/');
  // Rejects a name with no slash, a leading slash or a trailing slash; the split is at the first
  // slash, so "a/b/c" gives {"a", "b/c"}.
  if (slash == std::string::npos || slash == 0 || slash + 1 >= name.size()) return std::nullopt;
  return std::make_pair(name.substr(0, slash), name.substr(slash + 1));
}

McpToolSkills::McpToolSkills(std::shared_ptr<mcp::ServerRegistry> registry)
    : registry_(std::move(registry)) {}

std::shared_ptr<McpToolSkills> McpToolSkills::from_config() {
  auto servers = mcp::configured_servers();
  if (servers.empty()) return nullptr;
  return std::make_shared<McpToolSkills>(std::make_shared<mcp::ServerRegistry>(std::move(servers)));
}

bool McpToolSkills::handles(const std::string& skill_name) const {
  auto parts = split_mcp_skill_name(skill_name);
  // Only the server must be known to the registry; whether it has that tool is not checked here.
  return parts && registry_->find(parts->first) != nullptr;
}

std::vector<SkillManifest> McpToolSkills::search(const std::string& query, int k,
                                                 const CancelToken& cancel) {
  // Returns before any server is started.
  if (k <= 0) return {};
  // Every enabled server's list, fetched concurrently (a cold start each).
  std::vector<std::pair<std::string, std::future<std::vector<mcp::ToolInfo>>>> lists;
  for (const auto& server : registry_->servers()) {
    if (!server.enabled) continue;
    lists.emplace_back(server.name,
                       std::async(std::launch::async, [this, name = server.name, cancel] {
                         return registry_->tools(name, cancel);
                       }));
  }
  const std::set<std::string> wanted = words(query);
  struct Hit {
    int score;
    std::size_t order;
    SkillManifest manifest;
  };
  std::vector<Hit> hits;
  // Futures are read in server order, so a slow server delays the reading of the servers after it.
  for (auto& [server, future] : lists) {
    std::vector<mcp::ToolInfo> tools;
    try {
      tools = future.get();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      QLOG_WARNING("MCP tools of '{}' not searched: {}", server, e.what());
      continue;
    }
    const std::set<std::string> server_words = words(server);
    // The server counts as named when its whole name is a query word or all its words are among
    // the query's. E.g. server "web-search" has words {search, web}, which are all in the query
    // "web search news".
    const bool server_named =
        wanted.count(server) > 0 ||
        (!server_words.empty() &&
         std::includes(wanted.begin(), wanted.end(), server_words.begin(), server_words.end()));
    for (const auto& tool : tools) {
      const std::set<std::string> have =
          words(tool.name + " " + tool.title + " " + tool.description);
      // One point when the server is named, two for each query word in the tool text. With "web
      // search news", a named server and a tool text holding "search" and "news", the score is 1 +
      // 2 + 2 = 5; a score of 0 is left out.
      int score = server_named ? 1 : 0;
      for (const auto& w : wanted) {
        if (have.count(w)) score += 2;
      }
      if (score > 0) hits.push_back({score, hits.size(), tool_manifest(server, tool)});
    }
  }
  // Stable, so tools with equal scores keep their server and listing order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  std::vector<SkillManifest> out;
  for (auto& hit : hits) {
    if (static_cast<int>(out.size()) >= k) break;
    out.push_back(std::move(hit.manifest));
  }
  return out;
}

SkillExecutionResponse McpToolSkills::execute(const std::string& skill_name,
                                              const ordered_json& params,
                                              const CancelToken& cancel) {
  auto parts = split_mcp_skill_name(skill_name);
  if (!parts) {
    // Server and tool are empty in the diagnostics because the name could not be split.
    return failed(skill_name, SkillErrorCode::SKILL_NOT_FOUND,
                  "Skill '" + skill_name + "' not found", "", "");
  }
  const auto& [server, tool] = *parts;
  // Arrays, scalars and null become an empty argument object.
  json arguments = params.is_object() ? json(params) : json::object();
  try {
    // A "request" text the dispatcher added is dropped unless the tool takes one.
    if (arguments.contains("request")) {
      bool takes_request = false;
      // Scans the whole listing; if the tool is not listed, the request is removed.
      for (const auto& t : registry_->tools(server, cancel)) {
        if (t.name != tool) continue;
        const json props = t.input_schema.value("properties", json::object());
        takes_request = props.is_object() && props.contains("request");
      }
      if (!takes_request) arguments.erase("request");
    }
    const mcp::ToolCallResult result = registry_->call(server, tool, arguments, cancel);
    SkillExecutionResponse r;
    r.skill_name = skill_name;
    // Media is saved first so that its paths can be appended to the text.
    r.artifacts = save_media(server, result);
    // What the server echoes of its own environment or headers stays out of
    // the records.
    const mcp::ServerConfig* config = registry_->find(server);
    // With no config found, the secret list is empty.
    const std::vector<std::string> secrets =
        config ? config->secret_values() : std::vector<std::string>{};
    std::string text = mcp::scrub(mcp::describe_result(result), secrets);
    if (!r.artifacts.empty()) {
      text += "\n(saved: ";
      for (std::size_t i = 0; i < r.artifacts.size(); ++i) {
        text += (i ? ", " : "") + r.artifacts[i];
      }
      text += ")";
    }
    r.output = text;
    r.outputs = ordered_json::object();
    if (!result.structured.is_null()) {
      r.outputs["structured_content"] =
          ordered_json::parse(mcp::scrub(result.structured.dump(), secrets));
    }
    r.diagnostics = {{"mcp_server", server}, {"mcp_tool", tool}};
    // A tool-reported error still keeps its output, artifacts and outputs; the summary adds the
    // first 500 characters of the text.
    if (result.is_error) {
      r.ok = false;
      r.status = SkillStatus::FAILED;
      r.error_code = SkillErrorCode::RUNTIME_ERROR;
      r.summary = "MCP tool " + skill_name + " failed: " + utf8_truncate(text, 500);
    } else {
      r.ok = true;
      r.status = SkillStatus::SUCCESS;
      r.summary = "MCP tool " + skill_name + " succeeded";
    }
    return r;
  } catch (const Cancelled&) {
    // Cancellation reaches the caller; a timeout gives a TIMEOUT response, and any other exception
    // a RUNTIME_ERROR one.
    throw;
  } catch (const mcp::McpTimeout& e) {
    return failed(skill_name, SkillErrorCode::TIMEOUT, e.what(), server, tool);
  } catch (const std::exception& e) {
    return failed(skill_name, SkillErrorCode::RUNTIME_ERROR, e.what(), server, tool);
  }
}

}  // namespace quorvan::skill
