#include "bench/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/iperf_server.h"
#include "bench/stand_ins.h"
#include "config/scoped_config.h"
#include "exec/runner.h"
#include "exec/values.h"
#include "payload/trace_line.h"
#include "support/helpers.h"

namespace {

using benchtest::BenchTest;
using benchtest::IperfServer;
using benchtest::StandIns;
using testsupport::fixture;
using testsupport::fixturePath;
using Kind = config::Value::Kind;
using Strings = std::vector<std::string>;

// These four builders set the kind together with the field that belongs to it. The kind tells a
// reader which field holds the value, so setting one without the other would give a value of the
// wrong type.
config::Value integer(std::int64_t i) {
  config::Value v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}
config::Value number(double d) {
  config::Value v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}
config::Value text(std::string s) {
  config::Value v;
  v.kind = Kind::Text;
  v.text = std::move(s);
  return v;
}
config::Value boolean(bool b) {
  config::Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

// The fallback is 10 seconds, used when there is no number to take. A number is passed on even if
// it makes no sense as a duration, such as 0 or -3. Texts are read strictly as whole integers:
// "+15" gives 15, but " 15" and "7.5" give 10 rather than a partial reading.
TEST(IperfDuration, FromParams) {
  // Where a float too large for the type ends up: 1e30 gives this value instead of an undefined
  // conversion.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    // Absent parameters and a map without the key are separate cases with the same outcome.
    std::optional<config::ValueMap> params;
    std::int64_t want;
  } kCases[] = {
      {"integer", config::ValueMap{{"duration_s", integer(15)}}, 15},
      {"zero passes through", config::ValueMap{{"duration_s", integer(0)}}, 0},
      {"negative passes through", config::ValueMap{{"duration_s", integer(-3)}}, -3},
      {"float truncated", config::ValueMap{{"duration_s", number(7.9)}}, 7},
      {"negative float toward zero", config::ValueMap{{"duration_s", number(-7.9)}}, -7},
      {"text", config::ValueMap{{"duration_s", text("15")}}, 15},
      {"text with plus sign", config::ValueMap{{"duration_s", text("+15")}}, 15},
      {"text not a number", config::ValueMap{{"duration_s", text("abc")}}, 10},
      {"text with a space", config::ValueMap{{"duration_s", text(" 15")}}, 10},
      {"text decimal", config::ValueMap{{"duration_s", text("7.5")}}, 10},
      {"text beyond 64 bits", config::ValueMap{{"duration_s", text("99999999999999999999")}}, 10},
      {"boolean", config::ValueMap{{"duration_s", boolean(true)}}, 10},
      {"null", config::ValueMap{{"duration_s", {}}}, 10},
      {"key absent", config::ValueMap{{"duration", integer(3)}}, 10},
      {"no params", std::nullopt, 10},
      // No int64 holds these: NaN counts as no number, huge values saturate.
      {"float NaN", config::ValueMap{{"duration_s", number(std::nan(""))}}, 10},
      {"float huge", config::ValueMap{{"duration_s", number(1e30)}}, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bench::iperfDurationSeconds(c.params), c.want);
  }
}

// Rates are divided by a million and rounded to two decimals, and the score is the mean of those
// above 0: 943 and 941.5 give 942.25, while 500 with no received side gives 500. A member that is
// missing, of the wrong type or out of range costs just its own figure; the report still counts.
TEST(ParseIperf3Report, CapturedAndHandMadeReports) {
  // The jitter and loss here need rounding, 0.0456 to 0.05 and 1.239 to 1.24, so the cases using
  // this report check that step as well.
  const std::string kFull =
      R"({"end":{"sum_sent":{"bits_per_second":943000000,"jitter_ms":0.0456,"lost_percent":1.239},
          "sum_received":{"bits_per_second":941500000}}})";
  const struct {
    const char* name;
    std::string output;
    double up, down, score;
    // Empty means that no figure is reported. A loss of 0 ends up here too, so a clean run and an
    // absent member look the same to the reader.
    std::optional<double> jitter, loss;
  } kCases[] = {
      {"captured TCP", fixture("iperf3/tcp.json"), 16453.52, 16452.95, 16453.24, {}, {}},
      // iperf 3.12 keeps jitter and loss in sum_received; sum_sent carries zeros.
      {"captured UDP", fixture("iperf3/udp.json"), 1815.39, 1803.31, 1809.35, {}, {}},
      {"all members", kFull, 943, 941.5, 942.25, 0.05, 1.24},
      {"white space around", "\n\t " + kFull + "\n\n", 943, 941.5, 942.25, 0.05, 1.24},
      {"no sum_received", R"({"end":{"sum_sent":{"bits_per_second":5e8}}})", 500, 0, 500, {}, {}},
      {"no loss is null",
       R"({"end":{"sum_sent":{"bits_per_second":1e6,"lost_percent":0}}})",
       1,
       0,
       1,
       {},
       {}},
      {"numbers as texts",
       R"({"end":{"sum_sent":{"bits_per_second":"943000000"}}})",
       0,
       0,
       0,
       {},
       {}},
      {"negative rate", R"({"end":{"sum_sent":{"bits_per_second":-5e8}}})", 0, 0, 0, {}, {}},
      {"sum_sent not an object",
       R"({"end":{"sum_sent":[1],"sum_received":{"bits_per_second":2e6}}})",
       0,
       2,
       2,
       {},
       {}},
      {"end not an object", R"({"end":[{"sum_sent":{"bits_per_second":5e8}}]})", 0, 0, 0, {}, {}},
      {"empty object", "{}", 0, 0, 0, {}, {}},
      {"null document", "null", 0, 0, 0, {}, {}},
      // Rounded to two decimals these would be infinities, which no payload can hold.
      {"figures beyond any measurement",
       R"({"end":{"sum_sent":{"bits_per_second":1e307,"jitter_ms":1e307,"lost_percent":1e307},
           "sum_received":{"bits_per_second":2e6}}})",
       0,
       2,
       2,
       {},
       {}},
      {"null error member",
       R"({"error":null,"end":{"sum_sent":{"bits_per_second":1e6}}})",
       1,
       0,
       1,
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<payload::NetResult> r = bench::parseIperf3Report(c.output);
    // Fatal because the lines below dereference the result. Even "{}" and "null" must give a
    // value: an object without figures is a report of zeros, unlike the inputs of the next test.
    ASSERT_TRUE(r.has_value());
    // Compared exactly, so a parser that skipped the rounding to two decimals would fail here.
    EXPECT_EQ(r->upload_mbps, c.up);
    EXPECT_EQ(r->download_mbps, c.down);
    EXPECT_EQ(r->score, c.score);
    EXPECT_EQ(r->jitter_ms, c.jitter);
    EXPECT_EQ(r->packet_loss_percent, c.loss);
    // The report says nothing about ping; runNetBench fills this member in later from the ping
    // tool.
    EXPECT_EQ(r->ping_ms, 0);
  }
}

// These inputs give no result at all, which runNetBench takes as a failed measurement and so skips
// the ping. Either the output is not exactly one JSON object, or the object carries a non-null
// error.
TEST(ParseIperf3Report, NotOneJSONObject) {
  // A report that parses when it stands alone, so the added text or the cut is what makes it
  // unusable in the cases below.
  const std::string tcp = fixture("iperf3/tcp.json");
  const struct {
    const char* name;
    std::string output;
  } kCases[] = {
      {"dry run", "DRY RUN OUTPUT"},
      {"empty", ""},
      {"array", "[{}]"},
      {"number", "42"},
      {"text", "\"ok\""},
      {"boolean", "true"},
      {"text after the report", tcp + "iperf3: interrupt - the client has terminated\n"},
      {"text before the report", "warning: x\n" + tcp},
      {"two documents", "{}{}"},
      {"truncated", tcp.substr(0, tcp.size() / 2)},
      // iperf3 exits 0 here; the failure is only in the "error" member.
      {"connection refused", fixture("iperf3/refused.json")},
      {"server busy with another client", fixture("iperf3/busy.json")},
      {"error beside figures", R"({"end":{"sum_sent":{"bits_per_second":5e8}},"error":"x"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(bench::parseIperf3Report(c.output).has_value());
  }
}

// The figure follows the first "time=" and is returned unrounded, as 0.053 shows. The summary's
// "time 0ms" and the marker "time<1" have no equals sign and so do not match. A figure that is not
// one plain number gives 0 rather than its readable beginning.
TEST(ParsePingTime, CapturedAndEdgeCases) {
  const struct {
    const char* name;
    std::string output;
    double want;
  } kCases[] = {
      {"captured loopback", fixture("ping/loopback.txt"), 0.053},
      {"first time= wins", "time=0.123 ms\ntime=9 ms\n", 0.123},
      {"no space before unit", "time=12ms", 12},
      {"no time=", "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n", 0},
      {"below a millisecond marker", "time<1 ms", 0},
      {"malformed figure", "time=1.2.3 ms", 0},
      {"figure beyond any measurement", "time=1" + std::string(307, '0') + " ms", 0},
      {"dry run", "DRY RUN OUTPUT", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bench::parsePingTime(c.output), c.want);
  }
}

// Adds the iperf3 settings to the shared fixture, whose config_ the benchmark reads when it runs.
class NetBench : public BenchTest {
 protected:
  // Takes the duration as a config value instead of an integer so that tests can pass text or a
  // float through the same conversion as a real configuration. The port list is left alone, and a
  // test that wants one sets it after this call.
  void configure(const std::string& server, std::int64_t port, config::Value duration) {
    auto& net = config_->benchmarks.network_iperf3;
    net.enabled = true;
    net.server = server;
    net.port = port;
    net.params = config::ValueMap{{"duration_s", std::move(duration)}};
  }
};

TEST_F(NetBench, RunsIperf3ThenPingWithTheirArguments) {
  StandIns tools;
  tools.add("iperf3", "cat '" + fixturePath("iperf3/tcp.json") + "'");
  tools.add("ping", "echo '64 bytes from x: icmp_seq=1 ttl=64 time=0.123 ms'");
  // Given as text to show the conversion end to end: it must arrive as "-t 15" on the command line
  // below.
  configure("127.0.0.1", 5201, text("15"));

  payload::NetResult r = bench::runNetBench(exec::Context::background());

  EXPECT_EQ(r.upload_mbps, 16453.52);
  EXPECT_EQ(r.download_mbps, 16452.95);
  EXPECT_EQ(r.score, 16453.24);
  // The tool printed 0.123; the benchmark rounds it to two decimals for the result.
  EXPECT_EQ(r.ping_ms, 0.12);
  EXPECT_FALSE(r.jitter_ms.has_value());
  EXPECT_FALSE(r.packet_loss_percent.has_value());
  // The recorded order shows that ping starts after iperf3. The words are joined with bars, so the
  // comparison also catches arguments that were merged or split.
  EXPECT_EQ(tools.calls(), (Strings{"iperf3|-c|127.0.0.1|-p|5201|-J|-t|15|--connect-timeout|5000",
                                    "ping|-c|1|-W|1|--|127.0.0.1"}));
}

TEST_F(NetBench, HostBeginningWithADashStaysTheLastOperand) {
  StandIns tools;
  // An empty object is a usable report with zero figures, which is enough for the ping to follow.
  tools.add("iperf3", "echo '{}'");
  tools.add("ping", "echo 'time=1 ms'");
  // Port 0 is passed on as it is when there is no port list, and the float 2.5 becomes "-t 2".
  configure("-fn127.0.0.1", 0, number(2.5));

  payload::NetResult r = bench::runNetBench(exec::Context::background());

  EXPECT_EQ(r.ping_ms, 1);
  EXPECT_EQ(tools.calls(), (Strings{"iperf3|-c|-fn127.0.0.1|-p|0|-J|-t|2|--connect-timeout|5000",
                                    "ping|-c|1|-W|1|--|-fn127.0.0.1"}));
}

// A ping needs three things: iperf3 exiting with 0, a report the parser accepts, and a host that
// is not empty. The cases take these away one at a time.
TEST_F(NetBench, PingOnlyAfterAUsableReport) {
  const std::string tcp = "cat '" + fixturePath("iperf3/tcp.json") + "'";
  const struct {
    const char* name;
    std::string server;
    std::string iperf3;  // stand-in body
    bool pings;
    double pingMs;
    // Tells a rejected report from a missing host. With an empty server the throughput is kept and
    // only the ping is skipped.
    double upload;
  } kCases[] = {
      {"iperf3 fails after printing a report", "127.0.0.1", tcp + "; exit 1", false, 0, 0},
      {"error reported with status 0", "127.0.0.1",
       "cat '" + fixturePath("iperf3/refused.json") + "'", false, 0, 0},
      {"output is not JSON", "127.0.0.1", "echo 'iperf3: error'", false, 0, 0},
      {"output is an array", "127.0.0.1", "echo '[]'", false, 0, 0},
      // null counts as an object without members: the ping still runs.
      {"null report", "127.0.0.1", "echo null", true, 0.12, 0},
      // iperf3 gets an empty operand after -c; whatever it says, there is no host to ping.
      {"empty server", "", tcp, false, 0, 16453.52},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that the recorded calls belong to one case.
    StandIns tools;
    tools.add("iperf3", c.iperf3);
    tools.add("ping", "echo 'time=0.123 ms'");
    configure(c.server, 5201, integer(1));

    payload::NetResult r = bench::runNetBench(exec::Context::background());

    Strings calls = tools.calls();
    // Fatal because the next line reads the first element.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "iperf3|-c|" + c.server + "|-p|5201|-J|-t|1|--connect-timeout|5000");
    EXPECT_EQ(calls.size(), c.pings ? 2u : 1u);
    EXPECT_EQ(r.ping_ms, c.pingMs);
    EXPECT_EQ(r.upload_mbps, c.upload);
  }
}

// The exit status outranks the output: ping prints a usable time here but exits 1, so its figure
// is 0 while the iperf3 figures stay.
TEST_F(NetBench, FailedPingKeepsThroughputs) {
  StandIns tools;
  tools.add("iperf3", "cat '" + fixturePath("iperf3/udp.json") + "'");
  tools.add("ping", "echo 'time=0.5 ms'; exit 1");
  configure("127.0.0.1", 5201, integer(1));

  payload::NetResult r = bench::runNetBench(exec::Context::background());

  EXPECT_EQ(r.ping_ms, 0);
  EXPECT_EQ(r.upload_mbps, 1815.39);
  EXPECT_EQ(r.score, 1809.35);
}

TEST_F(NetBench, DisabledAndDryRunStartNothing) {
  StandIns tools;
  tools.add("iperf3", "echo '{}'");
  tools.add("ping", "echo 'time=1 ms'");
  const auto ctx = exec::Context::background();

  configure("127.0.0.1", 5201, integer(1));
  config_->benchmarks.network_iperf3.enabled = false;
  // Comparing the traced forms checks the result against an untouched one in a single step.
  EXPECT_EQ(payload::trace(bench::runNetBench(ctx)), payload::trace(payload::NetResult{}));

  config_->benchmarks.network_iperf3.enabled = true;
  // The configuration is enabled again just above, so the dry run alone has to keep the tools from
  // starting here.
  exec::dryRun = true;
  EXPECT_EQ(payload::trace(bench::runNetBench(ctx)), payload::trace(payload::NetResult{}));

  EXPECT_TRUE(tools.calls().empty());
}

// The single port comes first, then the list in its own order, with later repeats dropped: 5201
// with {5202, 5201, 5203, 5202} gives {5201, 5202, 5203}. A port of 0 adds nothing when the list
// supplies others.
TEST(IperfPorts, PortThenTheListWithoutRepeats) {
  using Ports = std::vector<std::int64_t>;
  const struct {
    const char* name;
    std::int64_t port;
    std::optional<Ports> ports;
    Ports tried;
  } kCases[] = {
      {"no list: the one port", 5201, std::nullopt, {5201}},
      {"port first, then the list", 5201, Ports{5202, 5201, 5203, 5202}, {5201, 5202, 5203}},
      {"only the list", 0, Ports{5203, 5202}, {5203, 5202}},
      {"empty list", 5201, Ports{}, {5201}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::BenchTool net;
    net.port = c.port;
    net.ports = c.ports;
    EXPECT_EQ(bench::iperfPorts(net), c.tried);
  }
}

// A busy answer or a refused connection on one port moves on to the next one at once; ports that
// only refuse are not tried again. The busy port exits 1 with its report, as iperf3 3.18 does
// (3.12 exits 0: the refused port).
TEST_F(NetBench, BusyServerMovesToTheNextPort) {
  StandIns tools;
  // The fourth argument is the port, after -c, the host and -p, so one script can play a busy, a
  // refusing and a working server.
  tools.add("iperf3", "case \"$4\" in 5201) cat '" + fixturePath("iperf3/busy.json") +
                          "'; exit 1;; 5202) cat '" + fixturePath("iperf3/refused.json") +
                          "';; *) cat '" + fixturePath("iperf3/tcp.json") + "';; esac");
  tools.add("ping", "echo 'time=0.5 ms'");
  const auto ctx = exec::Context::withTimeout(std::chrono::seconds(30));
  configure("127.0.0.1", 5201, integer(1));
  auto& net = config_->benchmarks.network_iperf3;

  // The configured port is also in the list but must be tried once, so 5203 comes second.
  net.ports = std::vector<std::int64_t>{5201, 5203};
  payload::NetResult r = bench::runNetBench(ctx);
  EXPECT_GT(r.upload_mbps, 0);
  Strings calls = tools.calls();
  // Two iperf3 attempts and the ping that follows the successful one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("iperf3|-c|127.0.0.1|-p|5201|")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("iperf3|-c|127.0.0.1|-p|5203|")) << calls[1];

  tools.clearCalls();
  // Puts the refusing port first. This fixture exits with 0, so the failure has to be read from
  // the report itself.
  net.port = 5202;
  net.ports = std::vector<std::int64_t>{5202, 5203};
  r = bench::runNetBench(ctx);  // refused on 5202, measured on 5203
  EXPECT_GT(r.upload_mbps, 0);
  calls = tools.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("iperf3|-c|127.0.0.1|-p|5202|")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("iperf3|-c|127.0.0.1|-p|5203|")) << calls[1];

  tools.clearCalls();
  net.ports = std::vector<std::int64_t>{5202};
  // Receives the reason why the run gave no figures, which the zero result cannot tell.
  bench::Shortfall why;
  const auto start = std::chrono::steady_clock::now();
  r = bench::runNetBench(ctx, &why);  // refused, and no other port: no wait, no second round
  EXPECT_EQ(payload::trace(r), payload::trace(payload::NetResult{}));
  EXPECT_EQ(tools.calls().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(why.detail(), "iperf3 : unable to connect to server: Connection refused");
  // Back to the busy port, so that the last part shows what a busy answer does without a list.
  net.port = 5201;

  tools.clearCalls();
  net.ports.reset();  // no list: one attempt, as before
  r = bench::runNetBench(ctx);
  EXPECT_EQ(payload::trace(r), payload::trace(payload::NetResult{}));
  // The busy answer is final here: waiting for a second round depends on a port list being
  // configured.
  EXPECT_EQ(tools.calls().size(), 1u);
}

// No new attempt once its wait and a whole test would end past the deadline.
TEST_F(NetBench, BusyServerIsNotRetriedPastTheDeadline) {
  StandIns tools;
  tools.add("iperf3", "cat '" + fixturePath("iperf3/busy.json") + "'");
  configure("127.0.0.1", 5201, integer(1));
  // With the list set, a busy answer would normally be tried again. The single call below is then
  // due to the deadline and not to the missing list.
  config_->benchmarks.network_iperf3.ports = std::vector<std::int64_t>{5201};
  const auto start = std::chrono::steady_clock::now();
  payload::NetResult r = bench::runNetBench(exec::Context::withTimeout(std::chrono::seconds(5)));
  EXPECT_EQ(payload::trace(r), payload::trace(payload::NetResult{}));
  EXPECT_EQ(tools.calls().size(), 1u);
  // Giving up must happen early. A run that sat out its five seconds would also make one call, and
  // this bound tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

class RealIperf3 : public NetBench {
 protected:
  // The base setup runs first because the tests use its configuration. A skip raised in SetUp also
  // keeps the test body from running, so the tests below need no check of their own.
  void SetUp() override {
    NetBench::SetUp();
    if (exec::lookPath("iperf3").empty()) GTEST_SKIP() << "iperf3 is not installed";
    if (exec::lookPath("ping").empty()) GTEST_SKIP() << "ping is not installed";
  }
};

TEST_F(RealIperf3, LoopbackServerGivesThroughputAndPing) {
  const int port = testsupport::freePort();
  // The server ends after one test. That is enough because waitListening reads the kernel's socket
  // table instead of connecting.
  IperfServer server(port);
  ASSERT_TRUE(server.waitListening());
  configure("127.0.0.1", port, integer(1));

  payload::NetResult r = bench::runNetBench(exec::Context::withTimeout(std::chrono::seconds(30)));

  EXPECT_GT(r.upload_mbps, 0);
  EXPECT_GT(r.download_mbps, 0);
  // The score is the mean of the two rounded rates, rounded once more, so it can be recomputed
  // from the result.
  EXPECT_EQ(r.score, exec::round2((r.upload_mbps + r.download_mbps) / 2));
  EXPECT_FALSE(r.jitter_ms.has_value());  // TCP reports carry no jitter
  EXPECT_FALSE(r.packet_loss_percent.has_value());
  // A loopback round trip may round to 0.00 ms; the raw figure is always above 0.
  EXPECT_GE(r.ping_ms, 0);
  // measurePing returns the figure before rounding, which is why it can be held to more than 0
  // while the member above cannot.
  EXPECT_GT(bench::measurePing(exec::Context::background(), "127.0.0.1"), 0);
}

// A second client holding the iperf3 server on `port` for `seconds`: once it is connected, the
// server answers every other client that it is busy.
class Holder {
 public:
  // Returns once a probe has been told that the server is busy, or after 50 probes without that
  // answer. The second case does not throw, so callers must check holding() before relying on the
  // server being taken.
  Holder(int port, int seconds)
      : client_({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t",
                 std::to_string(seconds)}) {
    // Given time to connect first: a probe that came first would hold the server itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 50 && !holding_; ++i) {
      // A probe that does get through runs a one-second test of its own and the loop goes on; the
      // ten-second limit stops a probe that hangs.
      auto out = exec::safeRun(exec::Context::withTimeout(std::chrono::seconds(10)), "iperf3",
                               {"-c", "127.0.0.1", "-p", std::to_string(port), "-J", "-t", "1"});
      // iperf3 3.18 and later exit 1 on a busy server, older ones 0: the report says it either way.
      const std::string& said = out ? out.value() : out.fault().output;
      holding_ = said.find("the server is busy") != std::string::npos;
    }
  }
  bool holding() const { return holding_; }

 private:
  // Its destructor stops the client and waits for it. Tests declare the holder after the server,
  // so the client ends before the server does.
  benchtest::Background client_;
  bool holding_ = false;
};

// Held by another client for 4 s: without a ports list the one attempt gives nothing; with one,
// the benchmark waits and measures once the other client is done.
TEST_F(RealIperf3, BusyServerIsRetriedThenMeasured) {
  const int port = testsupport::freePort();
  // It has to outlive a single test, since the holder, its probes and the benchmark connect to the
  // same server.
  IperfServer server(port, /*oneTest=*/false);
  ASSERT_TRUE(server.waitListening());
  Holder holder(port, 4);
  ASSERT_TRUE(holder.holding()) << "the second client never held the server";
  configure("127.0.0.1", port, integer(1));
  const auto ctx = exec::Context::withTimeout(std::chrono::seconds(90));

  // Has to run while the other client still holds the server, before the list is set below, to
  // show the single attempt.
  payload::NetResult once = bench::runNetBench(ctx);
  EXPECT_EQ(once.upload_mbps, 0);

  // The same port again: the list adds no alternative here, but its presence turns on waiting and
  // retrying.
  config_->benchmarks.network_iperf3.ports = std::vector<std::int64_t>{port};
  payload::NetResult r = bench::runNetBench(ctx);
  EXPECT_GT(r.upload_mbps, 0);
  EXPECT_GT(r.download_mbps, 0);
}

// The first port held by another client, the next one free: measured there.
TEST_F(RealIperf3, BusyServerGivesWayToTheNextPort) {
  const int held = testsupport::freePort();
  IperfServer first(held, /*oneTest=*/false);
  const int other = testsupport::freePort();
  // Serves one test, which is what the benchmark needs from it; the probes go to the held port.
  IperfServer second(other);
  ASSERT_TRUE(first.waitListening());
  ASSERT_TRUE(second.waitListening());
  // Held for 30 seconds, well past the 20 allowed below. The 60-second deadline would also let a
  // run succeed by waiting for this port, so the elapsed time is what shows that the free one was
  // used.
  Holder holder(held, 30);
  ASSERT_TRUE(holder.holding()) << "the second client never held the server";
  configure("127.0.0.1", held, integer(1));
  config_->benchmarks.network_iperf3.ports = std::vector<std::int64_t>{held, other};

  const auto start = std::chrono::steady_clock::now();
  payload::NetResult r = bench::runNetBench(exec::Context::withTimeout(std::chrono::seconds(60)));
  EXPECT_GT(r.upload_mbps, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
      << "measured on the held port after its client ended, not on the free one";
}

// A dead port first (nothing listens there), a live server second: measured on the second.
TEST_F(RealIperf3, RefusedPortGivesWayToTheNextPort) {
  // No server is started on this port, so a connection to it is refused.
  const int dead = testsupport::freePort();
  const int live = testsupport::freePort();
  IperfServer server(live);
  ASSERT_TRUE(server.waitListening());
  configure("127.0.0.1", dead, integer(1));
  // The dead port is also the configured one and is therefore tried first.
  config_->benchmarks.network_iperf3.ports = std::vector<std::int64_t>{dead, live};

  payload::NetResult r = bench::runNetBench(exec::Context::withTimeout(std::chrono::seconds(30)));
  EXPECT_GT(r.upload_mbps, 0);
  EXPECT_GT(r.download_mbps, 0);
}

TEST_F(RealIperf3, ServerAbsentGivesZerosAndNoPing) {
  StandIns tools;  // only ping is stood in; the real iperf3 is found further down PATH
  tools.add("ping", "echo 'time=1 ms'");
  configure("127.0.0.1", testsupport::freePort(), integer(1));

  payload::NetResult r = bench::runNetBench(exec::Context::withTimeout(std::chrono::seconds(30)));

  EXPECT_EQ(payload::trace(r), payload::trace(payload::NetResult{}));
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(RealIperf3, PingFailureIsZero) {
  // A host name ping cannot resolve: the tool fails, the figure is 0.
  EXPECT_EQ(bench::measurePing(exec::Context::background(), "-invalid-"), 0);
}

}  // namespace
