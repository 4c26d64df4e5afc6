#!/usr/bin/env bash
# The systemd units as shipped, checked by systemd-analyze verify against the built binary (the
# installed ones are verified again by the package test, man page included).
set -euo pipefail
source_dir=$1 client=$2
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze"; exit 77; }
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
for unit in bench-client.service bench-client-send.service bench-client.timer \
  bench-client-send.timer; do
  sed "s|/usr/bin/bench-client|$client|" "$source_dir/packaging/$unit" >"$units/$unit"
done
main=$units/bench-client.service send=$units/bench-client-send.service
config='-config /usr/share/bench-client/config.yaml -config-dir /etc/bench-client/config.d'
grep -qx "ExecStart=.* $config -strict" "$main"
grep -qx "ExecStart=.* $config -send-queued -strict" "$send"
grep -qx 'ConditionDirectoryNotEmpty=/var/lib/bench-client/outbox' "$send"
if grep -q '^LoadCredential' "$main" "$send"; then echo "the token is a credential again"; exit 1; fi
for line in Type=oneshot StateDirectoryMode=0700 UMask=0077 ProtectSystem=strict NoNewPrivileges=yes; do
  grep -qx "$line" "$main" || { echo "no $line in the service"; exit 1; }
done
# The send service runs in the same sandbox: every [Service] line but its command, its time-out,
# the lock status it counts as success and their comments is the main service's.
sandbox() { sed -n '/^\[Service\]/,$p' "$1" | grep -v '^#\|^ExecStart=\|^ExecStopPost=\|^TimeoutStartSec=\|^SuccessExitStatus='; }
diff <(sandbox "$main") <(sandbox "$send") || { echo "the two services' sandboxes differ"; exit 1; }
# The backstops stay above what a run can take with the packaged configuration (the deadline plus
# one retry policy; for the send service max_documents attempts plus one retry policy).
policy=$(python3 - "$source_dir/packaging/config.yaml" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
value = lambda key: int(re.search(r"^\s*%s:\s*(\d+)" % key, text, re.M).group(1))
retries, backoff = value("retries"), value("retry_backoff_s")
waits = sum(backoff * 2**i * 1.2 for i in range(retries))
print(value("max_total_runtime_s"), int((retries + 1) * 15 + waits), value("max_documents"))
PY
)
read -r deadline retry_policy documents <<<"$policy"
timeout_of() { sed -n 's/^TimeoutStartSec=\([0-9]*\)$/\1/p' "$1"; }
[ "$(timeout_of "$main")" -gt $((deadline + retry_policy)) ] ||
  { echo "TimeoutStartSec of the service not above $deadline + $retry_policy s"; exit 1; }
[ "$(timeout_of "$send")" -gt $((documents * 15 + retry_policy)) ] ||
  { echo "TimeoutStartSec of the send service not above $documents × 15 + $retry_policy s"; exit 1; }
grep -qx 'RandomizedDelaySec=6h' "$units/bench-client.timer"
grep -qx 'OnCalendar=hourly' "$units/bench-client-send.timer"
grep -qx 'RandomizedDelaySec=1h' "$units/bench-client-send.timer"
grep -qx 'FixedRandomDelay=true' "$units/bench-client.timer"
# Bounded in memory, and after the clock is set (a document stamped in the past).
for unit in "$main" "$send"; do
  grep -qx 'MemoryMax=2G' "$unit" || { echo "no MemoryMax in $unit"; exit 1; }
  grep -qx 'After=network-online.target time-sync.target.*' "$unit" ||
    { echo "$unit not after time-sync.target"; exit 1; }
done
systemd-analyze verify --man=no "$units"/*.service "$units"/*.timer
echo "units verified"
