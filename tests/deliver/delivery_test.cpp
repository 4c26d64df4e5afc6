// The retries of one POST against a real loopback backend that answers a given sequence, and
// the waits between attempts.
#include "deliver/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "deliver/outbox.h"
#include "deliver/submit.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using deliver::Millis;
using std::chrono::seconds;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// An empty retryAfter leaves the header out altogether, so a plain status(503) makes the client
// fall back on its own backoff.
Reply status(int code, std::string retryAfter = "") {
  Reply r = Reply::with(code);
  if (!retryAfter.empty()) r.headers["Retry-After"] = std::move(retryAfter);
  return r;
}

// A backend answering the replies in turn, the last one to every later request.
struct SequenceBackend {
  // The replies are captured by value, so the handler owns its copy. The index is clamped to the
  // last reply: a lone status(500) answers all three requests of a case with two retries. An empty
  // list would wrap size() - 1 around and read out of bounds, so no backend may be built without
  // replies.
  explicit SequenceBackend(std::vector<Reply> replies)
      : server([this, replies](const RecordedRequest&) {
          const std::size_t n = count++;
          return replies[std::min(n, replies.size() - 1)];
        }) {}
  // Declared before the server because members are built in order and destroyed in reverse: the
  // counter exists before the handler can run and outlives the server.
  std::atomic<std::size_t> count{0};
  HttpServer server;
};

// A timeoutS of 0 counts as not set, and the policy then gives each attempt 15 s.
config::Http http(std::int64_t retries, double backoffS, double timeoutS = 0) {
  return {.timeout_s = timeoutS, .retries = retries, .retry_backoff_s = backoffS};
}

TEST(Delivery, RetryRules) {
  testsupport::clearProxyEnv();
  const std::string noListener =
      "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api/benchmark";
  const struct {
    const char* name;
    std::vector<Reply> replies;  // empty: no listener at all
    config::Http http;
    double deadlineS;  // of the run, from the first attempt; 0: none
    // The first attempt plus the retries made, so retries = 2 against a lasting 500 gives 3.
    int attempts;
    long status;  // of the last attempt, 0 for no answer
    // The backoff less the 20 % that jitter may take off: 0.02 s gives 16 ms, 0.2 s gives 160 ms.
    // Where Retry-After is longer, its value is the bound instead.
    Millis minFirstWait;
    bool cutByDeadline;
  } kCases[] = {
      {"503, 503, 201: retried up to the 2xx",
       {status(503), status(503), status(201)},
       http(3, 0.02),
       0,
       3,
       201,
       Millis(16),
       false},
      {"settings absent: one attempt", {status(503), status(201)}, {}, 0, 1, 503, {}, false},
      {"retries run out", {status(500)}, http(2, 0.01), 0, 3, 500, Millis(8), false},
      {"502 and 504 too",
       {status(502), status(504), status(204)},
       http(2, 0.01),
       0,
       3,
       204,
       Millis(8),
       false},
      {"429 waits what Retry-After asks",
       {status(429, "1"), status(201)},
       http(2, 0.01),
       0,
       2,
       201,
       Millis(1000),
       false},
      {"400 never retried", {status(400), status(201)}, http(3, 0.01), 0, 1, 400, {}, false},
      {"404 never retried", {status(404), status(201)}, http(3, 0.01), 0, 1, 404, {}, false},
      {"408 never retried", {status(408), status(201)}, http(3, 0.01), 0, 1, 408, {}, false},
      {"no listener: retried", {}, http(2, 0.01), 0, 3, 0, Millis(8), false},
      {"time-out of timeout_s: retried",
       {Reply::silent()},
       http(1, 0.01, 0.3),
       0,
       2,
       0,
       Millis(8),
       false},
      // 0.2 s ±20 % fits before the deadline, the next 0.4 s does not.
      {"the deadline ends the retries",
       {status(503)},
       http(5, 0.2),
       0.45,
       2,
       503,
       Millis(160),
       true},
      {"a deadline already past: the first attempt only",
       {status(503)},
       http(5, 0.01),
       -1,
       1,
       503,
       {},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<SequenceBackend> backend;
    // Built in place, since the server's handler holds a pointer to its SequenceBackend, which
    // therefore must not move.
    if (!c.replies.empty()) backend.emplace(c.replies);
    const std::string url = backend ? backend->server.url("/api/benchmark") : noListener;
    const std::string body = "{\"doc\": 1}";
    // Made once per case, outside the send callback, so that every attempt carries the same key.
    const std::string key = deliver::newIdempotencyKey();
    // Only exactly 0 means no deadline. A negative value gives one that has already passed, which
    // still allows the first attempt.
    exec::Context deadline = c.deadlineS == 0
                                 ? exec::Context::background()
                                 : exec::Context::withTimeout(std::chrono::duration_cast<Millis>(
                                       std::chrono::duration<double>(c.deadlineS)));
    const deliver::Delivery d = deliver::retrySend(
        [&](Millis timeout) { return deliver::postPayload(url, "tok", body, key, timeout); },
        deliver::retryPolicy(c.http), deadline);
    EXPECT_EQ(d.attempts, c.attempts);
    EXPECT_EQ(d.last.status, c.status) << d.last.failure.text;
    EXPECT_EQ(d.cutByDeadline, c.cutByDeadline);
    EXPECT_FALSE(d.interrupted);
    // One wait per retry, so 3 attempts leave 2 waits. A wait that would not fit before the
    // deadline is not recorded. The check is fatal because waits[0] is read next.
    ASSERT_EQ(d.waits.size(), static_cast<std::size_t>(c.attempts - 1));
    if (!d.waits.empty()) {
      EXPECT_GE(d.waits[0], c.minFirstWait);
    }
    if (!backend) continue;
    const auto requests = backend->server.requests();
    // The backend's own count must agree with the reported attempts, including requests it
    // received but never answered.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.attempts));
    for (const auto& r : requests) {
      EXPECT_EQ(r.header("Idempotency-Key"), key);
      EXPECT_EQ(r.body, body);
    }
  }
}

// Each round has a single defect: a scheme that is not HTTP, or a line break inside the token. The
// policy would allow four attempts, so one call shows that the kind of failure stopped the
// retries, not the budget.
TEST(Delivery, UnusableRequestIsNotRetried) {
  for (const std::string& token : {std::string("ok"), std::string("bad\r\nX: 1")}) {
    SCOPED_TRACE(token);
    // The bad token goes with a well-formed HTTP URL, so that only the token can make the request
    // invalid. A mere connection failure would be retried.
    const std::string url = token == "ok" ? "ftp://127.0.0.1/x" : "http://127.0.0.1:1/x";
    int calls = 0;
    const deliver::Delivery d = deliver::retrySend(
        [&](Millis t) {
          ++calls;
          return deliver::postPayload(url, token, "{}", "k", t);
        },
        deliver::retryPolicy(http(3, 0.01)), exec::Context::background());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.last.failure.kind, exec::ErrorKind::Invalid);
  }
}

TEST(Delivery, Waits) {
  const struct {
    const char* name;
    // Attempts already made. The wait is backoff × 2^(made - 1) × jitter, so 3 attempts at 30 s
    // give 30 × 4 = 120 s. The 300 s cap applies after the jitter: 5 attempts give 480 s, and a
    // factor of 1.2 must not lift the result above 300 s.
    int made;
    Millis backoff;
    // The longer of this and the computed wait wins, and the cap holds for it too: 3600 s becomes
    // 300 s.
    std::optional<seconds> retryAfter;
    double jitter;
    Millis wait;
  } kCases[] = {
      {"first: the backoff", 1, Millis(30'000), {}, 1.0, Millis(30'000)},
      {"doubles each time", 3, Millis(30'000), {}, 1.0, Millis(120'000)},
      {"jitter down", 2, Millis(1'000), {}, 0.8, Millis(1'600)},
      {"jitter up", 2, Millis(1'000), {}, 1.2, Millis(2'400)},
      {"capped at 300 s", 5, Millis(30'000), {}, 1.2, Millis(300'000)},
      {"no overflow far along", 1000, Millis(30'000), {}, 1.0, Millis(300'000)},
      {"Retry-After longer wins", 1, Millis(1'000), seconds(7), 1.0, Millis(7'000)},
      {"Retry-After shorter loses", 2, Millis(10'000), seconds(1), 1.0, Millis(20'000)},
      {"Retry-After capped", 1, Millis(1'000), seconds(3600), 1.0, Millis(300'000)},
      {"no backoff", 1, Millis(0), {}, 1.0, Millis(0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deliver::retryWait(c.made, c.backoff, c.retryAfter, c.jitter), c.wait);
  }
}

TEST(Delivery, PolicyFromTheConfiguration) {
  const struct {
    const char* name;
    config::Http http;
    // Retries after the first attempt, so 0 still sends once.
    int retries;
    // The configuration's fractional seconds become whole milliseconds, 0.25 s being 250 ms. A
    // negative backoff becomes 0, while a negative time-out becomes the 15 s default.
    Millis backoff, timeout;
  } kCases[] = {
      {"absent: one attempt of 15 s", {}, 0, Millis(0), Millis(15'000)},
      {"packaged", http(3, 30), 3, Millis(30'000), Millis(15'000)},
      {"fractions and a time-out", http(1, 0.25, 2.5), 1, Millis(250), Millis(2'500)},
      {"negative values count as absent", http(-2, -1, -5), 0, Millis(0), Millis(15'000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const deliver::RetryPolicy p = deliver::retryPolicy(c.http);
    EXPECT_EQ(p.retries, c.retries);
    EXPECT_EQ(p.backoff, c.backoff);
    EXPECT_EQ(p.attemptTimeout, c.timeout);
  }
}

}  // namespace
