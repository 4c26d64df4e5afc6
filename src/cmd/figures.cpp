/*
 * Turns each kind of benchmark record into labelled numbers through one overload per record type,
 * so that a single test can tell a measurement from a blank record.
 */
#include "cmd/figures.h"

namespace cmd {

std::vector<Figure> figuresOf(const payload::CPUResult& r) {
  return {{"événements/s 1 thread", r.events_per_sec_single},
          {"événements/s multi", r.events_per_sec_multi}};
}

std::vector<Figure> figuresOf(const payload::MemResult& r) {
  return {{"débit Mio/s", r.throughput_mib_s}};
}

std::vector<Figure> figuresOf(const payload::DiskResult& r) {
  return {{"lecture Mo/s", r.read_mb_s},
          {"écriture Mo/s", r.write_mb_s},
          {"IOPS lecture", r.iops_read},
          {"IOPS écriture", r.iops_write},
          {"latence ms", r.latency_ms}};
}

std::vector<Figure> figuresOf(const payload::NetResult& r) {
  return {{"montée Mbit/s", r.upload_mbps},
          {"descente Mbit/s", r.download_mbps},
          {"ping ms", r.ping_ms}};
}

// Zero, negative and NaN values all fail the test; score 0 with figures 0 and 12.5 gives true, an
// empty list leaves it to the score.
bool anyAbove0(const std::vector<Figure>& figures, double score) {
  if (score > 0) return true;
  for (const Figure& f : figures) {
    if (f.value > 0) return true;
  }
  return false;
}

}  // namespace cmd
