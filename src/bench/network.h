#pragma once
// Network throughput against the configured iperf3 server, and the round-trip time to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/shortfall.h"
#include "config/config.h"
#include "exec/context.h"
#include "payload/records.h"

namespace bench {

// One iperf3 client run and then one ping to the same host. All zero (jitter and loss null)
// when disabled (nothing is started), or when iperf3 fails, reports an error or its output is
// not one JSON object; ping is then not run either. A failed ping only leaves ping_ms at 0. `why`
// (when given) notes the cause of any missing figure.
payload::NetResult runNetBench(const exec::Context& ctx, Shortfall* why = nullptr);
// The same with the section benchmarks.network_iperf3 given.
payload::NetResult runNetBench(const exec::Context& ctx, const config::BenchTool& net,
                               Shortfall* why = nullptr);

// The round-trip time in ms of one "ping -c 1 -W 1 -- <host>"; 0 when it cannot be measured
// (then noted in `why`).
double measurePing(const exec::Context& ctx, const std::string& host, Shortfall* why = nullptr);

// The ports iperf3 tries, in order: `port` (unless only `ports` names any), then each of `ports`
// not named yet. With `ports` given, a busy server ("the server is busy", another client holds
// it) or a refused connection is tried on the next port; after the last one, when a port was
// busy, again from the first after a random wait of 1 to 10 s, while the benchmark's budget
// (iperfBudgetSeconds) still holds a whole test.
std::vector<std::int64_t> iperfPorts(const config::BenchTool& net);
// The time the network benchmark may spend on iperf3 with a `ports` list: one attempt's bound and
// a minute for busy servers.
std::int64_t iperfBudgetSeconds(std::int64_t duration);

// The iperf3 test length from params.duration_s: an integer as it is, a float truncated toward
// zero, a text holding a base-10 integer; 10 for anything else or when absent.
std::int64_t iperfDurationSeconds(const std::optional<config::ValueMap>& params);
// How long iperf3 may run for a test of `duration` seconds: its connect time-out, the test and a
// margin (a silent server would otherwise hold it until the run's deadline).
std::int64_t iperfBoundSeconds(std::int64_t duration);

// The throughputs, jitter, loss and score of an iperf3 -J report (ping_ms stays 0). nullopt
// when the text is not exactly one JSON object (null counts as an empty object) or when the
// report carries iperf3's top-level "error" member.
std::optional<payload::NetResult> parseIperf3Report(std::string_view output);

// The first "time=<n> ms" figure of ping's output; 0 without one or when malformed.
double parsePingTime(std::string_view output);

}  // namespace bench
