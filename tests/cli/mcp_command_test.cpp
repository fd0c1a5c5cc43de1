// MCP servers through the real program in a temporary HOME: adding servers
// with `config set` (secrets masked), `quorvan mcp list|tools|call` against
// the reference servers (stdio and streamable HTTP) and a broken one, an
// agent run whose fake model calls a tool of each reference server, and one
// whose tool returns an image (shown to a model that takes images).
#include <gtest/gtest.h>

#include <sstream>

#include "cli_fixture.hpp"
#include "policy/confinement.hpp"
#include "support/cut_proxy.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_servers.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

class McpCommand : public CliTest {
 protected:
  // Skips the whole test when the reference servers are unavailable. Otherwise it registers two
  // stdio servers through the real CLI: one with an env token that must stay masked, and a
  // filesystem server confined to the test folder.
  void SetUp() override {
    missing_ = reference_servers_missing();
    if (!missing_.empty()) GTEST_SKIP() << "reference MCP servers: " << missing_;
    // The folder and its note must exist before the server rooted there starts.
    fs::create_directories(files_.path());
    write_file(files_.path() / "notes.txt", "remember the milk\n");
    const auto everything = everything_stdio();
    const auto files = filesystem_stdio(files_.path());
    ASSERT_EQ(
        set("mcp.servers.everything", {{"command", everything.command},
                                       {"args", everything.args},
                                       {"env", {{"EVERYTHING_TOKEN", "tok-do-not-show-1234"}}}}),
        0);
    ASSERT_EQ(set("mcp.servers.files", {{"command", files.command},
                                        {"args", files.args},
                                        {"readable_dirs", files.readable_dirs},
                                        {"writable_dirs", files.writable_dirs}}),
              0);
  }

  // Passes the JSON as one argument. The status is returned so callers can ASSERT on it, and the
  // EXPECT has already printed standard error.
  int set(const std::string& key, const ordered_json& value) {
    const CliRun run = quorvan({"config", "set", key, value.dump()});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status;
  }

  // Parses each stdout line as JSON. Parse throws on a bad line, which fails the test.
  static std::vector<ordered_json> records(const std::string& out) {
    std::vector<ordered_json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
    return lines;
  }

  // Concatenates every log file. With the error_code overload, a missing logs directory gives an
  // empty string instead of throwing.
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_dir() / "logs", ec)) {
      all += read_file(entry.path());
    }
    return all;
  }

  // Names what is missing, and empty when everything is present. A non-empty value skips the test
  // in SetUp.
  std::string missing_;
  TempDir files_;
};

TEST_F(McpCommand, ServersAreValidatedAndTheirSecretsMasked) {
  // A server is either a program or a URL, with known keys only.
  EXPECT_NE(quorvan({"config", "set", "mcp.servers.both", R"({"command": "x", "url": "http://h"})"})
                .status,
            0);
  const CliRun typo = quorvan({"config", "set", "mcp.servers.files.writeable_dirs", "[]"});
  EXPECT_NE(typo.status, 0);
  EXPECT_NE(typo.err.find("did you mean 'writable_dirs'"), std::string::npos) << typo.err;
  // A server name containing a space is rejected.
  EXPECT_NE(quorvan({"config", "set", "mcp.servers.bad name", R"({"command": "x"})"}).status, 0);
  // The look-alike: an HTTP server with headers, and switching one off.
  EXPECT_EQ(quorvan({"config", "set", "mcp.servers.remote",
                     R"({"url": "https://mcp.example/mcp", "headers": {"X-Api": "hdr-secret-99"},
                         "enabled": false, "timeout_sec": 5})"})
                .status,
            0);
  // Masking hides values only: env and header names and the command's args stay readable.
  const CliRun shown = quorvan({"config", "get", "mcp"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.find("tok-do-not-show-1234"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("hdr-secret-99"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("EVERYTHING_TOKEN"), std::string::npos);
  EXPECT_NE(shown.out.find("X-Api"), std::string::npos);
  EXPECT_NE(shown.out.find("server-everything"), std::string::npos);  // args stay visible
}

TEST_F(McpCommand, ListToolsAndCallTheReferenceServers) {
  ASSERT_EQ(
      set("mcp.servers.broken",
          {{"command", fake_stdio_server("exit").command},
           {"args",
            {std::string(QUORVAN_TEST_SOURCE_DIR) + "/tests/support/fake_mcp_server.py", "exit"}},
           {"env", {{"BROKEN_TOKEN", "tok-broken-5678"}}}}),
      0);
  const CliRun list = quorvan({"mcp", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const ordered_json servers = ordered_json::parse(list.out);
  // Servers are listed in the order they were added: everything, files, broken.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0]["state"], "running");
  EXPECT_GE(servers[0]["tools"].get<int>(), 10);
  EXPECT_EQ(servers[1]["state"], "running");
  // The broken server's failure is reported with its error text, and the list command still exits
  // 0.
  EXPECT_EQ(servers[2]["state"], "failed");
  EXPECT_NE(servers[2]["error"].get<std::string>().find("cannot open the database"),
            std::string::npos);

  const CliRun tools = quorvan({"mcp", "tools", "files", "--json"});
  ASSERT_EQ(tools.status, 0) << tools.err;
  EXPECT_NE(tools.out.find("read_text_file"), std::string::npos);

  const CliRun echo = quorvan({"mcp", "call", "everything", "echo", R"({"message": "hi there"})"});
  ASSERT_EQ(echo.status, 0) << echo.err;
  EXPECT_NE(echo.out.find("hi there"), std::string::npos);

  // Reads the note through the confined filesystem server, with JSON output.
  const CliRun read =
      quorvan({"mcp", "call", "files", "read_text_file",
               ordered_json{{"path", (files_.path() / "notes.txt").string()}}.dump(), "--json"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("remember the milk"), std::string::npos);

  // Wrong input: a server nobody configured, arguments that are not JSON.
  const CliRun unknown = quorvan({"mcp", "tools", "nosuch"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.err.find("no MCP server named 'nosuch'"), std::string::npos) << unknown.err;
  EXPECT_NE(quorvan({"mcp", "call", "everything", "echo", "{not json"}).status, 0);

  // doctor checks each server the same way.
  const CliRun doctor = quorvan({"doctor"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("MCP everything:"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("MCP broken:"), std::string::npos);
  EXPECT_NE(doctor.out.find("cannot open the database"), std::string::npos);

  // Neither token may show up in any output, on standard error or in any log file.
  for (const char* secret : {"tok-do-not-show-1234", "tok-broken-5678"}) {
    EXPECT_EQ(doctor.out.find(secret), std::string::npos);
    EXPECT_EQ(list.out.find(secret), std::string::npos);
    EXPECT_EQ(list.err.find(secret), std::string::npos);
    EXPECT_EQ(logs().find(secret), std::string::npos) << secret;
  }
}

// A program server runs confined: it writes its writable_dirs (here the test
// folder) and nothing else, whatever the server itself would allow.
TEST_F(McpCommand, AProgramServerWritesOnlyWhereItMay) {
  // The first write goes to the writable folder and must succeed on any kernel, so it is checked
  // before the Landlock test.
  const std::string allowed = (files_.path() / "allowed.txt").string();
  const CliRun write = quorvan({"mcp", "call", "files", "write_file",
                                ordered_json{{"path", allowed}, {"content", "ok"}}.dump()});
  ASSERT_EQ(write.status, 0) << write.out << write.err;
  EXPECT_EQ(read_file(allowed), "ok");

  // Skipped only after the allowed write, when the kernel's Landlock ABI is below the level the
  // confinement code needs.
  if (policy::landlock_abi() < policy::CONFINEMENT_MIN_ABI) {
    GTEST_SKIP() << "this kernel has no Landlock: servers run unconfined";
  }
  // The same server with only read access to that folder: the server
  // accepts the path (its own root), the kernel refuses the write.
  const auto files = filesystem_stdio(files_.path());
  // The same server, given readable_dirs only.
  ASSERT_EQ(set("mcp.servers.readonly", {{"command", files.command},
                                         {"args", files.args},
                                         {"readable_dirs", files.readable_dirs}}),
            0);
  const std::string refused = (files_.path() / "refused.txt").string();
  const CliRun denied = quorvan({"mcp", "call", "readonly", "write_file",
                                 ordered_json{{"path", refused}, {"content", "no"}}.dump()});
  EXPECT_NE(denied.status, 0);
  // The kernel's refusal reaches the output as EACCES, and no file is created.
  EXPECT_NE(denied.out.find("EACCES"), std::string::npos) << denied.out << denied.err;
  EXPECT_FALSE(fs::exists(refused));
}

// Over streamable HTTP by URL, through a proxy that drops the call's answer
// stream once: the program resumes it and prints the result.
TEST_F(McpCommand, CallAStreamableHttpServerByItsUrlAcrossADroppedStream) {
  EverythingHttp server;
  ASSERT_TRUE(server.ready());
  // Takes the digits after the last colon. stoi stops at the first non-digit, so "…:3001/mcp"
  // gives 3001.
  const int upstream = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  // The proxy sits between the program and the server and cuts the stream of the named
  // long-running call.
  CutProxy proxy(upstream, "trigger-long-running-operation", 2);
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/mcp";
  const CliRun tools = quorvan({"mcp", "tools", url});
  ASSERT_EQ(tools.status, 0) << tools.err;
  EXPECT_NE(tools.out.find("get-tiny-image"), std::string::npos);
  const CliRun slow = quorvan(
      {"mcp", "call", url, "trigger-long-running-operation", R"({"duration": 1, "steps": 2})"});
  ASSERT_EQ(slow.status, 0) << slow.err;
  // Exactly one cut, and the program's retry carried a Last-Event-ID header, the
  // server-sent-events way to resume a stream.
  EXPECT_EQ(proxy.cuts(), 1);
  EXPECT_TRUE(proxy.saw_request_text("Last-Event-ID: "));
  EXPECT_NE(slow.out.find("Long running operation completed"), std::string::npos) << slow.out;
  // Progress notifications are printed on standard error, separate from the result.
  EXPECT_NE(slow.err.find("progress 1/2"), std::string::npos) << slow.err;
}

TEST_F(McpCommand, AnAgentRunCallsAToolOfEachServer) {
  FakeLlmServer model;
  model.start();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"llm.profiles.default.base_url", model.base_url()},
           {"llm.profiles.default.api_key", "sk-test"},
           {"llm.profiles.default.model", "openai/gpt-test"},
           {"llm.profiles.default.timeout", "30"}}) {
    ASSERT_EQ(quorvan({"config", "set", key, value}).status, 0) << key;
  }
  // A run that needs no tool starts no server: they start at their first
  // use, never in the path of a model request.
  model.enqueue(fake::text(R"({"mode": "direct", "task": "answer"})"));
  model.enqueue(fake::text("Hello."));
  const CliRun direct = quorvan({"agent", "-m", "hi", "--json"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(logs().find("MCP server 'everything' started"), std::string::npos);

  // Replies are consumed in request order: intent, plan, the search_skill call, both execute_skill
  // calls in one reply, the step result, the finalize decision and the final answer. A different
  // number of model calls would take the wrong reply.
  model.enqueue(fake::text(R"({"mode": "agentic", "task": "echo and read"})"));
  model.enqueue(fake::text(ordered_json{
      {"goal", "echo and read"},
      {"steps", {{{"step_id", 1}, {"action", "use the tools"}, {"expected_output", "done"}}}}}
                               .dump()));
  model.enqueue(fake::tool_calls(
      {fake::tool_call("s1", "search_skill", {{"query", "echo read text file"}, {"k", 8}})}));
  model.enqueue(fake::tool_calls(
      {fake::tool_call(
           "c1", "execute_skill",
           {{"skill_name", "everything/echo"}, {"args", {{"message", "ping from the model"}}}}),
       fake::tool_call("c2", "execute_skill",
                       {{"skill_name", "files/read_text_file"},
                        {"args", {{"path", (files_.path() / "notes.txt").string()}}}})}));
  model.enqueue(fake::text("Step done."));
  model.enqueue(fake::text(R"({"decision": "finalize", "reason": "done"})"));
  model.enqueue(fake::text("The echo said ping and the notes say remember the milk."));

  const CliRun run = quorvan({"agent", "-m", "echo something and read my notes", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = records(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["type"], "RUN_FINISHED") << lines.back().dump();

  std::vector<ordered_json> starts, results;
  for (const auto& line : lines) {
    if (line["type"] == "TOOL_CALL_START") starts.push_back(line);
    if (line["type"] == "TOOL_CALL_RESULT") results.push_back(line);
  }
  // Three starts: the search, then the two executes. results is indexed in the same order.
  ASSERT_EQ(starts.size(), 3u);
  // The search found tools of both servers.
  const ordered_json found = ordered_json::parse(results[0]["result"].get<std::string>());
  EXPECT_NE(found.dump().find("everything/echo"), std::string::npos) << found.dump();
  EXPECT_NE(found.dump().find("files/read_text_file"), std::string::npos);
  // Each call names its server and tool.
  EXPECT_EQ(starts[1]["mcpServer"], "everything");
  EXPECT_EQ(starts[1]["mcpTool"], "echo");
  EXPECT_EQ(starts[2]["mcpServer"], "files");
  EXPECT_EQ(starts[2]["mcpTool"], "read_text_file");
  const ordered_json echo = ordered_json::parse(results[1]["result"].get<std::string>());
  EXPECT_EQ(echo["ok"], true) << echo.dump();
  EXPECT_NE(echo["output"].get<std::string>().find("ping from the model"), std::string::npos);
  const ordered_json read = ordered_json::parse(results[2]["result"].get<std::string>());
  EXPECT_EQ(read["ok"], true) << read.dump();
  EXPECT_NE(read["output"].get<std::string>().find("remember the milk"), std::string::npos);
  // The results went back to the model.
  bool model_saw = false;
  for (const auto& request : model.chat_requests()) {
    model_saw = model_saw || (request.body.find("ping from the model") != std::string::npos &&
                              request.body.find("remember the milk") != std::string::npos);
  }
  EXPECT_TRUE(model_saw);
  // Tool use started the server, and its token was still kept out of the logs.
  EXPECT_NE(logs().find("MCP server 'everything' started"), std::string::npos);
  EXPECT_EQ(logs().find("tok-do-not-show-1234"), std::string::npos);
  model.stop();
}

// A tool's image reaches a model that takes images as an image part of the
// next request, after the tool's result; one that does not reads the
// description only. Neither way does the image's data reach the database.
TEST_F(McpCommand, AToolsImageIsShownToAModelThatTakesImages) {
  FakeLlmServer model;
  model.start();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"llm.profiles.default.base_url", model.base_url()},
           {"llm.profiles.default.api_key", "sk-test"},
           {"llm.profiles.default.model", "openai/gpt-test"},
           {"llm.profiles.default.timeout", "30"}}) {
    ASSERT_EQ(quorvan({"config", "set", key, value}).status, 0) << key;
  }
  // Runs the same scripted agent run twice, with and without vision. Requests are cleared each
  // time, so the search below only sees this run.
  for (const bool vision : {true, false}) {
    SCOPED_TRACE(vision ? "vision" : "no vision");
    // set dumps the bool, so the CLI receives true or false.
    ASSERT_EQ(set("llm.profiles.default.vision", vision), 0);
    model.clear_requests();
    model.enqueue(fake::text(R"({"mode": "agentic", "task": "show the picture"})"));
    model.enqueue(fake::text(ordered_json{
        {"goal", "show the picture"},
        {"steps",
         {{{"step_id", 1}, {"action", "get the image"}, {"expected_output", "a picture"}}}}}
                                 .dump()));
    model.enqueue(fake::tool_calls(
        {fake::tool_call("s1", "search_skill", {{"query", "tiny image"}, {"k", 5}})}));
    model.enqueue(fake::tool_calls({fake::tool_call(
        "c1", "execute_skill",
        {{"skill_name", "everything/get-tiny-image"}, {"args", ordered_json::object()}})}));
    model.enqueue(fake::text("A tiny picture."));
    model.enqueue(fake::text(R"({"decision": "finalize", "reason": "done"})"));
    model.enqueue(fake::text("It is a tiny picture."));

    const CliRun run = quorvan({"agent", "-m", "show me the tiny image", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string result;
    for (const auto& line : records(run.out)) {
      // Keeps the result of the c1 call, the image tool.
      if (line["type"] == "TOOL_CALL_RESULT" && line["toolCallId"] == "c1") {
        result = line["result"].get<std::string>();
      }
    }
    // The result describes the image and names the saved file.
    ASSERT_NE(result.find("[image: image/png"), std::string::npos) << result;
    const ordered_json parsed = ordered_json::parse(result);
    ASSERT_EQ(parsed["artifacts"].size(), 1u) << result;
    const std::string saved = parsed["artifacts"][0];
    EXPECT_TRUE(fs::is_regular_file(saved)) << saved;

    // The request after the call: the tool's result, then (with vision) the
    // picture as an image part.
    std::optional<ordered_json> next;
    // Takes the first request whose messages include the c1 tool message. The whole message list
    // is kept so the message after it can be inspected.
    for (const auto& request : model.chat_requests()) {
      const ordered_json messages = request.json()["messages"];
      for (const auto& m : messages) {
        if (m.value("tool_call_id", "") == "c1" && !next) next = messages;
      }
    }
    ASSERT_TRUE(next);
    std::size_t tool = 0;
    while ((*next)[tool].value("tool_call_id", "") != "c1") ++tool;
    EXPECT_NE((*next)[tool]["content"].get<std::string>().find("[image: image/png"),
              std::string::npos);
    const std::string sent = next->dump();
    // With vision, the message right after the tool message is a user message. Its content[1] is
    // the saved path followed by a colon, and content[2] is a PNG data URL.
    if (vision) {
      ASSERT_LT(tool + 1, next->size());
      const ordered_json& shown = (*next)[tool + 1];
      EXPECT_EQ(shown["role"], "user");
      EXPECT_EQ(shown["content"][1]["text"], saved + ":");
      const std::string url = shown["content"][2]["image_url"]["url"];
      EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo")) << url.substr(0, 40);
    } else {
      EXPECT_EQ(sent.find("image_url"), std::string::npos);
    }

    // The stored rows (and the write-ahead log) hold no image data.
    for (const fs::path& file : {db_file(), fs::path(db_file().string() + "-wal")}) {
      if (!fs::exists(file)) continue;
      const std::string bytes = read_file(file);
      EXPECT_EQ(bytes.find("iVBORw0KGgo"), std::string::npos) << file;
      EXPECT_EQ(bytes.find("data:image"), std::string::npos) << file;
    }
  }
  model.stop();
}

}  // namespace
}  // namespace quorvan::testing
