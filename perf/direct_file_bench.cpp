// Runs the direct file test once in the directory given as the only argument and prints its two
// rates, for perf/disk_direct.sh to compare against dd on the same file system.
#include <cstdio>

#include "bench/direct_file.h"
#include "exec/context.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  exec::installInterruptHandlers();
  bench::mountEntry mount;
  auto m = bench::runDirectDiskTests(exec::Context::background(), argv[1], mount);
  std::printf("direct_write_mb_s=%.2f direct_read_mb_s=%.2f\n", m.WriteMBs, m.ReadMBs);
  return m.WriteMBs > 0 && m.ReadMBs > 0 ? 0 : 1;
}
