#!/usr/bin/env bash
# Deployment check: a rolling restart of two servers behind HAProxy (health checks, retries,
# redispatch) while clients keep sending, with and without keep-alive: no failed request, no reset
# from a stopping server (rollout.py says how it is counted).
# Runs alone: scripts/deploy/rollout.sh --binary PATH
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart rollout "--binary PATH" "$@"
set -- "${partArgs[@]}"
binary=""
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$(readlink -m "$2"); shift 2 ;;
    *) partUsageError ;;
  esac
done
needServerTools
needTool nsenter util-linux || true

section "rolling restart behind HAProxy"
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
if [ ! -x "${binary:-/nonexistent}" ]; then
  record SKIP "rolling restart" "no server binary at ${binary:-(none given)}"
elif [ -n "$runSkipReason" ]; then
  record SKIP "rolling restart" "$runSkipReason"
elif [ ! -x "$haproxy" ] && ! needTool haproxy haproxy && [ ! -x /usr/sbin/haproxy ]; then
  record SKIP "rolling restart" "$(toolMissing haproxy) (Debian package haproxy)"
else
  out=$(timeout -k 5 300 unshare -n -- python3 "$repo/scripts/deploy/rollout.py" --binary "$binary" --work "$work" 2>&1 | tail -1)
  case "$out" in
    PASS\|* | FAIL\|* | SKIP\|*) record "${out%%|*}" "rolling restart" "$(haproxy -v 2>/dev/null | head -1 | awk '{print "HAProxy", $3}'): ${out#*|}" ;;
    *) record FAIL "rolling restart" "rollout.py: ${out:-no output}" ;;
  esac
fi
