#!/usr/bin/env bash
# The send service's ExecStopPost as systemd runs it (its "$$" unescaped, run by sh), against a
# stand-in systemctl: the weekly unit's failure is cleared after a send that left nothing waiting,
# and only when that failure was an undelivered document (3), never a benchmark without figures
# (4), a send that left documents (3) or one that met a run's lock (75).
set -euo pipefail
source_dir=$1
line=$(sed -n 's/^ExecStopPost=+//p' "$source_dir/packaging/bench-client-send.service")
[ -n "$line" ] || { echo "no privileged ExecStopPost in the send service"; exit 1; }
command=${line//\$\$/\$}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/systemctl" <<'EOF'
#!/bin/sh
case "$*" in
  "show -P ActiveState bench-client.service") echo "$WEEKLY_STATE" ;;
  "show -P ExecMainStatus bench-client.service") echo "$WEEKLY_STATUS" ;;
  "reset-failed bench-client.service") echo reset >>"$CALLS" ;;
  *) echo "unexpected systemctl $*" >&2; exit 1 ;;
esac
[ -z "${SYSTEMCTL_FAILS:-}" ]
EOF
chmod +x "$dir/systemctl"
failures=0
# send status, weekly unit's state and status, whether it is reset
check() {
  : >"$dir/calls"
  if ! EXIT_STATUS=$1 WEEKLY_STATE=$2 WEEKLY_STATUS=$3 CALLS=$dir/calls PATH="$dir:$PATH" \
    SYSTEMCTL_FAILS=${5:-} eval "$command"; then
    echo "FAIL: send $1, weekly $2 $3: the command failed (the send unit would be failed)"
    failures=$((failures + 1))
  fi
  local got=kept
  [ -s "$dir/calls" ] && got=reset
  if [ "$got" != "$4" ]; then
    echo "FAIL: send $1, weekly $2 $3: $got, expected $4"
    failures=$((failures + 1))
  fi
}
check 0 failed 3 reset
check 0 failed 4 kept
check 0 inactive 0 kept
check 3 failed 3 kept
check 75 failed 3 kept
check 0 failed 1 kept
# systemctl itself failing does not fail the send unit
check 0 failed 3 reset fails
[ "$failures" -eq 0 ] && echo "ExecStopPost checked"
