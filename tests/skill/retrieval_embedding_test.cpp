/*
 * Tests the embedding HTTP client against a local fake server. The cases cover base URL
 * normalising and config checks, request shape and authorization, putting answers back in index
 * order, retry counting, batching, closing, token statistics, and the byte encoding of vectors.
 * The fixture starts the fake before each test, and client() fills in the fake's base URL when
 * none is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skill/retrieval/embedding_client.hpp"
#include "skill_library_fixture.hpp"
#include "support/fake_embedding_server.hpp"

namespace quorvan::skill {
namespace {

using quorvan::testing::FakeEmbeddingServer;
using testing::LogCapture;

class EmbeddingClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }

  EmbeddingClient client(EmbeddingClientConfig config = {}) {
    // An empty base_url means the fake is used; tests that pass their own URL keep it.
    if (config.base_url.empty()) config.base_url = server_.base_url();
    return EmbeddingClient(config);
  }

  FakeEmbeddingServer server_;
};

TEST(EmbeddingClientConfig, BaseUrlIsNormalisedOrRefused) {
  struct Case {
    std::string given;
    std::string expected;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"http://host:1/v1", "http://host:1/v1"},
      {"http://host:1/v1/", "http://host:1/v1"},
      {"http://host:1/v1/embeddings", "http://host:1/v1"},
      {"http://host:1/v1/embeddings/", "http://host:1/v1"},
      {"host/v1", ""},
      {"", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EmbeddingClientConfig config{c.given};
    if (c.expected.empty()) {
      try {
        config.validated();
        ADD_FAILURE() << "accepted";
      } catch (const EmbeddingConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid base_url: " + c.given);
      }
    } else {
      EXPECT_EQ(config.validated().base_url, c.expected);
    }
  }
  // The config is an aggregate filled by position: a zero fourth field, a zero fifth field and a
  // negative sixth field are each refused.
  EXPECT_THROW((EmbeddingClientConfig{"http://h", "", "", 0.0}.validated()), EmbeddingConfigError);
  EXPECT_THROW((EmbeddingClientConfig{"http://h", "", "", 1.0, 0}.validated()),
               EmbeddingConfigError);
  EXPECT_THROW((EmbeddingClientConfig{"http://h", "", "", 1.0, 1, -1}.validated()),
               EmbeddingConfigError);
}

TEST_F(EmbeddingClientTest, RequestsGoToEmbeddingsWithBearerPlaceholder) {
  // The /embeddings/ suffix is stripped and then appended once, so the request path is
  // /v1/embeddings.
  auto c = client({server_.base_url() + "/embeddings/", "", "embed-small"});
  auto vectors = c.embed({"a", "b"});
  ASSERT_EQ(vectors.size(), 2u);
  // The dimension is learned from the answer; the fake's vectors have 8 entries unless a test sets
  // another size.
  EXPECT_EQ(c.dimension(), 8);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  // With no key the client still sends a Bearer header, carrying a fixed placeholder.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer no-key-required");
  EXPECT_EQ(requests[0].json()["model"], "embed-small");

  server_.clear_requests();
  client({server_.base_url(), "secret-key"}).embed({"a"});
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer secret-key");
}

TEST_F(EmbeddingClientTest, AnswerOrderFollowsTheIndex) {
  server_.set_vector("first", {1, 0});
  server_.set_vector("second", {0, 1});
  // The fake returns its items in reverse order; the client puts each vector back at its index, so
  // "first" still maps to {1, 0}.
  server_.enqueue({{"reverse", true}});
  auto vectors = client().embed({"first", "second"});
  EXPECT_EQ(vectors, (std::vector<Vector>{{1, 0}, {0, 1}}));
}

TEST_F(EmbeddingClientTest, OneFailureIsRetriedAtOnce) {
  server_.enqueue({{"status", 503}});
  auto c = client();
  // One 503 is followed by the fake's normal answer, so the call succeeds on the second attempt.
  EXPECT_EQ(c.embed({"x"}).size(), 1u);
  const EmbeddingStats stats = c.stats();
  // total_requests counts embed calls, not HTTP attempts, while errors and retries count each
  // failed attempt; the single text "x" is one token.
  EXPECT_EQ(stats.total_requests, 1);
  EXPECT_EQ(stats.total_errors, 1);
  EXPECT_EQ(stats.total_retries, 1);
  EXPECT_EQ(stats.total_tokens, 1);
  c.reset_stats();
  EXPECT_EQ(c.stats().total_requests, 0);
}

TEST_F(EmbeddingClientTest, ThreeFailuresRaiseWithStatusAndBody) {
  // Three failures use up the default attempts: one try plus two retries.
  for (int i = 0; i < 3; ++i) server_.enqueue({{"status", 500}});
  auto c = client();
  LogCapture log;
  try {
    c.embed({"x"});
    FAIL() << "no error";
  } catch (const EmbeddingAPIError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Embedding API error after 3 attempts: "))
        << e.what();
    EXPECT_EQ(e.status_code, 500);
    // The exception keeps the last status and the parsed error body.
    EXPECT_EQ(e.response_body["error"]["message"], "scripted failure");
  }
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(c.stats().total_errors, 3);
  EXPECT_EQ(c.stats().total_retries, 2);
  EXPECT_EQ(log.count("retrying..."), 2u);
  EXPECT_TRUE(log.contains("Failed to embed batch 1/1"));
}

TEST_F(EmbeddingClientTest, AnswerWithoutDataFailsWithoutRetry) {
  // An answer with an empty data list is a final error, so only one request is made.
  server_.enqueue({{"raw_body", R"({"data": []})"}});
  auto c = client();
  try {
    c.embed({"x"});
    FAIL() << "no error";
  } catch (const EmbeddingAPIError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Embedding API returned no data: "));
  }
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(EmbeddingClientTest, TransportFailureCarriesNoStatus) {
  FakeEmbeddingServer gone;
  gone.start();
  const std::string url = gone.base_url();
  gone.stop();
  // A sixth field of 1 allows one retry, hence "after 2 attempts"; a transport failure leaves
  // status_code empty.
  EmbeddingClient c({url, "", "", 5.0, 64, 1});
  try {
    c.embed({"x"});
    FAIL() << "no error";
  } catch (const EmbeddingAPIError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Embedding API error after 2 attempts: "));
    EXPECT_FALSE(e.status_code);
  }
}

TEST_F(EmbeddingClientTest, TextsAreSentInBatches) {
  std::vector<std::string> texts;
  for (int i = 0; i < 130; ++i) texts.push_back("t" + std::to_string(i));
  auto vectors = client().embed(texts);
  EXPECT_EQ(vectors.size(), 130u);
  std::vector<std::size_t> sizes;
  for (const auto& batch : server_.batches()) sizes.push_back(batch.size());
  // At the default batch size of 64, 130 texts split into 64 + 64 + 2, in input order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));
  EXPECT_EQ(server_.batches()[2][1], "t129");
}

TEST_F(EmbeddingClientTest, ClosedClientAndEmptyQueryFail) {
  auto c = client();
  // An empty list returns at once with no request, while an empty single query is an error.
  EXPECT_TRUE(c.embed({}).empty());
  EXPECT_THROW(c.embed_query(""), EmbeddingError);
  // One answer is queued per default attempt, each with an item lacking "embedding", so no attempt
  // falls through to the fake's normal answer.
  server_.enqueue({{"raw_body", R"({"data": [{"index": 0}]})"}});
  server_.enqueue({{"raw_body", R"({"data": [{"index": 0}]})"}});
  server_.enqueue({{"raw_body", R"({"data": [{"index": 0}]})"}});
  EXPECT_THROW(c.embed_query("q"), EmbeddingAPIError);  // items without "embedding"
  // Once closed, the client throws from embed with this exact message.
  c.close();
  EXPECT_TRUE(c.is_closed());
  try {
    c.embed({"x"});
    FAIL() << "no error";
  } catch (const EmbeddingError& e) {
    EXPECT_EQ(std::string(e.what()), "Client is closed");
  }
}

TEST_F(EmbeddingClientTest, TokensCountCharacters) {
  auto c = client();
  c.embed({"héllo", "日本"});
  // Tokens are counted in characters, not UTF-8 bytes: "héllo" is 5 and "日本" is 2, giving 7, where
  // the bytes would give 6 + 6.
  EXPECT_EQ(c.stats().total_tokens, 7);
}

TEST(VectorEncoding, LittleEndianFloats) {
  // Two floats serialize to 8 bytes, four per float in little-endian order, and decode back to the
  // same values.
  const std::vector<std::uint8_t> bytes = serialize_f32({1.0f, -2.5f});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  EXPECT_EQ(deserialize_f32(bytes), (Vector{1.0f, -2.5f}));
}

}  // namespace
}  // namespace quorvan::skill
