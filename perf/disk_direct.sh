#!/bin/sh
# The direct file test against dd in the same directory, on the same plan: 500 MB, 1024 MB and
# 50 files of 1 MB (1574 MB), the same bytes (0, 1, ..., 255 repeated; zero blocks read back
# faster on thinly provisioned disks), one file at a time:
#   write:  dd bs=64k conv=fsync (one flush per file, inside the time, as the direct test does)
#   cold:   the file's cached pages dropped (dd iflag=nocache), then dd bs=64k
#   cached: the same read once more, from the page cache
# Times are dd's own (process start-up excluded). Rounds alternate the two; medians are compared.
# Targets: direct write >= 0.9 of dd's; direct read within 20% of the cold read and well below
# the cached read.
# Usage: perf/disk_direct.sh [BUILD_DIR] [DIR] [ROUNDS]   (DIR: /var/tmp/bench-client-perf)
set -eu
build=${1:-build}
dir=${2:-/var/tmp/bench-client-perf}
rounds=${3:-3}
driver="$build/perf/perf_direct_file_bench"
[ -x "$driver" ] || { echo "missing $driver (build with BENCH_PERF=ON)" >&2; exit 2; }
mkdir -p "$dir"
file="$dir/dd-perf.bin"
src=$(mktemp -d "${PERF_PATTERN_DIR:-/dev/shm}/disk-direct-XXXXXX" 2>/dev/null || mktemp -d)
out=$(mktemp)
trap 'rm -rf "$file".* "$src" "$out"' EXIT INT TERM
export LC_ALL=C

# The pattern as a memory-backed source file of 1024 MB, so dd's input costs next to nothing.
awk 'BEGIN { for (i = 0; i < 256; i++) printf "%c", i }' > "$src/p"
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do cat "$src/p" "$src/p" > "$src/q" && mv "$src/q" "$src/p"; done
i=0
while [ $i -lt 1024 ]; do cat "$src/p"; i=$((i + 1)); done > "$src/pattern"
rm -f "$src/p"

dd_secs() { awk '/bytes .* copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") print $(i - 1) }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

# Prints "<write> <cold read> <cached read>" in MB/s (2^20 bytes) over the whole plan. Like the
# direct test, every file stays until the end and all are removed together.
dd_plan() {
  w=0; c=0; h=0; n=0
  for mb in 500 1024 $(seq 50 | sed 's/.*/1/'); do
    n=$((n + 1))
    f="$file.$n"
    w=$(add "$w" "$(dd if="$src/pattern" of="$f" bs=64k count=$((mb * 16)) conv=fsync 2>&1 | dd_secs)")
    dd if="$f" iflag=nocache count=0 status=none
    c=$(add "$c" "$(dd if="$f" of=/dev/null bs=64k 2>&1 | dd_secs)")
    h=$(add "$h" "$(dd if="$f" of=/dev/null bs=64k 2>&1 | dd_secs)")
  done
  rm -f "$file".*
  awk -v w="$w" -v c="$c" -v h="$h" 'BEGIN { printf "%.2f %.2f %.2f\n", 1574 / w, 1574 / c, 1574 / h }'
}

echo "directory: $dir ($(df -PT "$dir" | awk 'NR==2 {print $1, $2}')), $rounds rounds"
r=1
while [ "$r" -le "$rounds" ]; do
  direct=$("$driver" "$dir")
  dw=$(echo "$direct" | sed -n 's/.*direct_write_mb_s=\([0-9.]*\).*/\1/p')
  dr=$(echo "$direct" | sed -n 's/.*direct_read_mb_s=\([0-9.]*\).*/\1/p')
  set -- $(dd_plan)
  echo "$dw $dr $1 $2 $3" >> "$out"
  echo "round $r: direct write $dw read $dr | dd write $1 cold read $2 cached read $3 (MB/s)"
  r=$((r + 1))
done

median() { cut -d' ' -f"$1" "$out" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk -v dw="$(median 1)" -v dr="$(median 2)" -v ddw="$(median 3)" -v ddc="$(median 4)" \
    -v ddh="$(median 5)" 'BEGIN {
  printf "medians: direct write %.2f read %.2f | dd write %.2f cold read %.2f cached read %.2f\n",
         dw, dr, ddw, ddc, ddh
  printf "write ratio direct/dd: %.2f (target >= 0.90)\n", dw / ddw
  printf "read ratio direct/cold: %.2f (target 0.80 to 1.20)\n", dr / ddc
  printf "read ratio direct/cached: %.2f (target well below 1)\n", dr / ddh
}'
