#!/usr/bin/env bash
# The version the package gets (dpkg reads debian/changelog itself) is the one the built client
# prints and the man page names; the client tests compare the User-Agent and the document with
# that same build constant.
set -euo pipefail
source_dir=$1 client=$2
command -v dpkg-parsechangelog >/dev/null || { echo "skipped: no dpkg-parsechangelog"; exit 77; }
expected=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
shown=$("$client" -V)
[ "$shown" = "bench-client $expected" ] ||
  { echo "debian/changelog says $expected, the client says: $shown"; exit 1; }
# The man page's title line, as installed.
zcat "$(dirname "$client")/bench-client.1.gz" | head -1 | grep -qF "\"bench-client $expected\"" ||
  { echo "the man page names another version than $expected"; exit 1; }
echo "version $expected"
