// Provider faults end to end: `quorvan agent --json` (the real program)
// against the fake model server's fault modes. Whatever goes wrong, a run
// ends with exactly one RUN_FINISHED or RUN_ERROR as its last record, the
// exit status says which, the session holds the user's row and at most one
// answer row, and no wait runs past the configured timeout.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "cli_fixture.hpp"
#include "support/fake_llm_server.hpp"

namespace quorvan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One provider fault scenario. kRows fills it positionally in the order name, script, finishes,
// refused, timeout, answer_part, fault_on_intent, so reordering the fields changes what every row
// means.
struct FaultRow {
  const char* name;
  std::function<void(FakeLlmServer&)> script;  // replies after the intent reply
  std::optional<bool> finishes;                // nullopt: either ending is fine
  bool refused = false;                        // point the profile at a closed port
  int timeout = 10;                            // the profile's timeout, seconds
  std::string answer_part = "";                // must appear in the final output text
  // Script the fault before the intent reply: the intent call is a plain
  // completion, which is retried; streamed answers are not.
  bool fault_on_intent = false;
};

// Builds one streamed chat-completion chunk with a single choice at index 0. finish_reason is null
// unless given, as in mid-stream chunks.
ordered_json sse_event(const ordered_json& delta, const ordered_json& finish = nullptr) {
  return ordered_json{{"id", "x"},
                      {"object", "chat.completion.chunk"},
                      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
}

// Frames a payload as one server-sent event: a data: prefix, then a blank line that ends the
// event.
std::string data_line(const std::string& payload) {
  return "data: " + payload + "\n\n";
}

// Rows with std::nullopt accept either ending. Their value lies in the invariants checked for
// every row: one ending record, a consistent session and a bounded duration.
const FaultRow kRows[] = {
    {"connection_refused", [](FakeLlmServer&) {}, false, true},
    {"reset_mid_stream",
     [](FakeLlmServer& s) {
       ordered_json reply = fake::text("one two three four five six seven");
       reply["cut_after_chunks"] = 2;
       s.enqueue(reply);
     },
     std::nullopt},
    {"rate_limited_with_retry_after",
     [](FakeLlmServer& s) {
       // fault_on_intent is true, so the 429 hits the intent call. The retry then takes the intent
       // reply scripted right after it, and the answer follows.
       s.enqueue(fake::error(429, "slow down", "1"));
       s.enqueue(fake::text(R"({"mode": "direct", "task": "answer"})"));
       s.enqueue(fake::text("after the wait"));
     },
     true, false, 10, "after the wait", true},
    {"server_errors_until_retries_run_out",
     [](FakeLlmServer& s) { s.set_default_reply(fake::error(500, "provider down")); }, false, false,
     10, "", true},
    {"context_too_long",
     [](FakeLlmServer& s) {
       // A 400 on the streamed answer is not retried, so the run must end in error.
       s.enqueue(fake::error(400, "This model's maximum context length is 32000 tokens"));
     },
     false},
    {"malformed_sse",
     [](FakeLlmServer& s) {
       // Two unparsable events come before a valid content chunk, a stop chunk and the end marker.
       // The run must not hang or end twice.
       s.enqueue(
           {{"raw_pieces",
             {"data: {not json\n\n", "garbage without a field\n\n",
              data_line(sse_event({{"content", "still here"}}).dump()),
              data_line(sse_event(ordered_json::object(), "stop").dump()), "data: [DONE]\n\n"}}});
     },
     std::nullopt},
    {"invalid_utf8_in_sse",
     [](FakeLlmServer& s) {
       // The content carries the single byte 0xE9, which is not valid UTF-8 on its own. The
       // expected answer has the replacement character U+FFFD (bytes EF BF BD) in its place.
       const std::string broken =
           R"({"id":"x","object":"chat.completion.chunk","choices":[{"index":0,)"
           "\"delta\":{\"content\":\"caf\xe9 au lait\"},\"finish_reason\":null}]}";
       s.enqueue({{"raw_pieces",
                   {data_line(broken), data_line(sse_event(ordered_json::object(), "stop").dump()),
                    "data: [DONE]\n\n"}}});
     },
     true, false, 10, "caf\xef\xbf\xbd au lait"},
    {"truncated_tool_call_json",
     [](FakeLlmServer& s) {
       ordered_json call = fake::tool_call("c1", "read_file", ordered_json::object());
       // The tool arguments arrive as an unterminated JSON fragment. The default reply answers any
       // further requests the run makes.
       call["tool_calls"][0]["arguments_chunks"] = ordered_json::array({"{\"path\": \"a"});
       s.enqueue(call);
       s.set_default_reply(fake::text("gave up on the tool"));
     },
     std::nullopt},
    {"stream_stalls_past_the_timeout",
     [](FakeLlmServer& s) {
       ordered_json reply = fake::text("one two three four five six");
       // With a profile timeout of 2 seconds, each attempt must give up on the stall long before
       // its 60 seconds are up.
       reply["stall_after_chunks"] = 1;
       reply["stall_ms"] = 60000;
       s.set_default_reply(reply);
     },
     std::nullopt, false, 2},
    {"empty_answer", [](FakeLlmServer& s) { s.enqueue(fake::text("")); }, std::nullopt},
    {"ten_megabyte_answer",
     [](FakeLlmServer& s) {
       ordered_json reply = fake::text(std::string(10 * 1024 * 1024, 'x'));
       ordered_json chunks = ordered_json::array();
       // 160 chunks of 64 KiB make 10,485,760 bytes, which equals the 10 MiB text.
       for (int i = 0; i < 160; ++i) chunks.push_back(std::string(64 * 1024, 'x'));
       reply["chunks"] = chunks;
       s.enqueue(reply);
     },
     std::nullopt},
};

// Parameterised over kRows. TearDown stops the fake server even when an assertion ended the test
// early.
class FaultMatrix : public CliTest, public ::testing::WithParamInterface<FaultRow> {
 protected:
  void TearDown() override { server_.stop(); }

  // Starts the fake server and points the default profile at it through the real CLI. Refused rows
  // get a fixed loopback URL instead of the server.
  void configure(const FaultRow& row) {
    server_.start();
    const std::string base_url = row.refused ? "http://127.0.0.1:9/v1" : server_.base_url();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"llm.profiles.default.base_url", base_url},
             {"llm.profiles.default.api_key", "sk-test"},
             {"llm.profiles.default.model", "openai/gpt-test"},
             {"llm.profiles.default.timeout", std::to_string(row.timeout)}}) {
      // A failed ASSERT here returns only from configure, not from the test that called it.
      ASSERT_EQ(quorvan({"config", "set", key, value}).status, 0) << key;
    }
  }

  // Rows of the session's messages by role.
  std::map<std::string, int> stored_roles(const std::string& session_id) {
    // Counts stored rows per role for one session. An empty map, for instance when the open fails,
    // reads as zero rows and fails the user-row check.
    std::map<std::string, int> roles;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT role, COUNT(*) FROM conversations WHERE session_id = ? "
                         "GROUP BY role",
                         -1, &stmt, nullptr);
      // SQLITE_TRANSIENT makes SQLite copy the id before the statement runs.
      sqlite3_bind_text(stmt, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        roles[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            sqlite3_column_int(stmt, 1);
      }
      sqlite3_finalize(stmt);
    }
    // Called even when the open failed, because sqlite3_open_v2 may still hand back a handle, and
    // closing a null handle does nothing.
    sqlite3_close(db);
    return roles;
  }

  FakeLlmServer server_;
};

TEST_P(FaultMatrix, OneEndingRecordAndAConsistentSession) {
  const FaultRow& row = GetParam();
  configure(row);
  // A fault-free run first: its duration is what start-up and a turn cost here.
  server_.enqueue(fake::text(R"({"mode": "direct", "task": "answer"})"));
  server_.enqueue(fake::text("fine"));
  const auto base_start = Clock::now();
  const CliRun baseline = quorvan({"agent", "-m", "warm up", "--json"});
  const double baseline_s = std::chrono::duration<double>(Clock::now() - base_start).count();
  // Refused rows point the profile at no server, so their baseline fails and its status is not
  // checked.
  if (!row.refused) ASSERT_EQ(baseline.status, 0) << baseline.err;

  // The intent reply is queued ahead of the fault script unless the row places the fault before
  // it.
  if (!row.fault_on_intent) server_.enqueue(fake::text(R"({"mode": "direct", "task": "answer"})"));
  row.script(server_);
  const auto start = Clock::now();
  const CliRun run = quorvan({"agent", "-m", "hostile provider", "--json"});
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<ordered_json> records;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions yields a discarded value for invalid JSON, so every stdout line
    // must be exactly one JSON record.
    ordered_json record = ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line.substr(0, 200);
    records.push_back(std::move(record));
  }
  ASSERT_FALSE(records.empty()) << run.err;
  int endings = 0;
  for (const auto& r : records) {
    if (r["type"] == "RUN_FINISHED" || r["type"] == "RUN_ERROR") ++endings;
  }
  EXPECT_EQ(endings, 1);
  const std::string last = records.back()["type"].get<std::string>();
  ASSERT_TRUE(last == "RUN_FINISHED" || last == "RUN_ERROR") << last;
  // A zero exit status must match RUN_FINISHED, and a nonzero status must match RUN_ERROR.
  EXPECT_EQ(run.status == 0, last == "RUN_FINISHED") << run.status << " " << last;
  // Tests whether the optional holds a value. Only then is the expected ending compared.
  if (row.finishes) {
    EXPECT_EQ(last == "RUN_FINISHED", *row.finishes) << records.back().dump().substr(0, 400);
  }
  if (!row.answer_part.empty()) {
    EXPECT_NE(records.back().value("outputText", "").find(row.answer_part), std::string::npos)
        << records.back().dump().substr(0, 300);
  }

  // The first record's threadId names the session, which is then checked in the database.
  const std::string session = records.front().value("threadId", "");
  ASSERT_FALSE(session.empty());
  const auto roles = stored_roles(session);
  // A missing role counts as 0. There must be exactly one user row and at most one assistant row.
  EXPECT_EQ(roles.count("user") ? roles.at("user") : 0, 1);
  EXPECT_LE(roles.count("assistant") ? roles.at("assistant") : 0, 1);

  if (std::string(row.name) == "stream_stalls_past_the_timeout") {
    // Every attempt gives up after the timeout: the run never hangs on the stall.
    EXPECT_LT(elapsed_s, baseline_s + 4 * (row.timeout + 1) + 15) << elapsed_s;
  }
  // Stored in the test report's output, not checked.
  RecordProperty("elapsed_ms", static_cast<int>(elapsed_s * 1000));
}

// Names each instance after its row, for example
// Rows/FaultMatrix.OneEndingRecordAndAConsistentSession/empty_answer.
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvan::testing
