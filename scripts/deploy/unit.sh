#!/usr/bin/env bash
# Deployment check: the systemd unit: verified, and its system call filter against a trace of
# the release binary.
# Runs alone: scripts/deploy/unit.sh [--unit FILE] --binary PATH
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
partStart unit "[--unit FILE] --binary PATH" "$@"
set -- "${partArgs[@]}"
unit="" binary=""
while [ $# -gt 0 ]; do
  case "$1" in
    --unit) unit=$(readlink -m "$2"); shift 2 ;;
    --binary) binary=$(readlink -m "$2"); shift 2 ;;
    *) partUsageError ;;
  esac
done
unit=${unit:-$repo/deploy/tarnwell.service}
needServerTools

section "systemd unit (deploy/tarnwell.service)"
if ! command -v systemd-analyze >/dev/null && ! needTool systemd-analyze systemd; then
  record SKIP "unit verify" "$(toolMissing systemd-analyze) (Debian package systemd)"
else
  problems=()
  for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
              CapabilityBoundingSet= KillSignal=SIGTERM Restart=on-failure; do
    grep -qx "$line" "$unit" || problems+=("missing $line")
  done
  stopTimeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
  [ "${stopTimeout:-0}" -gt 3 ] || problems+=("TimeoutStopSec must be above the 3 s drain")
  # verify insists that ExecStart exists: point a copy at the binary just built.
  copy=$work/unit/tarnwell.service
  mkdir -p "$work/unit"
  target=$binary
  [ -x "$target" ] || target=/bin/true
  sed "s#^ExecStart=/usr/bin/tarnwell#ExecStart=$target#" "$unit" >"$copy"
  systemd-analyze verify --man=no "$copy" >"$work/verify.log" 2>&1 ||
    problems+=("systemd-analyze verify: $(tr '\n' ' ' <"$work/verify.log")")
  exposure=$(systemd-analyze security --offline=yes --threshold=20 "$copy" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  systemd-analyze security --offline=yes --threshold=20 "$copy" >/dev/null 2>&1 ||
    problems+=("exposure ${exposure:-?} is above 2.0 (systemd-analyze security)")
  if [ ${#problems[@]} -eq 0 ]; then
    record PASS "unit verify" "systemd-analyze verify accepts it; sandbox lines present; TimeoutStopSec=$stopTimeout; exposure $exposure"
  else
    record FAIL "unit verify" "$(IFS=';'; echo "${problems[*]}")"
  fi
fi

# The unit's SystemCallFilter is enforced only under systemd, which this machine may not run as
# PID 1. Trace one start, request and stop instead, and check every call made is allowed.
if ! command -v systemd-analyze >/dev/null; then
  record SKIP "unit syscall filter" "$(toolMissing systemd-analyze) (Debian package systemd)"
elif [ ! -x "$binary" ]; then
  record SKIP "unit syscall filter" "no release binary at ${binary:-(none given)}"
elif [ -n "$runSkipReason" ]; then
  record SKIP "unit syscall filter" "$runSkipReason"
elif ! needTool strace strace; then
  record SKIP "unit syscall filter" "$(toolMissing strace)"
elif ! out=$(serveOnce --strace "$work/strace.counts" --log "$work/strace.log" -- "$binary"); then
  record FAIL "unit syscall filter" "$out"
else
  verdict=$(python3 "$repo/scripts/deploy/syscall_filter.py" "$unit" "$work/strace.counts")
  if [[ "$verdict" == ok* ]]; then
    record PASS "unit syscall filter" "${verdict#ok }"
  else
    record FAIL "unit syscall filter" "$verdict"
  fi
fi
