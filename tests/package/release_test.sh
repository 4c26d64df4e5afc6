#!/usr/bin/env bash
# This tree in a clean root of another Debian release (scripts/release-root), one step per call
# so that CTest runs them side by side:
#   release_test.sh RELEASE OUT root    the release's cached root, made once (mmdebstrap): the
#                                       other steps' time goes to their own work
#   release_test.sh RELEASE OUT build   the plain build (gcc, -Werror) in OUT/gcc, its package
#                                       packed to OUT/bench-client.deb (what the booted test installs)
#   release_test.sh RELEASE OUT unit    the unit, fault and package tests of that build
#   release_test.sh RELEASE OUT clang   the clang build under ASan and UBSan (-Werror), its tests
#   release_test.sh RELEASE OUT vm      the emulated x86 and arm64 machines of that build, with the
#                                       release's kernels, tools and libraries
# The booted system is not run inside: nspawn_test.sh boots the package from this machine.
# Root only (77 otherwise).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 RELEASE OUT root|build|unit|vm|clang" >&2; exit 2; }
release=$1 out=$2 step=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: a release root needs root"; exit 77; }
command -v mmdebstrap >/dev/null || { echo "skipped: no mmdebstrap"; exit 77; }
# Half the processors (BENCH_ROOT_JOBS overrides): the rest of the suite runs beside it.
jobs=${BENCH_ROOT_JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
sanitizers='ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1'
outside='-LE vm -E ^package_booted$'
# Inside, no root of a further release is made (BENCH_RELEASE_ROOTS empty).
nested=-DBENCH_RELEASE_ROOTS=
# A failed build step keeps the steps after it from running at all; one that skipped (no root can
# be entered here) leaves its mark, and they skip too. Any other missing build is a failure.
built_or_skip() {
  [ ! -d "$out/gcc" ] || return 0
  [ -f "$out/build-skipped" ] && { echo "skipped: the build step was skipped (no $release root here)"; exit 77; }
  echo "no build in $out/gcc, though the build step did not skip" >&2
  exit 1
}
# The emulated machines fail rather than skip when a prerequisite is missing (CI=true): the root
# has them all.
case "$step" in
  root)
    status=0
    tar=$("$source_dir/scripts/release-root" tarball "$release") || status=$?
    [ "$status" -ne 77 ] || { echo "skipped: no $release root here (the line above says why)"; exit 77; }
    [ "$status" -eq 0 ] || exit "$status"
    echo "$release: $tar"
    exit 0
    ;;
  build)
    cmd="cmake -S . -B /out/gcc -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
           -DBENCH_TESTS=ON -DBENCH_SANITIZE=OFF -DBENCH_PERF=ON -DBENCH_WERROR=ON $nested >/dev/null
         cmake --build /out/gcc -j $jobs
         deb=\$(scripts/make-deb /out/gcc /out/deb)
         cp \"\$deb\" /out/bench-client.deb
         echo \"packed \$(basename \"\$deb\")\""
    rm -rf "$out/gcc" "$out/deb" "$out/bench-client.deb" "$out/build-skipped"
    ;;
  unit)
    built_or_skip
    cmd="ctest --test-dir /out/gcc --output-on-failure -j $jobs --timeout 600 $outside"
    ;;
  vm)
    built_or_skip
    cmd="CI=true ctest --test-dir /out/gcc --output-on-failure -j 2 --timeout 600 -L vm"
    ;;
  clang)
    cmd="cmake -S . -B /tmp/asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
           -DBENCH_TESTS=ON -DBENCH_SANITIZE=ON -DBENCH_PERF=OFF -DBENCH_WERROR=ON $nested >/dev/null
         cmake --build /tmp/asan -j $jobs
         $sanitizers ctest --test-dir /tmp/asan --output-on-failure -j $jobs --timeout 600 $outside"
    ;;
  *) echo "usage: $0 RELEASE OUT root|build|unit|vm|clang" >&2; exit 2 ;;
esac
echo "$release: $("$source_dir/scripts/release-root" sources "$release" | head -1)"
status=0
"$source_dir/scripts/release-root" run "$release" "$out" "set -e; $cmd" || status=$?
[ "$step" != build ] || [ "$status" -ne 77 ] || touch "$out/build-skipped"
exit "$status"
