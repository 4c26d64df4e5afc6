#include "bench/network.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench/tool_output.h"
#include "exec/context.h"
#include "exec/file.h"
#include "exec/random.h"
#include "exec/runner.h"
#include "exec/text.h"
#include "exec/values.h"

namespace bench {
namespace {

constexpr std::int64_t kDefaultDurationS = 10;
// iperf3 waits for ever on a server that accepts the connection and never answers (a local
// user's silent listener on the port): it gets its control connection's time-out, its test
// duration and this margin for the exchanges before and after the test, then it is stopped.
constexpr int kConnectTimeoutMs = 5000;
constexpr std::int64_t kIperfMarginS = 10;
// Time a benchmark with a `ports` list may spend beyond one attempt on a busy server (its waits
// and its new attempts).
constexpr std::int64_t kBusyBudgetS = 60;

// Truncation toward zero that stays defined for values no int64 can hold.
std::int64_t truncateToInt(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The member `key` of an object node, or null when absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

double megabits(const nlohmann::json& sum) {
  const double mbps =
      reportFigure(exec::convertFloat(member(sum, "bits_per_second"))) / 1000 / 1000;
  return mbps > 0 ? exec::round2(mbps) : 0;
}

std::optional<double> positive(const nlohmann::json& sum, const char* key) {
  const double v = reportFigure(exec::convertFloat(member(sum, key)));
  if (v > 0) return exec::round2(v);
  return std::nullopt;
}

// The "error" member of a report iperf3 refused to fill ("unable to connect to server:
// Connection refused"), if the output is such a report.
std::optional<std::string> iperfError(const std::string& output) {
  const nlohmann::json report = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* error = report.is_object() ? member(report, "error") : nullptr;
  if (error == nullptr || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

// A refused report says why; anything else is an unreadable report.
void noteIperfReport(Shortfall* why, const std::string& output) {
  if (const auto error = iperfError(output); why != nullptr && error) {
    why->note("échec", "iperf3 : " + exec::firstLine(*error));
    return;
  }
  noteUnreadable(why, "", "iperf3");
}

// What a port's attempt says about trying another one: iperf3's error when another client holds
// the server ("the server is busy running a test. try again later") or when nothing listens there
// ("unable to connect to server: Connection refused", worded differently by later versions).
enum class PortAnswer { kOther, kBusy, kRefused };

PortAnswer portAnswer(const exec::RunResult& out) {
  const auto error = iperfError(out ? out.value() : out.fault().output);
  if (!error) return PortAnswer::kOther;
  if (error->starts_with("the server is busy")) return PortAnswer::kBusy;
  if (error->starts_with("unable to connect to server") &&
      error->find("Connection refused") != std::string::npos) {
    return PortAnswer::kRefused;
  }
  return PortAnswer::kOther;
}

// A wait of 1 to 10 s, drawn anew each time: a fleet whose runs met on a busy server spreads out
// instead of meeting again.
std::chrono::milliseconds busyWait() {
  return std::chrono::milliseconds(1000 + exec::randomUint32() % 9001);
}

// Another try fits when its wait and a whole test end before the benchmark's budget does.
bool retryFits(const exec::Context& budget, std::chrono::milliseconds wait, std::int64_t duration) {
  const auto end = budget.deadline();
  return !budget.done() && (!end || exec::Context::Clock::now() + wait +
                                            std::chrono::seconds(iperfBoundSeconds(duration)) <=
                                        *end);
}

exec::RunResult runIperf(const exec::Context& ctx, const config::BenchTool& net, std::int64_t port,
                         std::int64_t duration) {
  return exec::safeRun(
      ctx.within(iperfBoundSeconds(duration)), "iperf3",
      {"-c", net.server, "-p", std::to_string(port), "-J", "-t", std::to_string(duration),
       "--connect-timeout", std::to_string(kConnectTimeoutMs)});
}

// iperf3 against `port`, then, while the server answers that it is busy or the port refuses the
// connection, against each next port of `ports`; when a port was busy, after a wait of 1 to 10 s
// from the first port again, as long as the benchmark's budget allows (ports that only refuse are
// not worth another round). Without `ports`, one attempt.
exec::RunResult runIperfUntilFree(const exec::Context& ctx, const config::BenchTool& net,
                                  std::int64_t duration) {
  const std::vector<std::int64_t> ports = iperfPorts(net);
  if (!net.ports) return runIperf(ctx, net, ports.front(), duration);
  const exec::Context budget = ctx.within(iperfBudgetSeconds(duration));
  for (;;) {
    bool busySeen = false;
    for (std::int64_t port : ports) {
      exec::RunResult out = runIperf(budget, net, port, duration);
      // iperf3 3.18 and later exit 1 with the JSON error, older ones exit 0.
      const PortAnswer answer = portAnswer(out);
      if (answer == PortAnswer::kOther) return out;
      busySeen = busySeen || answer == PortAnswer::kBusy;
      if (port == ports.back()) {
        const auto wait = busyWait();
        if (!busySeen || !retryFits(budget, wait, duration) || !exec::pause(budget, wait)) {
          return out;
        }
      } else if (!retryFits(budget, std::chrono::milliseconds(0), duration)) {
        return out;
      }
    }
  }
}

}  // namespace

std::vector<std::int64_t> iperfPorts(const config::BenchTool& net) {
  std::vector<std::int64_t> out;
  if (net.port != 0 || !net.ports || net.ports->empty()) out.push_back(net.port);
  for (std::int64_t p : net.ports.value_or(std::vector<std::int64_t>{})) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::int64_t iperfBudgetSeconds(std::int64_t duration) {
  return iperfBoundSeconds(duration) + kBusyBudgetS;
}

std::int64_t iperfDurationSeconds(const std::optional<config::ValueMap>& params) {
  if (!params) return kDefaultDurationS;
  auto it = params->find("duration_s");
  if (it == params->end()) return kDefaultDurationS;
  const config::Value& v = it->second;
  switch (v.kind) {
    case config::Value::Kind::Int:
      return v.integer;
    case config::Value::Kind::Float:
      return std::isnan(v.number) ? kDefaultDurationS : truncateToInt(v.number);
    case config::Value::Kind::Text:
      return exec::parseInt(v.text).value_or(kDefaultDurationS);
    default:
      return kDefaultDurationS;
  }
}

std::int64_t iperfBoundSeconds(std::int64_t duration) {
  const std::int64_t test = std::clamp<std::int64_t>(duration, 0, std::int64_t{1} << 40);
  return kConnectTimeoutMs / 1000 + test + kIperfMarginS;
}

std::optional<payload::NetResult> parseIperf3Report(std::string_view output) {
  const nlohmann::json report = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) return std::nullopt;
  if (!report.is_object() && !report.is_null()) return std::nullopt;
  // iperf3 -J may exit 0 after a failed test (a refused connection, for one) and say so only
  // here; such a run is a failure, not a measurement of zero.
  if (const nlohmann::json* error = report.is_object() ? member(report, "error") : nullptr;
      error != nullptr && !error->is_null()) {
    return std::nullopt;
  }

  payload::NetResult r;
  const nlohmann::json* end = report.is_object() ? member(report, "end") : nullptr;
  if (end != nullptr && end->is_object()) {
    if (const nlohmann::json* sent = member(*end, "sum_sent"); sent && sent->is_object()) {
      r.upload_mbps = megabits(*sent);
      r.jitter_ms = positive(*sent, "jitter_ms");
      r.packet_loss_percent = positive(*sent, "lost_percent");
    }
    if (const nlohmann::json* received = member(*end, "sum_received");
        received && received->is_object()) {
      r.download_mbps = megabits(*received);
    }
  }
  // Over the already rounded throughputs.
  r.score = exec::round2(exec::averagePositive({r.upload_mbps, r.download_mbps}));
  return r;
}

double parsePingTime(std::string_view output) {
  const re2::RE2 time(R"(time=([\d\.]+)\s*ms)");
  std::string_view capture;
  return firstCapture(output, time, &capture) ? parseDecimal(capture) : 0;
}

double measurePing(const exec::Context& ctx, const std::string& host, Shortfall* why) {
  // "--" keeps a configured host that begins with "-" from being read as an option.
  auto out = exec::safeRun(ctx, "ping", {"-c", "1", "-W", "1", "--", host});
  if (!out) {
    noteToolFailure(why, "ping", "ping", out.fault());
    return 0;
  }
  const double rtt = parsePingTime(out.value());
  if (rtt <= 0) noteUnreadable(why, "ping", "ping");
  return rtt;
}

payload::NetResult runNetBench(const exec::Context& ctx, Shortfall* why) {
  return runNetBench(ctx, config::cfg.benchmarks.network_iperf3, why);
}

payload::NetResult runNetBench(const exec::Context& ctx, const config::BenchTool& net,
                               Shortfall* why) {
  if (!net.enabled) return {};
  const std::int64_t duration = iperfDurationSeconds(net.params);
  auto out = runIperfUntilFree(ctx, net, duration);
  if (!out) {
    if (iperfError(out.fault().output)) {
      noteIperfReport(why, out.fault().output);
    } else {
      noteToolFailure(why, "", "iperf3", out.fault());
    }
    return {};
  }
  std::optional<payload::NetResult> r = parseIperf3Report(out.value());
  if (!r) {
    noteIperfReport(why, out.value());
    return {};
  }
  if (r->upload_mbps <= 0 && r->download_mbps <= 0) noteUnreadable(why, "", "iperf3");
  if (!net.server.empty()) {
    const double rtt = measurePing(ctx, net.server, why);
    if (rtt > 0) r->ping_ms = exec::round2(rtt);
  }
  return *r;
}

}  // namespace bench
