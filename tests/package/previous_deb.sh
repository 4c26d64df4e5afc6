#!/usr/bin/env bash
# The 1.0.2 package as a fleet has it installed: built from that release's tree in git history (the
# parent of the commit that moved the version to 1.1.0) in a clean bookworm root, with that tree's
# own debian/ and maintainer scripts. 1.0.2 was made for bookworm alone: its tree does not compile
# against trixie's RE2 (absl's string_view). Cached in /var/cache/bench-client-nspawn by commit
# and architecture, built once under a lock. Prints the package's path.
#   previous_deb.sh
# Exits 77 where it cannot be built here (no git history, not root).
set -euo pipefail
[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }
release=bookworm
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: a release root needs root" >&2; exit 77; }
# The tree whose debian/changelog tops at 1.0.2: the parent of the first commit whose changelog
# names 1.1.0.
first=$(git -C "$source_dir" log --format=%H --reverse -S'bench-client (1.1.0)' -- debian/changelog \
  2>/dev/null | head -1 || true)
[ -n "$first" ] || { echo "skipped: no git history of debian/changelog in $source_dir" >&2; exit 77; }
commit=$(git -C "$source_dir" rev-parse "$first^")
top=$(git -C "$source_dir" show "$commit:debian/changelog" | sed -n '1s/^bench-client (\([^)]*\)).*/\1/p')
[ "$top" = 1.0.2 ] || { echo "$commit: its changelog tops at $top, not 1.0.2" >&2; exit 1; }

cache=/var/cache/bench-client-nspawn
mkdir -p "$cache"
deb=$cache/bench-client_1.0.2-${commit:0:12}-$release-$(dpkg --print-architecture).deb
(
  flock 9
  if [ ! -f "$deb" ]; then
    out=$(mktemp -d /var/tmp/bench-previous.XXXXXX)
    trap 'rm -rf "$out"' EXIT
    git -C "$source_dir" archive --format=tar -o "$out/tree.tar" "$commit"
    jobs=${BENCH_ROOT_JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
    # That tree's own build and packing, as its scripts/package did it (without its setup step).
    "$source_dir/scripts/release-root" run "$release" "$out" "set -e
      mkdir /tmp/prev && tar -C /tmp/prev -xf /out/tree.tar && cd /tmp/prev
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBENCH_TESTS=OFF -DBENCH_PERF=OFF \
        -DBENCH_SANITIZE=OFF
      cmake --build build -j $jobs
      scripts/make-deb build /out" 9>&- >"$out/log" 2>&1 || {
      status=$?
      # 77: no root can be entered here (the log's line says why).
      [ "$status" -eq 77 ] && { tail -3 "$out/log" >&2; exit 77; }
      tail -30 "$out/log" >&2
      exit 1
    }
    built=$(ls "$out"/bench-client_1.0.2_*.deb)
    mv "$built" "$deb.partial"
    mv "$deb.partial" "$deb"
  fi
) 9>"$cache/.lock-previous-$release"
echo "$deb"
