// Listing the tools of a running MCP server (server-everything over standard
// streams): a tools/list round trip and the cached list the agent's search
// reads, against a ping round trip (the protocol's floor) as the reference.
// Also what starting the server costs, which is why it starts at its first
// use (the first search), never in the first model request's path.
// Skips when node or the reference server is missing (run scripts/setup).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>

#include "mcp/client.hpp"
#include "mcp/server_registry.hpp"
#include "util/path_lookup.hpp"
#include "util/resources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvan;

std::optional<mcp::ServerConfig> everything() {
  const fs::path entry = assets_dir() / "mcp-servers" / "node_modules" / "@modelcontextprotocol" /
                         "server-everything" / "dist" / "index.js";
  auto node = find_on_path("node");
  std::error_code ec;
  if (!node || !fs::exists(entry, ec)) return std::nullopt;
  mcp::ServerConfig c;
  c.name = "everything";
  c.command = node->string();
  c.args = {entry.string(), "stdio"};
  c.timeout_sec = 30;
  return c;
}

std::unique_ptr<mcp::ServerRegistry>& registry() {
  static std::unique_ptr<mcp::ServerRegistry> r = [] {
    auto config = everything();
    if (!config) return std::unique_ptr<mcp::ServerRegistry>();
    auto made = std::make_unique<mcp::ServerRegistry>(std::vector<mcp::ServerConfig>{*config});
    made->tools("everything");  // started and listed once before timing
    return made;
  }();
  return r;
}

void BM_PingRoundTrip(benchmark::State& state) {
  if (!registry()) return state.SkipWithError("server-everything not installed");
  auto client = registry()->client("everything");
  for (auto _ : state) client->ping();
}

void BM_ToolsListRoundTrip(benchmark::State& state) {
  if (!registry()) return state.SkipWithError("server-everything not installed");
  auto client = registry()->client("everything");
  std::size_t tools = 0;
  for (auto _ : state) {
    const json result = client->request("tools/list", json::object());
    tools = result["tools"].size();
  }
  state.counters["tools"] = static_cast<double>(tools);
}

void BM_ToolsListCached(benchmark::State& state) {
  if (!registry()) return state.SkipWithError("server-everything not installed");
  for (auto _ : state) benchmark::DoNotOptimize(registry()->tools("everything"));
}

void BM_ServerStart(benchmark::State& state) {
  auto config = everything();
  if (!config) return state.SkipWithError("server-everything not installed");
  for (auto _ : state) {
    mcp::ServerRegistry fresh({*config});
    fresh.tools("everything");
  }
}

BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsListRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsListCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerStart)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
