#!/usr/bin/env bash
# A new machine of this machine's release, as a user gets it: a minimal root (mmdebstrap, with
# git, ca-certificates and sudo alone; cached), the tree cloned into it, and the README's first
# command, `scripts/run -dry-run -json`, which must install, build and print a document on its
# first try. Root only; 77 where no such root can be made here.
#   fresh_machine_test.sh OUT
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
out=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "a root of a new machine needs root"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap"
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
rm -rf "$out"
mkdir -p "$out"
status=0
"$source_dir/scripts/release-root" fresh "$release" "$out" \
  'status=0; scripts/run -dry-run -json >/out/document.json 2>/out/run.log || status=$?
   echo "$status" >/out/status' || status=$?
[ "$status" -ne 77 ] || skip "no minimal $release root here (the line above says why)"
[ "$status" -eq 0 ] || { echo "the minimal $release root failed (status $status)"; exit 1; }
run_status=$(cat "$out/status")
if [ "$run_status" -ne 0 ]; then
  echo "scripts/run -dry-run -json exited with $run_status in a new $release root; its last lines:"
  tail -40 "$out/run.log"
  exit 1
fi
python3 - "$out/document.json" <<'PY' || { tail -40 "$out/run.log"; exit 1; }
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
try:
    doc = json.loads(text)
except ValueError as e:
    sys.exit(f"standard output is not one JSON document ({e}): {text[:400]!r}")
missing = [k for k in ("hardware", "results") if k not in doc]
if not isinstance(doc, dict) or missing:
    sys.exit(f"the document lacks {missing}")
PY
echo "a new $release root: scripts/run -dry-run -json printed a document of $(wc -c <"$out/document.json") bytes"
