#include "util/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_llm_server.hpp"

namespace quorvan::testing {
namespace {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }

  http::Request chat_request(bool stream = false) const {
    http::Request r;
    r.method = "POST";
    r.url = server_.base_url() + "/chat/completions";
    r.headers = {{"Content-Type", "application/json"}, {"X-Trace", "t1"}};
    r.body = stream ? R"({"stream": true})" : "{}";
    return r;
  }

  FakeLlmServer server_;
};

TEST_F(HttpTest, PostsAndCollectsAnyStatus) {
  server_.enqueue({{"content", "hi"}, {"headers", {{"X-Reply", "yes"}}}});
  server_.enqueue(fake::error(503, "down", "7"));

  http::Response ok = http::perform(chat_request());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("x-reply"), "yes");
  EXPECT_EQ(ok.header("X-REPLY"), "yes");
  EXPECT_EQ(ordered_json::parse(ok.body)["choices"][0]["message"]["content"], "hi");
  EXPECT_EQ(server_.requests().at(0).header("x-trace"), "t1");
  EXPECT_EQ(server_.requests().at(0).body, "{}");

  http::Response failed = http::perform(chat_request());
  EXPECT_EQ(failed.status, 503);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.header("retry-after"), "7");
  EXPECT_NE(failed.body.find("down"), std::string::npos);
}

TEST_F(HttpTest, BodiesBeyondTheCapFailCleanly) {
  std::string big(2 * 1024 * 1024, 'x');
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    server_.enqueue({{"raw_body", big}});
    http::Request r = chat_request(stream);
    r.max_body_bytes = 1024 * 1024;
    std::size_t streamed = 0;
    try {
      if (stream) {
        http::perform_streaming(r, [&](std::string_view p) { streamed += p.size(); });
      } else {
        http::perform(r);
      }
      ADD_FAILURE() << "no error";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), http::HttpError::Kind::TooLarge);
    }
    EXPECT_LE(streamed, r.max_body_bytes);
  }
}

TEST_F(HttpTest, StreamingDeliversPiecesInOrderAndStallsTimeOut) {
  server_.enqueue({{"raw_pieces", {"one ", "two ", "three"}}, {"piece_delay_ms", 20}});
  std::string received;
  int calls = 0;
  http::Response r = http::perform_streaming(chat_request(true), [&](std::string_view piece) {
    received += piece;
    ++calls;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(received, "one two three");
  EXPECT_GE(calls, 2);

  server_.enqueue({{"content", "abcdefghij"}, {"stall_after_chunks", 1}});
  http::Request stalled = chat_request(true);
  stalled.stall_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  try {
    http::perform_streaming(stalled, [](std::string_view) {});
    ADD_FAILURE() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Timeout);
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(HttpTest, WholeTransferTimeoutAndConnectionFailures) {
  server_.enqueue({{"content", "late"}, {"delay_ms", 3000}});
  http::Request slow = chat_request();
  slow.total_timeout = 300ms;
  try {
    http::perform(slow);
    ADD_FAILURE() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Timeout);
  }

  http::Request refused;
  refused.url = "http://127.0.0.1:1/";
  try {
    http::perform(refused);
    ADD_FAILURE() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::Connection);
    EXPECT_NE(std::string(e.what()).find("Connection"), std::string::npos);
  }
}

TEST_F(HttpTest, CancellationStopsAWaitingTransferQuickly) {
  server_.enqueue({{"content", "late"}, {"delay_ms", 5000}});
  CancelSource source;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled_at = std::chrono::steady_clock::now();
    source.cancel();
  });
  EXPECT_THROW(http::perform(chat_request(), source.token()), Cancelled);
  auto stopped_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(stopped_at - cancelled_at, 100ms);
}

}  // namespace
}  // namespace quorvan::testing
