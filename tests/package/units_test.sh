#!/usr/bin/env bash
# The systemd units as shipped, checked by systemd-analyze verify against the built binary (the
# installed ones are verified again by the package test, man page included).
set -euo pipefail
source_dir=$1 client=$2
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze"; exit 77; }
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
sed "s|/usr/bin/bench-client|$client|" "$source_dir/packaging/bench-client.service" \
  >"$units/bench-client.service"
cp "$source_dir/packaging/bench-client.timer" "$units/"
grep -qx 'Type=oneshot' "$units/bench-client.service"
grep -qx 'ExecStart=.* -config /etc/bench-client/config.yaml -strict' "$units/bench-client.service"
for line in StateDirectoryMode=0700 UMask=0077 ProtectSystem=strict NoNewPrivileges=yes; do
  grep -qx "$line" "$units/bench-client.service" || { echo "no $line in the service"; exit 1; }
done
grep -qx 'RandomizedDelaySec=6h' "$units/bench-client.timer"
grep -qx 'FixedRandomDelay=true' "$units/bench-client.timer"
systemd-analyze verify --man=no "$units/bench-client.service" "$units/bench-client.timer"
echo "units verified"
