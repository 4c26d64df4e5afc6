// The body read into memory is bounded: a configuration is small, an answer without end is not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_client.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::Reply;

TEST(HttpBodyLimit, BodiesUpTo1MiBAreReadLargerOnesFail) {
  testsupport::clearProxyEnv();
  const struct {
    std::size_t size;
    bool read;
  } kCases[] = {
      {.size = 1u << 20, .read = true},
      {.size = (1u << 20) + 1, .read = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    HttpServer server(Reply::with(200, std::string(c.size, '#')));
    auto answer = net::httpExchange({.method = "GET",
                                     .url = server.url("/config.yaml"),
                                     .timeout = std::chrono::seconds(10),
                                     .readBody = true});
    if (c.read) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer.value().body.size(), c.size);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), "GET \"" + server.url("/config.yaml") +
                                    "\": answer body larger than 1048576 bytes");
    }
  }
}

// The limit is on what is kept: an exchange that stops at the headers ignores the body's size.
TEST(HttpBodyLimit, UnreadBodiesAreNotLimited) {
  testsupport::clearProxyEnv();
  HttpServer server(Reply::with(200, std::string((1u << 20) + 1, '#')));
  std::string body = "{}";
  auto answer = net::httpExchange({.method = "POST",
                                   .url = server.url("/api"),
                                   .body = &body,
                                   .timeout = std::chrono::seconds(10),
                                   .readBody = false});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().status, 200);
}

}  // namespace
