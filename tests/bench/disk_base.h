#pragma once
// Where a test's scratch tree must lie on a physical disk as the client sees it: the disk
// benchmark passes over a tmpfs, and /tmp is one on Debian 13 and in most containers.
// Header-only: it uses the client's own mount rules, so only tests linked with bench:: use it.
#include <cstdlib>
#include <string>

#include "bench/bench_dir.h"

namespace disktest {

// $TMPDIR (or /tmp) where the client takes it for a disk, else /var/tmp where it does; empty
// where neither is (a container on an overlay): the caller skips, saying so.
inline std::string diskScratchBase() {
  const char* t = std::getenv("TMPDIR");
  const auto table = bench::parseProcMounts();
  for (const std::string& base : {std::string(t && *t ? t : "/tmp"), std::string("/var/tmp")}) {
    if (bench::isPhysicalMount(bench::findMountForPath(base, table))) return base;
  }
  return "";
}

}  // namespace disktest
