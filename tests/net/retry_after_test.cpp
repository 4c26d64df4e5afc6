// Retry-After values: seconds or an HTTP date, read against a fixed moment; and the header taken
// from the final answer only.
#include "net/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "net/http_client.h"
#include "support/http_server.h"

namespace {

using std::chrono::seconds;

TEST(RetryAfter, SecondsOrHttpDate) {
  // All dates in the table are measured from this moment, so the result does not depend on the
  // clock: 07:28:30 is 30 seconds later.
  const std::time_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  const struct {
    const char* value;
    // No value means the header could not be understood, which differs from a delay of 0: a date
    // in the past gives 0, while "-5" and "1.5" give nothing.
    std::optional<seconds> delay;
  } kCases[] = {
      {"120", seconds(120)},
      {" 0 ", seconds(0)},
      {"99999999999999999999", seconds(1'000'000'000)},    // saturated, not wrapped
      {"Wed, 21 Oct 2015 07:28:30 GMT", seconds(30)},      // IMF-fixdate
      {"Wednesday, 21-Oct-15 07:29:00 GMT", seconds(60)},  // RFC 850
      {"Wed Oct 21 07:28:05 2015", seconds(5)},            // asctime
      {"Tue, 20 Oct 2015 07:28:00 GMT", seconds(0)},       // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"next Wednesday at noon, please", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(net::retryAfterDelay(c.value, now), c.delay);
  }
}

// A clock that was never set, or set far off, gives a long wait, never a negative or wrapped one.
TEST(RetryAfter, ClockFarOffSaturates) {
  const char* date = "Wed, 21 Oct 2015 07:28:30 GMT";
  EXPECT_EQ(net::retryAfterDelay(date, std::numeric_limits<std::time_t>::min()),
            seconds(1'000'000'000));
  EXPECT_EQ(net::retryAfterDelay(date, std::numeric_limits<std::time_t>::max()), seconds(0));
}

TEST(RetryAfter, FromTheFinalAnswer) {
  testsupport::clearProxyEnv();
  testsupport::HttpServer server([](const testsupport::RecordedRequest& r) {
    if (r.path == "/moved" || r.path == "/moved-to-bare") {
      testsupport::Reply redirect =
          testsupport::Reply::redirect(307, r.path == "/moved" ? "/final" : "/bare");
      redirect.headers["Retry-After"] = "99";
      return redirect;
    }
    testsupport::Reply busy = testsupport::Reply::with(503);
    if (r.path == "/final") busy.headers["Retry-After"] = "7";
    return busy;
  });
  const std::string body = "{}";
  // The redirect's 99 never reaches the answer, whether the final one has a value or none.
  for (const auto& [path, expected] :
       {std::pair{"/moved", "7"}, std::pair{"/moved-to-bare", ""}, std::pair{"/plain", ""}}) {
    SCOPED_TRACE(path);
    auto answer = net::httpExchange(
        {.method = "POST", .url = server.url(path), .body = &body, .timeout = seconds(10)});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->retryAfter, expected);
  }
}

}  // namespace
