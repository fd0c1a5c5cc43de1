/*
 * Runs LLMClient::async_stream_chat against the fake server. Each test queues a scripted reply
 * (text split into chunks, raw wire pieces, tool calls or a fault) and inspects the chunks passed
 * to the callback. The checks cover server-sent-event parsing and how finish reason, usage and
 * tool calls attach to chunks. They also cover the non-streamed fallback when streamed tool
 * arguments do not parse, error mapping, cancellation, and callback exceptions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "llm_fixture.hpp"

namespace quorvan::testing {
namespace {

using namespace llm;

// The callback runs before async_stream_chat returns, so the vector is complete when it is
// returned. Any exception from the stream passes straight out to the caller.
std::vector<LLMStreamChunk> collect(LLMClient& client, const ordered_json& messages,
                                    const ChatOptions& options = {},
                                    const CancelToken& cancel = {}) {
  std::vector<LLMStreamChunk> chunks;
  client.async_stream_chat(
      messages, [&](const LLMStreamChunk& c) { chunks.push_back(c); }, options, cancel);
  return chunks;
}

// Chunks without content, such as finish-only or tool-call chunks, add nothing.
std::string joined_text(const std::vector<LLMStreamChunk>& chunks) {
  std::string text;
  for (const auto& c : chunks) text += c.delta_content.value_or("");
  return text;
}

// Four text pieces give four plain chunks and then exactly one finish chunk. The usage the server
// sends last (10 + 4 = 14 total) is merged into that finish chunk instead of becoming a sixth
// chunk. The request must ask for streaming and for usage.
TEST_F(LLMClientTest, StreamsTextThenOneFinishChunkWithTheTrailingUsage) {
  auto client = make_client();
  server_.enqueue({{"content", "Hello, streaming world"},
                   {"chunks", {"Hello", ", ", "streaming", " world"}},
                   {"usage", fake::usage(10, 4)}});

  auto chunks = collect(*client, user_message("hi"));

  ASSERT_EQ(chunks.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(chunks[i].finish_reason.has_value());
    EXPECT_FALSE(chunks[i].usage.has_value());
  }
  EXPECT_EQ(joined_text(chunks), "Hello, streaming world");
  EXPECT_EQ(chunks[4].finish_reason, "stop");
  ASSERT_TRUE(chunks[4].usage.has_value());  // the usage-only last chunk is folded in
  EXPECT_EQ((*chunks[4].usage)["total_tokens"], 14);

  ordered_json body = server_.chat_requests().at(0).json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
}

TEST_F(LLMClientTest, StreamParsingSurvivesTheRealWire) {
  // CRLF, comments and keep-alives, events split mid-line across reads, an
  // "event:" field and a multi-byte character cut between two reads.
  const std::string euro = "\xE2\x82\xAC";
  // The three-byte character is split after its first byte: a ends with that byte and b starts
  // with the remaining two.
  std::string a = R"({"choices":[{"index":0,"delta":{"content":"Pri)" + euro.substr(0, 1);
  std::string b = euro.substr(1) + R"("},"finish_reason":null}]})";
  std::string finish =
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
  // Pieces hold a keep-alive comment, an "event:" line, a data line split across reads, an empty
  // comment, and a "\r" at the end of one piece whose "\n" opens the next. Only two chunks may
  // result: the rejoined text, then the finish chunk with its usage.
  ordered_json pieces = {": keep-alive\r\n\r\n",   "event: message\r\ndata: " + a,
                         b + "\r\n\r\n",           ":\n\n",
                         "data: " + finish + "\r", "\n\r\ndata: [DONE]\r\n\r\n"};
  server_.enqueue({{"raw_pieces", pieces}});
  auto client = make_client();

  auto chunks = collect(*client, user_message("hi"));

  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].delta_content, "Pri" + euro);
  EXPECT_EQ(chunks[1].finish_reason, "stop");
  EXPECT_EQ((*chunks[1].usage)["total_tokens"], 3);
}

TEST_F(LLMClientTest, StreamSkipsUnusableEventsAndALeadingByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string text = R"(data: {"choices":[{"index":0,"delta":{"content":"ok"}}]})"
                           "\n\n";
  const std::string finish = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                             "\n\ndata: [DONE]\n\n";
  // Each case must still yield "ok" and end with "stop". The mark is split 2 + 1 bytes across
  // reads in the second case.
  const ordered_json cases[] = {
      {bom + text, finish},                              // a mark before the first event
      {bom.substr(0, 2), bom.substr(2) + text, finish},  // the mark split across reads
      {"data:\n\n", text, finish},                       // an empty event
      {text, "data: not json\n\n", finish},              // an event that is not JSON
      {text, "data: [1, 2]\n\n", finish},                // JSON, but not a chunk object
  };
  auto client = make_client();
  for (const auto& pieces : cases) {
    SCOPED_TRACE(pieces.dump(-1, ' ', true, ordered_json::error_handler_t::replace));
    server_.enqueue({{"raw_pieces", pieces}});
    auto chunks = collect(*client, user_message("hi"));
    EXPECT_EQ(joined_text(chunks), "ok");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().finish_reason, "stop");
  }
}

TEST_F(LLMClientTest, StreamedOptionsOfTheFakeServerAllParse) {
  // Each fake-server option is tried alone on the same reply. The final chunk must still carry
  // "stop" and usage of 1 + 2 = 3.
  const ordered_json variants[] = {{{"crlf", true}},
                                   {{"keepalive", true}},
                                   {{"split_events", true}},
                                   {{"usage_in_final_chunk", true}},
                                   {{"omit_done", true}}};
  auto client = make_client();
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.dump());
    ordered_json reply = {{"content", "abc def ghi"}, {"usage", fake::usage(1, 2)}};
    reply.update(variant);
    server_.enqueue(reply);
    auto chunks = collect(*client, user_message("hi"));
    EXPECT_EQ(joined_text(chunks), "abc def ghi");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().finish_reason, "stop");
    EXPECT_EQ((*chunks.back().usage)["total_tokens"], 3);
  }
}

// When the server sends no finish reason, no chunk may invent one or carry a tool call.
TEST_F(LLMClientTest, StreamWithoutFinishReasonYieldsOnlyItsText) {
  auto client = make_client();
  server_.enqueue({{"content", "partial answer"}, {"omit_finish_reason", true}});

  auto chunks = collect(*client, user_message("hi"));

  EXPECT_EQ(joined_text(chunks), "partial answer");
  for (const auto& c : chunks) {
    EXPECT_FALSE(c.finish_reason.has_value());
    EXPECT_FALSE(c.delta_tool_call.has_value());
  }
}

// The first call's arguments arrive in three fragments and must be joined and parsed into one
// object. Both calls come after the text, each with finish reason "tool_calls". Text chunks carry
// no finish reason, and the stream ends on a tool-call chunk. A single request shows no fallback
// ran.
TEST_F(LLMClientTest, ToolCallFragmentsAreYieldedTogetherWithTheFinishReason) {
  auto client = make_client();
  server_.enqueue(fake::tool_calls(
      {{{"id", "call_1"},
        {"name", "execute_skill"},
        {"arguments_chunks", {"{\"skill", "_name\": \"pdf\", ", "\"query\": \"x\"}"}}},
       fake::tool_call("call_2", "search_skill", R"({"query": "weather"})")},
      "Let me check."));

  auto chunks = collect(*client, user_message("hi"));

  std::vector<LLMStreamChunk> with_calls;
  for (const auto& c : chunks) {
    if (c.delta_tool_call) {
      with_calls.push_back(c);
    } else {
      EXPECT_FALSE(c.finish_reason.has_value());
    }
  }
  ASSERT_EQ(with_calls.size(), 2u);
  EXPECT_EQ(with_calls[0].delta_tool_call->id, "call_1");
  EXPECT_EQ(with_calls[0].delta_tool_call->name, "execute_skill");
  EXPECT_EQ(with_calls[0].delta_tool_call->arguments,
            (ordered_json{{"skill_name", "pdf"}, {"query", "x"}}));
  EXPECT_EQ(
      with_calls[1].delta_tool_call->to_dict(),
      (ordered_json{
          {"id", "call_2"}, {"name", "search_skill"}, {"arguments", {{"query", "weather"}}}}));
  EXPECT_EQ(with_calls[0].finish_reason, "tool_calls");
  EXPECT_EQ(with_calls[1].finish_reason, "tool_calls");
  EXPECT_EQ(joined_text(chunks), "Let me check.");
  EXPECT_TRUE(chunks.back().delta_tool_call.has_value());
  EXPECT_EQ(server_.chat_requests().size(), 1u);
}

// The streamed arguments do not parse, so the streamed call is dropped. One non-streamed request
// follows with the same messages (system prompt included) and tools. Only that request's call "n1"
// is yielded, as a single chunk.
TEST_F(LLMClientTest, MalformedStreamedArgumentsFallBackToOneNonStreamedCall) {
  auto client = make_client();
  ChatOptions options;
  options.system = "sys";
  options.tools = ordered_json::array({{{"type", "function"}, {"function", {{"name", "f"}}}}});
  server_.enqueue(fake::tool_calls({fake::tool_call("s1", "f", "{\"a\": 1,,}")}));
  server_.enqueue(fake::tool_calls({fake::tool_call("n1", "f", R"({"a": 2})")}));

  auto chunks = collect(*client, user_message("hi"), options);

  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].delta_tool_call->id, "n1");
  EXPECT_EQ(chunks[0].delta_tool_call->arguments, (ordered_json{{"a", 2}}));
  auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  ordered_json retry = requests[1].json();
  EXPECT_EQ(retry["stream"], false);
  EXPECT_EQ(retry["messages"], requests[0].json()["messages"]);
  EXPECT_EQ(retry["tools"], options.tools);
}

// With no retries, the fallback's 401 is not thrown. The stream still ends with a "tool_calls"
// finish chunk that holds no tool call, and the text streamed earlier is kept.
TEST_F(LLMClientTest, FailedFallbackYieldsTheFinishChunkWithoutToolCalls) {
  auto client = make_client({}, RetryConfig{.max_retries = 0});
  server_.enqueue(fake::tool_calls({fake::tool_call("s1", "f", "{oops")}, "text"));
  server_.enqueue(fake::error(401, "no"));

  auto chunks = collect(*client, user_message("hi"));

  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().finish_reason, "tool_calls");
  for (const auto& c : chunks) EXPECT_FALSE(c.delta_tool_call.has_value());
  EXPECT_EQ(joined_text(chunks), "text");
}

// With a 1 s timeout, a connection cut mid-stream maps to a connection error and a stall maps to a
// timeout, each within 2.5 s. Chunks delivered before the fault stay delivered.
TEST_F(LLMClientTest, StreamFailuresMapOntoTheErrorFamily) {
  struct Case {
    const char* name;
    ordered_json reply;
    bool timeout;  // else a connection error
  };
  const Case cases[] = {
      {"cut in the middle", {{"content", "abcdefghijkl"}, {"cut_after_chunks", 2}}, false},
      {"stalled", {{"content", "abcdefghijkl"}, {"stall_after_chunks", 2}}, true},
  };
  auto client = make_client({{"timeout", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(c.reply);
    std::vector<LLMStreamChunk> chunks;
    auto start = std::chrono::steady_clock::now();
    try {
      client->async_stream_chat(user_message("hi"),
                                [&](const LLMStreamChunk& chunk) { chunks.push_back(chunk); });
      ADD_FAILURE() << "no error";
    } catch (const LLMTimeoutError&) {
      EXPECT_TRUE(c.timeout);
    } catch (const LLMConnectionError&) {
      EXPECT_FALSE(c.timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(joined_text(chunks), "abcde");  // the text before the fault arrived
  }
  EXPECT_EQ(server_.chat_requests().size(), 2u);  // streams are not retried
}

// An HTTP 429 on a streamed request maps the same way as on a plain call. An "error" object inside
// a data event becomes an exception whose text contains the provider's message.
TEST_F(LLMClientTest, ErrorStatusOnAStreamIsMapped) {
  auto client = make_client();
  server_.enqueue(fake::error(429, "slow down", "3"));
  EXPECT_THROW(collect(*client, user_message("hi")), LLMRateLimitError);
  server_.enqueue(
      {{"raw_pieces", ordered_json::array({R"(data: {"error":{"message":"upstream overloaded"}})"
                                           "\n\n"})}});
  try {
    collect(*client, user_message("hi"));
    FAIL() << "no error";
  } catch (const LLMException& e) {
    EXPECT_NE(std::string(e.what()).find("upstream overloaded"), std::string::npos);
  }
}

// The profile timeout is 30 s, so only cancellation can end the stall within the 100 ms bound
// checked below.
TEST_F(LLMClientTest, CancellingAStreamStopsItQuickly) {
  auto client = make_client({{"timeout", 30}});
  server_.enqueue({{"content", "abcdefghijkl"}, {"stall_after_chunks", 2}});
  CancelSource source;
  std::vector<LLMStreamChunk> chunks;
  // The stream is cancelled once the chunks before the stall have arrived
  // (not after a fixed pause, which a loaded machine may not honour).
  std::atomic<std::size_t> received{0};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The 20 s limit keeps the canceller from polling forever if the five characters never arrive.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.load() < 5 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // now stalled
    cancelled_at = std::chrono::steady_clock::now();
    source.cancel();
  });

  EXPECT_THROW(client->async_stream_chat(
                   user_message("hi"),
                   [&](const LLMStreamChunk& c) {
                     chunks.push_back(c);
                     received += c.delta_content.value_or("").size();
                   },
                   {}, source.token()),
               Cancelled);
  auto stopped_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(stopped_at - cancelled_at, std::chrono::milliseconds(100));
  EXPECT_EQ(joined_text(chunks), "abcde");
}

// With the token already cancelled, the call throws Cancelled, and the circuit breaker must count
// no failure.
TEST_F(LLMClientTest, ACancelledCallIsNoBreakerFailure) {
  auto client = make_client();
  server_.enqueue(fake::error(500, "boom"));
  CancelSource source;
  source.cancel();
  EXPECT_THROW(client->async_chat(user_message("hi"), {}, source.token()), Cancelled);
  EXPECT_EQ(client->circuit_breaker().failures(), 0);  // cancellation is no failure
}

// A callback's own exception type reaches the caller as it is, not wrapped in or mapped to an
// LLMException.
TEST_F(LLMClientTest, ACallbackExceptionPropagatesUnchanged) {
  auto client = make_client();
  server_.enqueue(fake::text("abcdefghij"));
  struct Stop {};
  EXPECT_THROW(
      client->async_stream_chat(user_message("hi"), [](const LLMStreamChunk&) { throw Stop{}; }),
      Stop);
}

}  // namespace
}  // namespace quorvan::testing
